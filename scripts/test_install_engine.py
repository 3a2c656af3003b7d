"""scripts/install-engine over a run folder of its own: what it repairs, what it keeps, what it names.

The declaration check is the daemon's own (dozez-check-declaration, named by DOZEZ_CHECK_DECLARATION
as CTest runs this), so what is kept here is what the daemon reads."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL = os.path.join(HERE, "install-engine")
CHECKER = os.environ.get("DOZEZ_CHECK_DECLARATION",
                         os.path.join(HERE, "..", "build", "dozez", "dozez-check-declaration"))
NAME = "vesks-tts-sidecar"
RECORD = f".{NAME}.installed"
BUILT = b'{"engine": "espeak-ng", "downloadsModels": false, "usesGpu": false}\n'
PROGRAM = b"#!/bin/sh\necho engine\n"


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def declaring(tail):
    """A declaration with all three keys, then `tail` before its closing brace."""
    return BUILT.rstrip()[:-1] + b", " + tail + b"}\n"


def nested(levels):
    return declaring(b'"note": ' + b"[" * levels + b"]" * levels)


class InstallEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(CHECKER, os.X_OK):
            raise RuntimeError(f"{CHECKER} is not built (CTest names it in DOZEZ_CHECK_DECLARATION)")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        build = os.path.join(self.tmp.name, "build")
        os.makedirs(build)
        self.program = os.path.join(build, NAME)
        write(self.program, PROGRAM, 0o755)
        write(self.program + ".engine.json", BUILT)
        self.folder = os.path.join(self.tmp.name, "run", "sidecars", "tts", NAME)
        self.installed = os.path.join(self.folder, NAME)
        self.declaration = self.installed + ".engine.json"

    def install(self, checker=CHECKER):
        done = subprocess.run([sys.executable, INSTALL, "--check", checker, self.program, self.folder],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout

    def fresh(self):
        shutil.rmtree(os.path.join(self.tmp.name, "run"), ignore_errors=True)
        self.assertEqual(self.install(), "")

    def assert_installed(self):
        for path, data, mode in ((self.installed, PROGRAM, 0o755), (self.declaration, BUILT, 0o644)):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), path)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
            self.assertEqual(read(path), data, path)

    def assert_moved_aside(self, path, why, said, kept):
        aside = path + ".aside"
        self.assertIn(f"install-engine: {path} was {why}", said)
        self.assertTrue(said.endswith(f": moved aside to {aside}\n"), said)
        self.assertEqual(os.lstat(aside).st_ino, kept.st_ino, "the very entry was moved, not copied")

    def test_a_fresh_folder_gets_both_and_a_second_run_changes_nothing(self):
        self.assertEqual(self.install(), "")
        self.assert_installed()
        before = {p: os.stat(p).st_mtime_ns for p in (self.installed, self.declaration)}
        self.assertEqual(self.install(), "")
        self.assertEqual(before, {p: os.stat(p).st_mtime_ns for p in (self.installed, self.declaration)})
        self.assertEqual(sorted(os.listdir(self.folder)), [RECORD, NAME, NAME + ".engine.json"])

    def test_what_the_daemon_does_not_read_as_a_declaration_is_moved_aside_and_named(self):
        damaged = os.path.join(self.tmp.name, "damaged.json")
        write(damaged, BUILT[:20])
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)

        def folder(path):
            # What `install -C` used to leave: the declaration copied into the folder.
            os.makedirs(path)
            write(os.path.join(path, os.path.basename(path)), BUILT)

        refused = "no declaration the daemon reads ("
        link_refused = "a link to no declaration the daemon reads ("
        cases = [
            ("a folder", "a folder", folder),
            ("a FIFO", "a FIFO", os.mkfifo),
            ("a link to nothing", link_refused + "cannot be read (No such file or directory))",
             lambda path: os.symlink(os.path.join(self.tmp.name, "gone"), path)),
            ("a link to a FIFO", link_refused + "is a FIFO, not a regular file)", lambda path: os.symlink(fifo, path)),
            ("a link to a damaged declaration", link_refused, lambda path: os.symlink(damaged, path)),
            ("oversized", refused + "is larger than 64 KiB)",
             lambda path: write(path, declaring(b'"note": "' + b" " * (64 * 1024) + b'"'))),
            ("cut", refused, lambda path: write(path, BUILT[:20])),
            ("empty", refused, lambda path: write(path, b"")),
            ("not an object", refused + "invalid type: a sequence, expected struct EngineDeclaration",
             lambda path: write(path, b"[1, 2]")),
            ("a key missing", refused + "missing field `usesGpu`",
             lambda path: write(path, b'{"engine": "x", "downloadsModels": false}')),
            # What a lenient reader lets through and the daemon's refuses.
            ("a repeated key", refused + "duplicate field `engine`",
             lambda path: write(path, declaring(b'"engine": "y"'))),
            ("NaN", refused + "syntax error while parsing value - invalid literal",
             lambda path: write(path, declaring(b'"note": NaN'))),
            ("a lone surrogate", refused + "syntax error while parsing value - invalid string: surrogate U+D800",
             lambda path: write(path, BUILT.replace(b"espeak-ng", b"\\ud800"))),
            ("600 levels", refused + "value nests deeper than 512 levels", lambda path: write(path, nested(600))),
            ("30,000 levels", refused + "value nests deeper than 512 levels", lambda path: write(path, nested(30000))),
        ]
        for what, why, damage in cases:
            with self.subTest(what):
                self.fresh()
                os.unlink(self.declaration)
                damage(self.declaration)
                kept = os.lstat(self.declaration)
                said = self.install()
                self.assert_moved_aside(self.declaration, why, said, kept)
                self.assert_installed()
        self.assertEqual(read(damaged), BUILT[:20], "nothing was written through the link")

    def test_what_the_daemon_reads_is_kept_as_it_is(self):
        elsewhere = os.path.join(self.tmp.name, "mine.json")
        linked = b'{"engine": "linked", "downloadsModels": true, "usesGpu": true}'
        write(elsewhere, linked)
        cases = [
            ("edited", b'{\n  "engine": "my own build", "downloadsModels": true, "usesGpu": true, "note": 1\n}\n',
             None),
            # A key the declaration does not have may repeat; 512 levels is the reader's limit.
            ("an unknown key repeated", declaring(b'"note": 1, "note": [2]'), None),
            ("500 levels", nested(500), None),
            ("a link to a declaration", linked, elsewhere),
            ("a relative link", linked, os.path.join("..", "..", "..", "..", "mine.json")),
        ]
        for what, data, link in cases:
            with self.subTest(what):
                self.fresh()
                os.unlink(self.declaration)
                if link:
                    os.symlink(link, self.declaration)
                else:
                    write(self.declaration, data)
                before = os.lstat(self.declaration)
                self.assertEqual(self.install(), "")
                after = os.lstat(self.declaration)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(read(self.declaration), data)
                self.assertEqual(sorted(os.listdir(self.folder)), [RECORD, NAME, NAME + ".engine.json"])
        self.assertEqual(read(elsewhere), linked)

    def test_a_check_that_fails_moves_the_declaration_aside_and_the_install_goes_on(self):
        checkers = [
            ("a crash", "#!/bin/sh\nkill -SEGV $$\n", "its check ended by signal 11"),
            ("an exit without a word", "#!/bin/sh\nexit 3\n", "its check failed (exit 3)"),
        ]
        for what, script, why in checkers:
            with self.subTest(what):
                self.fresh()
                checker = os.path.join(self.tmp.name, "checker")
                write(checker, script.encode(), 0o755)
                kept = os.lstat(self.declaration)
                said = self.install(checker)
                self.assert_moved_aside(self.declaration, f"no declaration the daemon reads ({why})", said, kept)
                self.assert_installed()

    def test_without_its_checker_it_stops_before_touching_anything(self):
        self.fresh()
        missing = os.path.join(self.tmp.name, "no-checker")
        done = subprocess.run([sys.executable, INSTALL, "--check", missing, self.program, self.folder],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, f"install-engine: {missing} is no program to check a declaration with\n")
        self.assertEqual(sorted(os.listdir(self.folder)), [RECORD, NAME, NAME + ".engine.json"])

    def test_an_engine_folder_that_is_a_link_is_replaced_not_followed(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        os.makedirs(elsewhere)
        write(os.path.join(elsewhere, NAME), b"someone's own")
        os.makedirs(os.path.dirname(self.folder))
        os.symlink(elsewhere, self.folder)
        kept = os.lstat(self.folder)
        said = self.install()
        self.assert_moved_aside(self.folder, "a link", said, kept)
        self.assertEqual(os.readlink(self.folder + ".aside"), elsewhere)
        self.assertFalse(os.path.islink(self.folder))
        self.assert_installed()
        self.assertEqual(os.listdir(elsewhere), [NAME])
        self.assertEqual(read(os.path.join(elsewhere, NAME)), b"someone's own")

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

    def test_a_program_of_someone_elses_is_moved_aside_and_an_earlier_build_replaced(self):
        self.fresh()
        # A new build replaces the one installed before, in place: no copy of each build piles up.
        rebuilt = PROGRAM + b"# rebuilt\n"
        write(self.program, rebuilt, 0o755)
        self.assertEqual(self.install(), "")
        self.assertEqual(read(self.installed), rebuilt)

        # A program changed in place (or cut) is not the one installed: kept aside, named.
        for n, (mine, aside) in enumerate(((b"#!/bin/sh\necho my own engine\n", ".aside"), (rebuilt[:5], ".aside-2"))):
            with self.subTest(n):
                write(self.installed, mine, 0o755)
                said = self.install()
                self.assertEqual(said, f"install-engine: {self.installed} was another program than the built one: "
                                       f"moved aside to {self.installed}{aside}\n")
                self.assertEqual(read(self.installed + aside), mine)
                self.assertEqual(read(self.installed), rebuilt)

        # Found there without a record of the install (an older install, or copied by hand).
        os.unlink(os.path.join(self.folder, RECORD))
        write(self.program, PROGRAM, 0o755)
        said = self.install()
        self.assertIn(f"{self.installed} was another program than the built one", said)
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
