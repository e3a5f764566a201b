#!/usr/bin/env python3
"""scripts/check_layers.py on small trees: each row plants one kind of
include or link and names the fault lines the check must print (none: it
passes)."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# Bottom first; "top/sub" is a layer of its own below "top", as tts/effector
# is below tts.
LAYERS = [("low", []), ("mid", ["low"]), ("top/sub", ["low"]), ("top", ["top/sub", "mid"])]

ROWS = [
    # (name, files {path: text}, links override or None, expected fault lines)
    ("own layer, below, beside and system includes pass",
     {"mid/a.cc": '#include "mid/a.h"\n#include "low/b.h"\n#include "c.h"\n#include <vector>\n',
      "top/t.cc": '#include "top/sub/s.h"\n#include "mid/a.h"\n'}, None, []),
    ("an include of a layer above",
     {"low/b.cc": '#include "low/b.h"\n  #  include "mid/a.h"\n'}, None,
     ["low/b.cc:2: includes mid/a.h: layer mid is above low"]),
    ("a sub-layer including its parent",
     {"top/sub/s.cc": '#include "top/t.h"\n'}, None,
     ["top/sub/s.cc:1: includes top/t.h: layer top is above top/sub"]),
    ("an include of a folder that is no layer",
     {"mid/a.cc": '#include "json/value.h"\n'}, None,
     ["mid/a.cc:1: includes json/value.h, which is in no layer"]),
    ("a target that links a layer above it",
     {"low/b.cc": ""}, {"low": ["mid"]},
     ["layer low links mid, which is not below it"]),
]


def run(files, links):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        layers = os.path.join(root, "layers.txt")
        with open(layers, "w", encoding="utf-8") as f:
            for layer, deps in LAYERS:
                deps = (links or {}).get(layer, deps)
                f.write(" ".join([layer] + deps) + "\n")
        done = subprocess.run([sys.executable, SCRIPT, layers, os.path.join(root, "src")],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout.splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_rows(self):
        for name, files, links, faults in ROWS:
            with self.subTest(name):
                code, lines = run(files, links)
                if faults:
                    self.assertEqual(code, 1, lines)
                    self.assertEqual(lines[:-1], faults)
                    self.assertTrue(lines[-1].startswith(f"{len(faults)} faults in "), lines)
                else:
                    self.assertEqual(code, 0, lines)
                    self.assertEqual(lines, [f"{len(files)} files, no include climbs a layer"])


if __name__ == "__main__":
    unittest.main()
