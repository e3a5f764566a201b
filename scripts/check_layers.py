#!/usr/bin/env python3
"""Checks that no include in src/ climbs a layer.

  check_layers.py LAYERS_FILE SRC_DIR

LAYERS_FILE is <build tree>/layers.txt, written by cmake/OrvLayerCheck.cmake
when a tree is configured with the tests (ORV_BUILD_TESTS, on by default but
on Android; a tree without them has none: configure one with them). It has one
line per layer, bottom first, as the build lists them: the layer's folder
under SRC_DIR, then the layers its CMake target links (PUBLIC and PRIVATE).
A layer may link and include only its own layer and layers below it: the
check fails when a layer's target links a layer listed above it (the order
no longer matches the targets' dependencies), and for every quoted include
in a layer's files that names a layer above it, or a folder that is no
layer. Prints one line per fault and "N files, no include climbs a layer"
when there is none; exits 1 on a fault, 2 on bad arguments.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_ENDINGS = (".h", ".cc", ".c", ".in")


def read_layers(path):
    order = []
    links = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            order.append(words[0])
            links[words[0]] = words[1:]
    return order, links


def layer_of(path, order):
    """The layer a path under the source root names; the longest folder wins
    (tts/effector before tts). None when it names no layer."""
    best = None
    for layer in order:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not os.path.isfile(argv[1]):
        print(f"{argv[1]}: no layers file (configure a build tree with the tests first)", file=sys.stderr)
        return 2
    order, links = read_layers(argv[1])
    src = argv[2]
    rank = {layer: i for i, layer in enumerate(order)}
    faults = []
    for layer in order:
        for dep in links[layer]:
            if dep not in rank:
                faults.append(f"layer {layer} links {dep}, which is no layer")
            elif rank[dep] >= rank[layer]:
                faults.append(f"layer {layer} links {dep}, which is not below it")
    files = 0
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            own = layer_of(rel, order)
            if own is None:
                continue  # the library's own files above every layer
            files += 1
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if "/" not in target:
                        continue  # beside the file, in its own folder
                    other = layer_of(target, order)
                    if other is None:
                        faults.append(f"{rel}:{number}: includes {target}, which is in no layer")
                    elif rank[other] > rank[own]:
                        faults.append(f"{rel}:{number}: includes {target}: layer {other} is above {own}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} faults in {files} files")
        return 1
    print(f"{files} files, no include climbs a layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
