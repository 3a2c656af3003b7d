"""scripts/check-tiers over small source trees: what it lets through and each fault it names."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-tiers")

README = textwrap.dedent("""\
    # fixture

    <!-- tiers: read by check-tiers -->
    ```
    fakes
      ▼
    main
      ▼
    top
      ▼
    left, left2 │ right
      ▼
    base
      ▼
    vesk-core
    ```
    <!-- /tiers -->
    """)

# A tree that keeps every rule: downward includes, one within a group, libraries and the core.
CLEAN = {
    "dozez/src/main.cpp": '#include "top/top.hpp"\n#include <vector>\n',
    "dozez/src/top/top.hpp": '#include "left/left.hpp"\n#include "right/right.hpp"\n#include "vesk/hex.hpp"\n',
    "dozez/src/left/left.hpp": '#include "left2/more.hpp"\n#include "base/base.hpp"\n',
    "dozez/src/left2/more.hpp": '#include "base/base.hpp"\n',
    "dozez/src/right/right.hpp": '#include "../base/base.hpp"\n',
    "dozez/src/base/base.hpp": "#include <nlohmann/json.hpp>\n",
    "dozez/tests/fakes/fake.hpp": '#include "top/top.hpp"\n',
    "vesk-core/include/vesk/hex.hpp": '#include "vesk/bytes.hpp"\n',
    "vesk-core/src/hex.cpp": '#include "vesk/hex.hpp"\n',
}


def run_check(extra, clean=CLEAN):
    with tempfile.TemporaryDirectory() as root:
        files = {**clean, "README.md": README, **extra}
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckTiers(unittest.TestCase):
    def test_a_tree_that_keeps_the_tiers_passes(self):
        code, out = run_check({})
        self.assertEqual(code, 0, out)

    def test_each_fault_fails_with_a_line_naming_it(self):
        cases = [
            ("an include of a higher tier",
             {"dozez/src/base/base.hpp": '#include "top/top.hpp"\n'},
             "dozez/src/base/base.hpp:1: 'base' includes 'top', which sits in a higher tier"),
            ("a relative include of a higher tier",
             {"dozez/src/base/base.hpp": '#include "../left/left.hpp"\n'},
             "'base' includes 'left', which sits in a higher tier"),
            ("an include of another group of the same tier",
             {"dozez/src/right/right.hpp": '#include "left/left.hpp"\n'},
             "'right' includes 'left', another group of its own tier"),
            ("a loop inside one group",
             {"dozez/src/left2/more.hpp": '#include "left/left.hpp"\n'},
             "include cycle left -> left2 -> left"),
            ("a module folder in no tier",
             {"dozez/src/newcomer/x.hpp": '#include "base/base.hpp"\n'},
             "module 'newcomer' is in no tier"),
            ("the core including the daemon",
             {"vesk-core/src/hex.cpp": '#include "base/base.hpp"\n'},
             "vesk-core includes 'base': the core library includes nothing of the daemon"),
            ("a production module including the test doubles",
             {"dozez/src/top/top.hpp": '#include "fakes/fake.hpp"\n'},
             "'top' includes 'fakes', which sits in a higher tier"),
        ]
        for what, extra, expected in cases:
            with self.subTest(what):
                code, out = run_check(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_the_repositorys_tiers_keep_the_world_below_the_acts(self):
        with open(os.path.join(os.path.dirname(CHECK), "..", "README.md"), encoding="utf-8") as f:
            readme = f.read()
        acts = {"dozez/src/acts/genesis.hpp": '#include "world/world.hpp"\n',
                "dozez/src/world/world.hpp": "#include <memory>\n"}
        code, out = run_check({"README.md": readme}, clean=acts)
        self.assertEqual(code, 0, out)
        code, out = run_check({"README.md": readme, "dozez/src/world/genesis_gate.cpp": '#include "acts/genesis.hpp"\n'},
                              clean=acts)
        self.assertEqual(code, 1, out)
        self.assertIn("'world' includes 'acts', which sits in a higher tier", out)

    def test_a_readme_without_the_block_fails(self):
        code, out = run_check({"README.md": "# no tiers here\n"})
        self.assertNotEqual(code, 0)
        self.assertIn("no <!-- tiers -->", out)


class RepositoryTiers(unittest.TestCase):
    """The repository's own README: the tool executor stands above the World and below the app."""

    TREE = {
        "dozez/src/main.cpp": '#include "tool_exec/executor.hpp"\n',
        "dozez/src/vault/boot.cpp": '#include "app/app_state.hpp"\n',
        "dozez/src/app/app_state.hpp": '#include "world/tool_executor.hpp"\n',
        "dozez/src/tool_exec/executor.hpp": '#include "world/tool_executor.hpp"\n#include "announcer/pool_tags.hpp"\n',
        "dozez/src/world/tool_executor.hpp": '#include "tools/registry.hpp"\n',
        "dozez/src/tools/registry.hpp": "#include <array>\n",
        "dozez/src/announcer/pool_tags.hpp": "#include <string>\n",
    }

    def readme(self):
        with open(os.path.join(os.path.dirname(CHECK), "..", "README.md"), encoding="utf-8") as f:
            return f.read()

    def test_the_executor_sits_between_the_app_and_the_world(self):
        code, out = run_check({"README.md": self.readme()}, self.TREE)
        self.assertEqual(code, 0, out)
        faults = [
            ("dozez/src/world/mind_turn.cpp", "'world' includes 'tool_exec', which sits in a higher tier"),
            ("dozez/src/tools/registry.hpp", "'tools' includes 'tool_exec', which sits in a higher tier"),
            ("dozez/src/acts/checkpoint.cpp", "'acts' includes 'tool_exec', which sits in a higher tier"),
        ]
        for path, expected in faults:
            with self.subTest(path):
                code, out = run_check({"README.md": self.readme(), path: '#include "tool_exec/executor.hpp"\n'},
                                      self.TREE)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
