# vavevar.batch on a local cluster of worker processes: 200 documents of 1 to 20 pages, every
# output decoded by Pillow against its inputs; a worker killed during the run; a command-line
# run killed whole and started again, which converts only what was missing; manifests and the
# refusals.
import csv
import io
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from PIL import Image, ImageSequence

import vavevar.batch
from clusters import ClusterCase
from support import TempDirCase, made_pixels, pages, print_figures, text_page

HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENTS = 200
# kind -> the compressions its documents take, and how its pages are saved as inputs: several
# pages as frames of a TIFF file (of a GIF file too, Pillow shows frames of other sizes than the
# first's differently as arrays and as converted images); one page in any of the kind's forms
KINDS = {"bool": ((None, "packbits", "mh", "g3", "g4"), ("png", "tif")),
         "grey": ((None, "lzw"), ("png", "tif")),
         "palette": ((None, "lzw"), ("png", "gif", "tif")),
         "rgb": ((None, "lzw"), ("png", "tif", "jpg"))}


def made_page(kind, rng, salt):
    height, width = rng.integers(20, 90, 2)
    if kind == "bool":
        return Image.fromarray(text_page(max(height, 40), max(width, 40), salt, noise=0.02))
    if kind == "palette":
        array, palette = made_pixels("pal16" if salt % 2 else "pal256", height, width, salt)
        image = Image.fromarray(array, "P")
        image.putpalette(palette.tobytes())
        return image
    return Image.fromarray(made_pixels(kind, height, width, salt)[0])


def save_input(images, path):
    """The pages as one input file: a single page, or frames of a TIFF file."""
    if len(images) == 1:
        images[0].save(path)
    else:
        images[0].save(path, save_all=True, append_images=images[1:])


def make_corpus(folder):
    """DOCUMENTS jobs (paths relative to folder) of 1 to 20 pages each, in 1 to 3 inputs."""
    rng = np.random.default_rng(29)
    jobs = []
    for number in range(DOCUMENTS):
        kind = list(KINDS)[number % len(KINDS)]
        compressions, formats = KINDS[kind]
        count = int(rng.integers(1, 21))
        cuts = sorted(rng.choice(np.arange(1, count), min(count - 1, int(rng.integers(0, 3))),
                                 replace=False)) if count > 1 else []
        inputs = []
        for part, (start, end) in enumerate(zip([0, *cuts], [*cuts, count])):
            many = end - start > 1
            suffix = rng.choice([form for form in formats if not many or form == "tif"])
            name = f"in/{number}-{part}.{suffix}"
            save_input([made_page(kind, rng, number * 100 + page) for page in range(start, end)],
                       os.path.join(folder, name))
            inputs.append(name)
        job = {"output": f"doc{number}.tif", "inputs": inputs,
               "compression": compressions[number // len(KINDS) % len(compressions)]}
        if job["compression"] == "lzw" and kind != "palette" and number % 3 == 0:
            job["predictor"] = 2
        jobs.append(job)
    return jobs


def in_memory(path):
    """The file to decode, from memory: Pillow decodes a TIFF file opened by name on a copy of
    its descriptor that it closes twice, which can close a file or socket of the cluster's
    threads in this process."""
    with open(path, "rb") as file:
        return io.BytesIO(file.read())


def input_colours(paths):
    """Every page of the inputs as Pillow shows it, in RGB."""
    shown = []
    for path in paths:
        with Image.open(in_memory(path)) as image:
            shown += [np.asarray(frame.convert("RGB")) for frame in ImageSequence.Iterator(image)]
    return shown


class Corpus(ClusterCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._corpus = tempfile.TemporaryDirectory(prefix="vavevar-corpus-")
        cls.corpus = cls._corpus.name
        os.mkdir(os.path.join(cls.corpus, "in"))
        cls.jobs = make_corpus(cls.corpus)

    @classmethod
    def tearDownClass(cls):
        cls._corpus.cleanup()
        super().tearDownClass()

    def absolute(self, jobs, folder=None):
        """The jobs with their inputs in the corpus and their outputs in folder (default: the
        corpus too)."""
        return [{**job, "output": os.path.join(folder or self.corpus, job["output"]),
                 "inputs": [os.path.join(self.corpus, path) for path in job["inputs"]]}
                for job in jobs]

    def expect_exact(self, jobs):
        """Every job's output shows its inputs' pages."""
        for job in jobs:
            wanted = input_colours(job["inputs"])
            got = [colours for colours, _ in pages(in_memory(job["output"]))]
            self.assertEqual(len(got), len(wanted), job["output"])
            for number, (colours, want) in enumerate(zip(got, wanted)):
                np.testing.assert_array_equal(colours, want, f"{job['output']} page {number}")

    def expect_rows(self, jobs, rows, skipped=()):
        """Every job's row says it was written (skipped: or found complete) with the pages and
        bytes of its output."""
        for job, row in zip(jobs, rows):
            self.assertEqual((row.output, row.pages, row.bytes, row.error),
                             (job["output"], len(input_colours(job["inputs"])),
                              os.path.getsize(job["output"]), ""))
            self.assertIn(row.status, ("written", "skipped") if job["output"] in skipped
                          else ("written",))

    def expect_only_outputs(self, folder, jobs):
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(os.path.basename(job["output"]) for job in jobs))

    def test_every_output_exact_and_failed_jobs_alone(self):
        folder = self.path("out")
        jobs = self.absolute(self.jobs, folder)
        bad = [{"output": os.path.join(folder, "missing.tif"),
                "inputs": [os.path.join(self.corpus, "in", "nowhere.png")]},
               {"output": os.path.join(folder, "unfit.tif"),
                "inputs": [os.path.join(self.corpus, self.jobs[3]["inputs"][0])],
                "compression": "g4"}]
        reports = []
        rows = vavevar.batch.convert(jobs + bad, client=self.client,
                                     progress=lambda *report: reports.append(report))
        self.assertEqual([row.status for row in rows], ["written"] * DOCUMENTS + ["failed"] * 2)
        self.expect_exact(jobs)
        self.expect_rows(jobs, rows)
        self.assertRegex(rows[-2].error, "^FileNotFoundError: .*nowhere.png")
        self.assertRegex(rows[-1].error, "^ValueError: compression 'g4' does not fit")
        self.assertEqual([done for done, _, _ in reports], list(range(1, len(rows) + 1)))
        self.assertEqual({total for _, total, _ in reports}, {len(rows)})
        self.assertEqual(sorted(map(tuple, (row for _, _, row in reports))),
                         sorted(map(tuple, rows)))
        self.expect_only_outputs(folder, jobs)

    def test_a_worker_killed_during_the_run(self):
        folder = self.path("killed")
        jobs = self.absolute(self.jobs, folder)
        killed, lost = [], []

        def kill_a_busy_worker(done, _total, _row):
            if done != 20:
                return
            busy = {address: keys for address, keys in self.client.processing().items() if keys}
            self.assertTrue(busy, "a worker with tasks of the run")
            address = next(iter(busy))
            os.kill(self.client.run(os.getpid, workers=[address])[address], signal.SIGKILL)
            killed.append(address)
            lost.extend(busy[address])
        rows = vavevar.batch.convert(jobs, client=self.client, progress=kill_a_busy_worker)
        self.assertEqual(len(killed), 1)
        self.assertNotIn(killed[0], self.client.scheduler_info()["workers"])
        self.expect_exact(jobs)
        # A task that the killed worker had finished, but not reported, finds its output whole
        # when it runs again. How many did is the scheduler's to know: the tasks it showed on the
        # worker are a view taken before the kill, which the worker may have outrun.
        self.expect_rows(jobs, rows, skipped={job["output"] for job in jobs})
        found = sum(row.status == "skipped" for row in rows)
        print_figures(f"batch: {DOCUMENTS} documents ({sum(row.pages for row in rows)} pages) "
                      f"on {self.WORKERS} workers, one killed (SIGKILL) after 20 documents "
                      f"while it held {len(lost)} tasks: all {DOCUMENTS} outputs exact, {found} "
                      f"found whole when run again, no temporary file left")
        self.expect_only_outputs(folder, jobs)

    def run_command(self, manifest, *options):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
        return subprocess.run([sys.executable, "-m", "vavevar.batch", manifest, *options],
                              env=env, capture_output=True, text=True, timeout=300)

    def write_manifest(self, name, jobs):
        """A CSV manifest in the corpus's folder: paths relative to it, inputs joined by ";"."""
        path = os.path.join(self.corpus, name)
        with open(path, "w", newline="") as lines:
            writer = csv.DictWriter(lines, ["output", "inputs", "compression", "predictor"])
            writer.writeheader()
            for job in jobs:
                writer.writerow({**job, "inputs": ";".join(job["inputs"])})
        return path

    def test_a_command_killed_and_started_again(self):
        jobs = [{**job, "output": f"again/{job['output']}"} for job in self.jobs]
        bad = {"output": "again/bad.tif", "inputs": ["in/nowhere.png"]}
        manifest = self.write_manifest("again.csv", jobs + [bad])
        folder = os.path.join(self.corpus, "again")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
        run = subprocess.Popen([sys.executable, "-m", "vavevar.batch", manifest, "--workers",
                                "2"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 120
        while (not os.path.isdir(folder) or len(os.listdir(folder)) < 30) \
                and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        # The client, its scheduler and every worker at once; then none of them is left.
        os.killpg(run.pid, signal.SIGKILL)
        run.wait()
        self.assertEqual(run.returncode, -signal.SIGKILL, "killed before it finished")
        while time.monotonic() < deadline and self.group_lives(run.pid):
            time.sleep(0.01)
        self.assertFalse(self.group_lives(run.pid))
        left = {name: os.stat(os.path.join(folder, name)) for name in os.listdir(folder)
                if not name.startswith(".")}
        self.assertGreaterEqual(len(left), 30)
        self.assertLess(len(left), DOCUMENTS)
        self.expect_exact(self.absolute(job for job in jobs
                                        if os.path.basename(job["output"]) in left))
        # Again, on the test's cluster by its address: only what was missing is converted.
        results = self.path("results.csv")
        again = self.run_command(manifest, "--scheduler", self.cluster.scheduler_address,
                                 "--results", results)
        self.assertEqual(again.returncode, 1, again.stderr)
        missing = DOCUMENTS - len(left)
        self.assertIn(f"{missing} written, {len(left)} skipped, 1 failed", again.stdout)
        self.assertRegex(again.stderr, r"failed: .*bad\.tif: FileNotFoundError")
        with open(results, newline="") as table:
            statuses = {os.path.basename(row["output"]): row["status"]
                        for row in csv.DictReader(table)}
        for name, stat in left.items():
            self.assertEqual(statuses[name], "skipped")
            self.assertEqual(os.stat(os.path.join(folder, name)).st_mtime_ns, stat.st_mtime_ns)
        self.assertEqual(sum(status == "written" for status in statuses.values()), missing)
        print_figures(f"batch: a command run killed whole (SIGKILL of its client, scheduler and "
                      f"workers) after {len(left)} of {DOCUMENTS} outputs, each of them exact; "
                      f"started again: {missing} written, {len(left)} skipped and untouched, no "
                      f"temporary file left")
        self.expect_exact(self.absolute(jobs))
        self.expect_only_outputs(folder, jobs)
        # Once more through a scheduler file, without the bad job: nothing to do, status 0.
        scheduler_file = self.path("scheduler.json")
        self.client.write_scheduler_file(scheduler_file)
        last = self.run_command(self.write_manifest("done.csv", jobs), "--scheduler",
                                scheduler_file)
        self.assertEqual(last.returncode, 0, last.stderr)
        self.assertIn(f"0 written, {DOCUMENTS} skipped, 0 failed", last.stdout)
        self.assertNotIn("Completed", again.stdout + last.stdout)

    def test_a_progress_bar_in_a_terminal(self):
        jobs = [{**job, "output": f"shown/{job['output']}"} for job in self.jobs[:8]]
        manifest = self.write_manifest("shown.csv", jobs)
        env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
        terminal, screen = pty.openpty()
        run = subprocess.Popen([sys.executable, "-m", "vavevar.batch", manifest, "--scheduler",
                                self.cluster.scheduler_address], env=env, stdout=screen,
                               stderr=subprocess.DEVNULL)
        os.close(screen)
        shown = b""
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the terminal's other end is closed: the command has ended
                break
            if not chunk:
                break
            shown += chunk
        os.close(terminal)
        self.assertEqual(run.wait(timeout=60), 0)
        self.assertIn(b"| 100% Completed |", shown)
        self.assertIn(b"8 written, 0 skipped, 0 failed", shown)

    @staticmethod
    def group_lives(group):
        try:
            os.killpg(group, 0)
            return True
        except ProcessLookupError:
            return False


class Imports(unittest.TestCase):
    def test_only_the_cluster_modules_need_dask_and_say_what_to_install(self):
        # A module set to None in sys.modules is one that cannot be imported.
        code = ("import sys\n"
                "sys.modules['distributed'] = None\n"
                "import vavevar, vavevar.codec\n"
                "print(sorted(name for name in ('dask', 'distributed') if sys.modules.get(name)))\n"
                "for name in ('vavevar.batch', 'vavevar.dask'):\n"
                "    try:\n"
                "        __import__(name)\n"
                "    except ImportError as exc:\n"
                "        print(name, exc)\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
        lines = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                               text=True, check=True).stdout.splitlines()
        self.assertEqual(lines[0], "[]")
        self.assertEqual([line.split()[0] for line in lines[1:]], ["vavevar.batch",
                                                                   "vavevar.dask"])
        for line in lines[1:]:
            self.assertIn("apt-get install python3-dask python3-distributed", line)


class Manifests(TempDirCase):
    def test_csv_and_json_lines(self):
        folder = self.path("m")
        os.mkdir(folder)
        csv_path, json_path = os.path.join(folder, "jobs.csv"), os.path.join(folder, "jobs.jsonl")
        with open(csv_path, "w") as lines:
            lines.write("output,inputs,compression,dpi,rows_per_strip\n"
                        "a.tif,a1.png;/abs/a2.png,g4,200,\n"
                        "b.tif,b.gif,,150.5,16\n")
        with open(json_path, "w") as lines:
            lines.write('{"output": "a.tif", "inputs": ["a1.png", "/abs/a2.png"], '
                        '"compression": "g4", "dpi": 200}\n\n'
                        '{"output": "b.tif", "inputs": ["b.gif"], "dpi": 150.5, '
                        '"rows_per_strip": 16}\n')
        wanted = [{"output": os.path.join(folder, "a.tif"),
                   "inputs": [os.path.join(folder, "a1.png"), "/abs/a2.png"],
                   "compression": "g4", "dpi": 200},
                  {"output": os.path.join(folder, "b.tif"), "inputs": [os.path.join(folder, "b.gif")],
                   "dpi": 150.5, "rows_per_strip": 16}]
        self.assertEqual(vavevar.batch.read_manifest(csv_path), wanted)
        self.assertEqual(vavevar.batch.read_manifest(json_path), wanted)

    def test_manifests_and_jobs_refused(self):
        bad_manifests = [("x.csv", "output,inputs,colour\na.tif,a.png,red\n", "line 2: unknown column 'colour'"),
                         ("x.csv", "output,inputs,dpi\na.tif,a.png,high\n", "line 2: dpi 'high' is no float"),
                         ("x.jsonl", '{"output": "a.tif", "inputs": ["a.png"]}\n{"output"\n', "line 2")]
        for name, text, error in bad_manifests:
            with self.subTest(text):
                with open(self.path(name), "w") as lines:
                    lines.write(text)
                with self.assertRaisesRegex(ValueError, error):
                    vavevar.batch.read_manifest(self.path(name))
        bad_jobs = [([{"inputs": ["a.png"]}], {}, "job 1: a job is a mapping"),
                    ([{"output": "a.tif", "inputs": "a.png"}], {}, "job 1: 'inputs' is a list"),
                    ([{"output": "a.tif", "inputs": []}], {}, "job 1: 'inputs' is a list"),
                    ([{"output": "a.tif", "inputs": ["a.png"], "colour": "red"}], {},
                     "job 1: unknown option 'colour'"),
                    ([{"output": "a.tif", "inputs": ["a.png"]}, {"output": "./a.tif",
                                                                  "inputs": ["b.png"]}], {},
                     "job 2: another job writes"),
                    ([{"output": "a.tif", "inputs": ["a.png"]}], {"palette": [[0, 0, 0]]},
                     "defaults: unknown option 'palette'")]
        for jobs, defaults, error in bad_jobs:
            with self.subTest(error):
                # Refused before any cluster is asked for: no client is given, none is made.
                with self.assertRaisesRegex(ValueError, error):
                    vavevar.batch.convert(jobs, client="tcp://127.0.0.1:1", **defaults)


if __name__ == "__main__":
    unittest.main()
