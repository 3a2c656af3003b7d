"""scripts/apt-locked over a stand-in apt-get: another install's lock is waited for, said once, within
the limit; any other failure is the command's own at once, a lock that cannot even be opened among
them. The stand-in fails with apt's own words, as Debian 12's apt 2.6 writes them while another
process holds the lock, or to a user who is not root. The pause between tries is one second."""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
APT_LOCKED = os.path.join(HERE, "apt-locked")
LOCKED_LISTS = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
                "E: Unable to lock directory /var/lib/apt/lists/\n")
LOCKED_FRONTEND = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
                   "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process "
                   "using it?\n")
# Not root: the lock cannot be opened, and apt's next words are of a lock not taken.
DENIED_LISTS = ("E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)\n"
                "E: Unable to lock directory /var/lib/apt/lists/\n")
DENIED_FRONTEND = ("E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n"
                   "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?\n")


class AptLocked(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.calls = os.path.join(self.dir.name, "calls")

    def tearDown(self):
        self.dir.cleanup()

    def stand_in(self, locked_times, refusal, then_status=0, then_words=""):
        """An apt-get that answers `refusal` (status 100) its first `locked_times` calls, then
        `then_words` with `then_status`; each call is counted."""
        path = os.path.join(self.dir.name, "apt-get")
        with open(path, "w") as f:
            f.write(f"""#!/bin/sh
echo x >> {self.calls}
n=$(wc -l < {self.calls})
if [ "$n" -le {locked_times} ]; then printf '%s' '{refusal}' >&2; exit 100; fi
printf '%s' '{then_words}'
exit {then_status}
""")
        os.chmod(path, 0o755)

    def run_it(self, *args):
        env = dict(os.environ, PATH=self.dir.name + os.pathsep + os.environ["PATH"], APT_LOCKED_PAUSE="1")
        return subprocess.run([APT_LOCKED, *args], env=env, capture_output=True, text=True, timeout=120)

    def calls_made(self):
        with open(self.calls) as f:
            return len(f.readlines())

    def test_a_lock_held_is_waited_for_and_the_command_goes_on(self):
        for refusal in (LOCKED_LISTS, LOCKED_FRONTEND):
            with self.subTest(refusal=refusal.splitlines()[0]):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                self.stand_in(2, refusal, then_words="Setting up cowsay\n")
                done = self.run_it("apt-get", "install", "-y", "cowsay")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.calls_made(), 3)
                self.assertEqual(done.stdout.count("waiting for the package manager"), 1, done.stdout)
                self.assertEqual(done.stderr, "")

    def test_another_failure_is_the_commands_own_at_once(self):
        self.stand_in(0, "", then_status=100, then_words="E: Unable to locate package no-such-package\n")
        done = self.run_it("apt-get", "install", "-y", "no-such-package")
        self.assertEqual(done.returncode, 100)
        self.assertEqual(self.calls_made(), 1)
        self.assertIn("Unable to locate package", done.stderr)
        self.assertNotIn("waiting", done.stdout)

    def test_a_lock_that_cannot_be_opened_is_the_commands_own_at_once(self):
        for refusal in (DENIED_LISTS, DENIED_FRONTEND):
            with self.subTest(refusal=refusal.splitlines()[-1]):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                self.stand_in(1000, refusal)
                done = self.run_it("--wait", "3", "apt-get", "update")
                self.assertEqual(done.returncode, 100)
                self.assertEqual(self.calls_made(), 1)
                self.assertEqual(done.stderr, refusal)
                self.assertEqual(done.stdout, "")

    def test_a_lock_held_past_the_limit_is_said_and_fails(self):
        self.stand_in(1000, LOCKED_FRONTEND)
        done = self.run_it("--wait", "3", "apt-get", "update")
        self.assertEqual(done.returncode, 100)
        self.assertEqual(self.calls_made(), 4)
        self.assertIn("Could not get lock /var/lib/dpkg/lock-frontend", done.stderr)
        self.assertIn("still busy after 3 seconds", done.stderr)


if __name__ == "__main__":
    unittest.main()
