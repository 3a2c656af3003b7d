"""`make JOBS=n` bounds the test run's own compilations too: the clang check gets n, not the core count."""
import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class MakeJobs(unittest.TestCase):
    def test_the_clang_check_runs_no_more_compilers_than_jobs(self):
        with tempfile.TemporaryDirectory() as build:
            done = subprocess.run(["make", "-C", ROOT, "configure", f"BUILD_DIR={build}", "JOBS=3"],
                                  capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(build, "CTestTestfile.cmake"), encoding="utf-8") as f:
                tests = f.read()
        command = re.search(r'add_test\(\[=\[daemon_sources_clang\]=\] (.*)\)', tests)
        self.assertIsNotNone(command, tests)
        args = re.findall(r'"([^"]*)"', command.group(1))
        at = next(i for i, a in enumerate(args) if a.endswith("check-clang"))
        self.assertEqual(args[at + 3], "3", args)
        processors = re.search(r'daemon_sources_clang\]=\] PROPERTIES .*PROCESSORS "([0-9]+)"', tests)
        self.assertEqual(processors.group(1), "2")


if __name__ == "__main__":
    unittest.main()
