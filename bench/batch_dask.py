# Times vavevar.batch.convert on a local dask.distributed cluster of 4 worker processes against
# one of 1: 64 documents of 8 bilevel A4 pages at 200 dpi (PNG inputs, text-like), Group 4;
# runs interleaved, medians, the outputs removed before each run and the clusters started
# before the clock; every page of the last run's outputs is checked against its input first.
# Run with the system's Python (scripts/bench.sh runs it after the writer against Pillow):
#     VAVEVAR_LIBRARY=build/libvavevar.so.2 /usr/bin/python3 bench/batch_dask.py [runs]
import io
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "python", "tests")]
if not os.environ.get("VAVEVAR_LIBRARY"):
    os.environ["VAVEVAR_LIBRARY"] = os.path.join(HERE, "..", "build", "libvavevar.so.2")

import distributed  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import vavevar.batch  # noqa: E402
from support import pages, text_page  # noqa: E402

DOCUMENTS, PAGES, INPUTS = 64, 8, 32
HEIGHT, WIDTH = 2200, 1700
BAR = 3.0  # 4 workers' speed over 1 worker's


def made_jobs(folder):
    """The documents' jobs: each PAGES of the INPUTS page files, in an order of its own."""
    inputs = []
    for number in range(INPUTS):
        path = os.path.join(folder, f"page{number}.png")
        Image.fromarray(text_page(HEIGHT, WIDTH, salt=number, noise=0.002)).save(path)
        inputs.append(path)
    rng = np.random.default_rng(0)
    return [{"output": os.path.join(folder, "out", f"doc{number}.tif"),
             "inputs": [inputs[i] for i in rng.choice(INPUTS, PAGES, replace=False)]}
            for number in range(DOCUMENTS)]


def timed(jobs, client):
    shutil.rmtree(os.path.dirname(jobs[0]["output"]), ignore_errors=True)
    started = time.perf_counter()
    rows = vavevar.batch.convert(jobs, client=client, compression="g4", progress=lambda *_: None)
    seconds = time.perf_counter() - started
    if any(row.status != "written" for row in rows):
        sys.exit(f"a job was not written: {next(row for row in rows if row.status != 'written')}")
    return seconds


def check(jobs):
    for job in jobs:
        with open(job["output"], "rb") as file:
            got = [colours for colours, _ in pages(io.BytesIO(file.read()))]
        wanted = [np.asarray(Image.open(path).convert("RGB")) for path in job["inputs"]]
        if len(got) != len(wanted) or any(not np.array_equal(a, b) for a, b in zip(got, wanted)):
            sys.exit(f"{job['output']} does not show its inputs")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory(prefix="vavevar-batch-bench-") as folder:
        jobs = made_jobs(folder)
        times = {1: [], 4: []}
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1,
                                      dashboard_address=None) as one, \
                distributed.LocalCluster(n_workers=4, threads_per_worker=1,
                                         dashboard_address=None) as four, \
                distributed.Client(one, set_as_default=False) as on_one, \
                distributed.Client(four, set_as_default=False) as on_four:
            for _ in range(runs):
                times[1].append(timed(jobs, on_one))
                times[4].append(timed(jobs, on_four))
            check(jobs)
    alone, shared = statistics.median(times[1]), statistics.median(times[4])
    ratio = alone / shared
    print(f"[figures] batch of {DOCUMENTS} documents ({DOCUMENTS * PAGES} bilevel "
          f"{WIDTH} x {HEIGHT} PNG pages to Group 4), median of {runs}: 1 worker "
          f"{alone:.2f} s, 4 workers {shared:.2f} s ({ratio:.2f}x, bar {BAR:g}x "
          f"{'met' if ratio >= BAR else 'MISSED'})")


if __name__ == "__main__":
    main()
