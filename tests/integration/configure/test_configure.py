"""A configure of a checkout without its npm packages, as a fresh clone is before scripts/install-deps.sh:
it stops at once with a sentence that names the command to run, instead of a build that fails later."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


class ConfigureWithoutTheNpmPackages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zuvo-configure-")
        # The checkout's own files through links, without node_modules and the build trees.
        self.source = os.path.join(self.dir, "source")
        os.makedirs(self.source)
        for name in os.listdir(ROOT):
            if name not in ("node_modules", "build", ".git"):
                os.symlink(os.path.join(ROOT, name), os.path.join(self.source, name))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_configure_names_the_missing_packages_and_the_command(self):
        build = os.path.join(self.dir, "build")
        done = subprocess.run(["cmake", "-S", self.source, "-B", build, "-G", "Ninja", "-DZUVO_TESTS=OFF"],
                              capture_output=True, text=True, timeout=100)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        # CMake folds long messages; the sentence is read with its line breaks taken out.
        message = " ".join(done.stderr.split())
        library = os.path.join(self.source, "node_modules", "sherpa-onnx-linux-x64", "libsherpa-onnx-c-api.so")
        self.assertIn(f"{library} is missing: the npm packages are not installed. Run scripts/install-deps.sh", message)
        self.assertFalse(os.path.exists(os.path.join(build, "build.ninja")), "nothing to build was written")


if __name__ == "__main__":
    unittest.main()
