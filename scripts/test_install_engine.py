"""scripts/install-engine over a run folder of its own: what it repairs, what it keeps, what it names."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

INSTALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install-engine")
NAME = "vesks-tts-sidecar"
BUILT = b'{"engine": "espeak-ng", "downloadsModels": false, "usesGpu": false}\n'
PROGRAM = b"#!/bin/sh\necho engine\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        build = os.path.join(self.tmp.name, "build")
        os.makedirs(build)
        self.program = os.path.join(build, NAME)
        write(self.program, PROGRAM)
        write(self.program + ".engine.json", BUILT)
        self.folder = os.path.join(self.tmp.name, "run", "sidecars", "tts", NAME)
        self.installed = os.path.join(self.folder, NAME)
        self.declaration = self.installed + ".engine.json"

    def install(self):
        done = subprocess.run([sys.executable, INSTALL, self.program, self.folder], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout

    def assert_installed(self):
        for path, data, mode in ((self.installed, PROGRAM, 0o755), (self.declaration, BUILT, 0o644)):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), path)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
            self.assertEqual(read(path), data, path)

    def test_a_fresh_folder_gets_both_and_a_second_run_changes_nothing(self):
        self.assertEqual(self.install(), "")
        self.assert_installed()
        before = {p: os.stat(p).st_mtime_ns for p in (self.installed, self.declaration)}
        self.assertEqual(self.install(), "")
        self.assertEqual(before, {p: os.stat(p).st_mtime_ns for p in (self.installed, self.declaration)})
        self.assertEqual(sorted(os.listdir(self.folder)), [NAME, NAME + ".engine.json"])

    def test_what_takes_a_declarations_place_is_moved_aside_and_named(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere.json")
        write(elsewhere, b'{"engine": "linked", "downloadsModels": true, "usesGpu": true}')

        def folder(path):
            # What `install -C` used to leave: the declaration copied into the folder.
            os.makedirs(path)
            write(os.path.join(path, os.path.basename(path)), BUILT)

        not_a_declaration = "not a declaration ("
        cases = [
            ("a folder", "a folder", folder),
            ("a link", "a link", lambda path: os.symlink(elsewhere, path)),
            ("a link to nothing", "a link", lambda path: os.symlink(os.path.join(self.tmp.name, "gone"), path)),
            ("a FIFO", "a FIFO", os.mkfifo),
            ("oversized", "larger than 64 KiB", lambda path: write(path, BUILT[:-2] + b" " * (64 * 1024) + b"}\n")),
            ("cut", not_a_declaration, lambda path: write(path, BUILT[:20])),
            ("empty", not_a_declaration, lambda path: write(path, b"")),
            ("not an object", not_a_declaration + "not a JSON object)", lambda path: write(path, b"[1, 2]")),
            ("a key missing", not_a_declaration + '"usesGpu" missing',
             lambda path: write(path, b'{"engine": "x", "downloadsModels": false}')),
        ]
        for what, why, damage in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.tmp.name, "run"), ignore_errors=True)
                self.install()
                os.unlink(self.declaration)
                damage(self.declaration)
                kept = os.lstat(self.declaration)
                said = self.install()
                aside = self.declaration + ".aside"
                self.assertIn(f"install-engine: {self.declaration} was {why}", said)
                self.assertTrue(said.endswith(f": moved aside to {aside}\n"), said)
                self.assertEqual(os.lstat(aside).st_ino, kept.st_ino, "the very entry was moved, not copied")
                self.assert_installed()
        self.assertEqual(read(elsewhere), b'{"engine": "linked", "downloadsModels": true, "usesGpu": true}')

    def test_the_owners_edited_declaration_is_kept(self):
        self.install()
        edited = b'{\n  "engine": "my own build", "downloadsModels": true, "usesGpu": true, "note": 1\n}\n'
        write(self.declaration, edited)
        self.assertEqual(self.install(), "")
        self.assertEqual(read(self.declaration), edited)

    def test_the_program_and_its_folder_are_repaired_too(self):
        os.makedirs(os.path.dirname(self.folder))
        write(self.folder, b"not a folder")
        said = self.install()
        self.assertIn(f"{self.folder} was not a folder: moved aside to {self.folder}.aside\n", said)
        self.assertEqual(read(self.folder + ".aside"), b"not a folder")
        self.assert_installed()

        os.unlink(self.installed)
        os.makedirs(os.path.join(self.installed, "inside"))
        said = self.install()
        self.assertIn(f"{self.installed} was a folder: moved aside to {self.installed}.aside\n", said)
        self.assert_installed()

        # A changed build replaces the program; a cut one is replaced whole.
        write(self.installed, PROGRAM[:5])
        self.assertEqual(self.install(), "")
        self.assert_installed()

    def test_an_earlier_aside_is_never_overwritten(self):
        for n in range(3):
            self.install()
            os.unlink(self.declaration)
            write(self.declaration, b"cut %d {" % n)
            self.install()
        self.assertEqual(read(self.declaration + ".aside"), b"cut 0 {")
        self.assertEqual(read(self.declaration + ".aside-2"), b"cut 1 {")
        self.assertEqual(read(self.declaration + ".aside-3"), b"cut 2 {")
        self.assert_installed()


if __name__ == "__main__":
    unittest.main()
