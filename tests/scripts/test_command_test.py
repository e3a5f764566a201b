#!/usr/bin/env python3
"""scripts/test.sh's ORV_CLEAN_BUILDS: 0 and 1 (or unset) are taken, any
other value is refused with exit status 2 and its message before anything
is installed or built. The script runs from a copy in a small tree whose
scripts/install-deps.sh only notes that it ran and stops the run there."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "test.sh")

# (ORV_CLEAN_BUILDS, or None for unset; refused)
ROWS = [(None, False), ("0", False), ("1", False), ("2", True), ("yes", True), ("01", True), (" 1", True)]

STUB = "#!/usr/bin/env bash\ntouch \"$(dirname \"$0\")/../installed\"\nexit 3\n"


def run(value):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "test.sh"))
        with open(os.path.join(root, "scripts", "install-deps.sh"), "w", encoding="utf-8") as f:
            f.write(STUB)
        env = {k: v for k, v in os.environ.items() if k != "ORV_CLEAN_BUILDS"}
        if value is not None:
            env["ORV_CLEAN_BUILDS"] = value
        done = subprocess.run(["bash", os.path.join(root, "scripts", "test.sh"), "normal"], env=env,
                              capture_output=True, text=True, timeout=60, check=False)
        installed = os.path.exists(os.path.join(root, "installed"))
        built = os.path.exists(os.path.join(root, "build"))
        return done.returncode, done.stderr, installed, built


class TestCommandTest(unittest.TestCase):
    def test_rows(self):
        for value, refused in ROWS:
            with self.subTest(value=value):
                code, stderr, installed, built = run(value)
                self.assertFalse(built)
                if refused:
                    self.assertEqual(code, 2, stderr)
                    self.assertEqual(stderr, 'ORV_CLEAN_BUILDS must be 0 or 1, not "%s"\n' % value)
                    self.assertFalse(installed)
                else:
                    # Taken: the run goes on to the installation (the stub's 3).
                    self.assertEqual(code, 3, stderr)
                    self.assertTrue(installed)


if __name__ == "__main__":
    unittest.main()
