# The documented install: the package installed offline into a fresh virtual environment, then
# imported from there (not from the source tree) and used to write a page.
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

from support import TempDirCase, pages

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)
SYSTEM_PYTHON = "/usr/bin/python3"

USE = """
import sys, numpy, vavevar
image = numpy.arange(12 * 20, dtype=numpy.uint8).reshape(12, 20)
vavevar.write(sys.argv[1], image, compression="lzw")
print(vavevar.__file__)
print(vavevar.filter_version())
"""


@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "no /usr/bin/python3")
class Install(TempDirCase):
    def run_checked(self, *command, cwd=None):
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, f"{command}:\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def test_pip_install_offline_into_a_venv(self):
        # A copy, so that the build's files land outside the source tree.
        source = self.path("python")
        shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
            "tests", "build", "*.egg-info", "__pycache__"))
        venv = self.path("V")
        self.run_checked(SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", venv)
        self.run_checked(os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation",
                         "--no-index", source, cwd=self.dir)
        shutil.rmtree(source)
        out = self.run_checked(os.path.join(venv, "bin", "python"), "-c", USE,
                               self.path("page.tif"), cwd=self.dir).split()
        self.assertTrue(out[0].startswith(os.path.join(venv, "lib")), out[0])
        self.assertEqual(out[1], "1.00")
        (colours, tags), = pages(self.path("page.tif"))
        want = np.arange(12 * 20, dtype=np.uint8).reshape(12, 20)
        np.testing.assert_array_equal(colours, np.repeat(want[:, :, None], 3, axis=2))
        self.assertEqual(tags[259], 5)


if __name__ == "__main__":
    unittest.main()
