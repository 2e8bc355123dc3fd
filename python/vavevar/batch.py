# vavevar.batch: documents converted on a dask.distributed cluster, one task a document, each
# output linked in whole at its end; a run started again converts only what is missing.
"""Many documents converted to TIFF files on a dask.distributed cluster.

    import vavevar.batch
    rows = vavevar.batch.convert([{"output": "a.tif", "inputs": ["a1.png", "a2.png"]},
                                  {"output": "b.tif", "inputs": ["b.gif"], "dpi": 200}],
                                 compression="lzw")

    python -m vavevar.batch MANIFEST [--scheduler ADDR] [--workers N] [--results CSV]

Every page of every input (read by Pillow, each frame a page) becomes a page of the job's output,
written through vavevar.TiffWriter into a temporary file beside it that is renamed to the output
once whole, so a task retried or whose worker died leaves no part of a file under the output's
name. An output that exists already with the pages its inputs make is skipped. See the
package's README for the manifest and the result table.
"""
import argparse
import csv
import io
import json
import os
import sys
import time
from typing import NamedTuple

import numpy as np
from PIL import Image, ImageSequence

from . import TiffWriter
from ._cluster import connect, distributed

__all__ = ["convert", "read_manifest", "Result", "main"]

# The options a job (or the run's defaults) may give, those of vavevar.write's page that make
# sense in another process, with the type a CSV manifest's cells are read as.
OPTIONS = {"compression": str, "predictor": int, "rows_per_strip": int, "dpi": float,
           "fill_order": int}
# Beside the output's name in its folder: an attempt's file until it is whole.
_TEMPORARY = ".{}.vavevar-part"
# Pillow's modes that a page takes as they are; others are converted, to grey where they have
# no colour.
_KEPT_MODES = ("1", "L", "P", "RGB")
_GREY_MODES = ("LA", "La", "I", "I;16", "I;16B", "I;16L", "F")


class Result(NamedTuple):
    """A row of the result table: status is "written", "skipped" (complete already) or
    "failed" (error holds why); bytes is the output's size, seconds the task's time."""
    output: str
    status: str
    pages: int
    bytes: int
    seconds: float
    error: str


def _frame_page(frame):
    """(array, palette) of a frame, as vavevar.write takes them."""
    frame.load()  # a frame's mode may change as it loads
    if frame.mode not in _KEPT_MODES:
        frame = frame.convert("L" if frame.mode in _GREY_MODES else "RGB")
    if frame.mode != "P":
        return np.asarray(frame), None
    palette = np.asarray(frame.getpalette(), np.uint8).reshape(-1, 3)
    return np.asarray(frame), palette


def _in_memory(path):
    """The file's bytes to decode from. Pillow decodes a compressed TIFF file opened by name
    through libtiff on a copy of its descriptor, which it closes after libtiff has: in a
    worker, whose other threads open sockets and files, that can close one of theirs."""
    with open(path, "rb") as file:
        return io.BytesIO(file.read())


def _page_count(inputs):
    total = 0
    for path in inputs:
        with Image.open(path) as image:
            total += getattr(image, "n_frames", 1)
    return total


def _is_complete(output, pages):
    """Whether the output is a TIFF file of that many pages, as an earlier run left it."""
    try:
        with Image.open(output) as image:
            return image.format == "TIFF" and getattr(image, "n_frames", 1) == pages
    except (OSError, ValueError):
        return False


def _sync_folder(path):
    folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def _write_document(output, inputs, options):
    """Writes every page of the inputs into the output through its temporary file."""
    folder, name = os.path.split(output)
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, _TEMPORARY.format(name))
    # Left by an attempt that died between its file's end and its rename.
    if os.path.lexists(temporary):
        os.unlink(temporary)
    with TiffWriter(temporary, **options) as writer:
        for path in inputs:
            with Image.open(_in_memory(path)) as image:
                for frame in ImageSequence.Iterator(image):
                    array, palette = _frame_page(frame)
                    writer.write(array, palette=palette)
    os.replace(temporary, output)
    _sync_folder(output)


def _failed(output, seconds, exc):
    return Result(output, "failed", 0, 0, seconds, f"{type(exc).__name__}: {exc}")


def _convert(job):
    """One job's row: its output written, skipped as complete, or failed with the reason."""
    started = time.monotonic()
    output, inputs = job["output"], job["inputs"]
    options = {key: value for key, value in job.items() if key in OPTIONS}
    try:
        pages = _page_count(inputs)
        status = "skipped" if _is_complete(output, pages) else "written"
        if status == "written":
            _write_document(output, inputs, options)
        return Result(output, status, pages, os.path.getsize(output),
                      time.monotonic() - started, "")
    except Exception as exc:  # the job's row tells it; the other jobs go on
        return _failed(output, time.monotonic() - started, exc)


def _checked_options(options, where):
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise ValueError(f"{where}: unknown option {unknown[0]!r} (options: "
                         f"{', '.join(OPTIONS)})")
    return dict(options)


def _checked_jobs(jobs, defaults):
    """The jobs with absolute paths and the defaults under their own options; ValueError for a
    job without an output or inputs, with an unknown key, or with another job's output."""
    checked, outputs = [], set()
    for number, job in enumerate(jobs, 1):
        where = f"job {number}"
        if not hasattr(job, "keys") or "output" not in job or "inputs" not in job:
            raise ValueError(f"{where}: a job is a mapping with 'output' and 'inputs', "
                             f"not {job!r}")
        inputs = job["inputs"]
        if isinstance(inputs, (str, bytes, os.PathLike)) or not inputs:
            raise ValueError(f"{where}: 'inputs' is a list of one path or more, not {inputs!r}")
        output = os.path.abspath(os.fsdecode(job["output"]))
        if output in outputs:
            raise ValueError(f"{where}: another job writes {output!r} too")
        outputs.add(output)
        options = _checked_options({k: v for k, v in job.items() if k not in ("output", "inputs")},
                                   where)
        checked.append({**defaults, **options, "output": output,
                        "inputs": [os.path.abspath(os.fsdecode(path)) for path in inputs]})
    return checked


def convert(jobs, client=None, workers=None, progress=None, **defaults):
    """Converts each job, a mapping of "output" (a path), "inputs" (paths) and any options of
    OPTIONS (defaults apply to every job, a job's own override them), as a task of its own on
    a dask.distributed cluster; returns the result table, a Result for each job in order.

    client: a distributed.Client, a scheduler's address or scheduler file, or None for the
    current client, else a local cluster of worker processes (workers of them) for the call.
    progress: called as progress(done, total, row) as each job ends; without it, Dask's
    progress bar is drawn where standard output is a terminal."""
    jobs = _checked_jobs(jobs, _checked_options(defaults, "defaults"))
    if not jobs:
        return []
    rows = [None] * len(jobs)
    with connect(client, workers) as connected:
        futures = connected.map(_convert, jobs, pure=False)
        order = {future.key: index for index, future in enumerate(futures)}
        try:
            if progress is None and sys.stdout.isatty():
                distributed.progress(futures)
            for done, future in enumerate(distributed.as_completed(futures), 1):
                index = order[future.key]
                try:
                    rows[index] = future.result()
                except Exception as exc:  # a task whose workers kept dying, or was lost
                    rows[index] = _failed(jobs[index]["output"], 0.0, exc)
                if progress is not None:
                    progress(done, len(jobs), rows[index])
        finally:
            connected.cancel(futures)
    return rows


def _csv_value(key, text, where):
    if key not in OPTIONS:
        raise ValueError(f"{where}: unknown column {key!r} (columns: output, inputs, "
                         f"{', '.join(OPTIONS)})")
    try:
        value = OPTIONS[key](text)
    except ValueError:
        raise ValueError(f"{where}: {key} {text!r} is no {OPTIONS[key].__name__}") from None
    return int(value) if isinstance(value, float) and value.is_integer() else value


def _csv_jobs(lines, name):
    jobs = []
    for number, row in enumerate(csv.DictReader(lines), 2):
        where = f"{name} line {number}"
        job = {"output": row.pop("output", None), "inputs": (row.pop("inputs", None) or "")}
        job["inputs"] = [path for path in job["inputs"].split(";") if path]
        job.update({key: _csv_value(key, text, where) for key, text in row.items() if text})
        jobs.append(job)
    return jobs


def _json_jobs(lines, name):
    jobs = []
    for number, line in enumerate(lines, 1):
        if line.strip():
            try:
                jobs.append(json.loads(line))
            except ValueError as exc:
                raise ValueError(f"{name} line {number}: {exc}") from None
    return jobs


def read_manifest(path):
    """The jobs of a manifest: JSON lines (a job's object a line) or, for a name ending in .csv,
    CSV with a header row (output, inputs separated by ";", and option columns; an empty cell
    leaves the option out). Relative paths are taken from the manifest's folder."""
    with open(path, newline="") as lines:
        read = _csv_jobs if os.fspath(path).lower().endswith(".csv") else _json_jobs
        jobs = read(lines, os.fspath(path))
    folder = os.path.dirname(os.path.abspath(path))
    for job in jobs:
        if isinstance(job, dict) and job.get("output") and isinstance(job.get("inputs"), list):
            job["output"] = os.path.join(folder, job["output"])
            job["inputs"] = [os.path.join(folder, entry) for entry in job["inputs"]]
    return jobs


def _write_table(path, rows):
    with open(path, "w", newline="") as table:
        writer = csv.writer(table)
        writer.writerow(Result._fields)
        writer.writerows(row._replace(seconds=f"{row.seconds:.3f}") for row in rows)


def main(argv=None):
    """The command line: converts a manifest's jobs; 0 when none failed, 1 otherwise."""
    parser = argparse.ArgumentParser(prog="python -m vavevar.batch",
                                     description="Convert the jobs of a manifest (JSON lines, "
                                                 "or CSV) into TIFF files on a Dask cluster.")
    parser.add_argument("manifest")
    parser.add_argument("--scheduler", help="a scheduler's address (tcp://host:8786) or "
                                            "scheduler file; default: a local cluster")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster")
    parser.add_argument("--results", help="write the result table to this CSV file")
    args = parser.parse_args(argv)
    try:
        jobs = read_manifest(args.manifest)
        rows = convert(jobs, client=args.scheduler, workers=args.workers)
    except (OSError, ValueError) as exc:
        parser.exit(2, f"{parser.prog}: {exc}\n")
    if args.results:
        _write_table(args.results, rows)
    counts = {status: sum(row.status == status for row in rows)
              for status in ("written", "skipped", "failed")}
    for row in rows:
        if row.status == "failed":
            print(f"failed: {row.output}: {row.error}", file=sys.stderr)
    print(f"{counts['written']} written, {counts['skipped']} skipped, {counts['failed']} failed"
          f" ({sum(row.pages for row in rows if row.status == 'written')} pages, "
          f"{sum(row.bytes for row in rows if row.status == 'written')} bytes)")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    from vavevar import batch  # the module by its name, whose functions the workers import
    sys.exit(batch.main())
