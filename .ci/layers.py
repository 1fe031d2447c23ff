#!/usr/bin/env python3
"""Fails when a file of src/ includes one of a higher layer.

The layers, top to bottom; a file may include its own layer's headers and
those of the layers below it, never one above:

    main.cpp -> run/ -> clusters/ -> sparse/ -> console/ -> input/ -> pipeline/ -> platform/
"""

import os
import re
import sys

# The files of src/ itself (main.cpp and the command line) are the top layer.
LAYERS = ["", "run", "clusters", "output", "sparse", "console", "input", "pipeline", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The rank of the layer |path| (relative to src/) is in: 0 is the top."""
    return LAYERS.index(path.split("/")[0] if "/" in path else "")


def main():
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    wrong = []
    for dirpath, _, filenames in os.walk(src):
        for name in sorted(filenames):
            path = os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/")
            with open(os.path.join(src, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    found = INCLUDE.match(line)
                    if found and layer_of(found.group(1)) < layer_of(path):
                        wrong.append(f"src/{path}:{number}: includes {found.group(1)}, a higher layer")
    for line in wrong:
        print(line)
    if wrong:
        print("layers: main.cpp -> " + " -> ".join(LAYERS[1:]) +
              "; a file includes only its own layer and those below")
        return 1
    print("layers: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
