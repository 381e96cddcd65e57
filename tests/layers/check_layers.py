#!/usr/bin/python3
"""Checks that the source tree's layers stay what the folders say.

    check_layers.py SOURCE_ROOT

The layers, lowest first: `base/` (what everything may use), `platform/`
(the stand-ins of outside libraries and hardware, on base/ alone), `libs/`
(the system's own libraries), then every other folder (the daemons, tools,
simulator, tests and benchmarks). A file may use what its own layer and the
layers below it provide, never what a higher one does; a layer's tests and
fuzz targets are held to the same rule: the unit tests' support is in
`base/testing` and `platform/testsupport`, and the fuzz targets' helpers
(`tests/fuzz/*.hpp`) count as base's, so that every layer's tests may use
them (and they may use base alone). The root meson.build, which sets up the outside dependencies,
is below every layer (and reads them all).

Two kinds of arrows are checked:
  - `#include "..."` in C and C++ files: an include that only a higher
    layer's headers can satisfy;
  - meson.build files: a variable (a dependency, library, include folder,
    ...) defined only in a higher layer's meson.build files, and a path
    written into a string that reaches into a higher layer's folder.

Prints each arrow found, "FILE:LINE: ..." and exits 1; exits 0 when there
is none.
"""

import re
import sys
from pathlib import Path

LAYERS = {"base": 0, "platform": 1, "libs": 2}
# The fuzz targets' helpers (tests/fuzz/*.hpp), which use nothing of the
# project's own: every layer's fuzz targets include them.
SUPPORT = {("tests", "fuzz"): 0}
ABOVE_ALL = 3  # every other top-level folder
NAMES = {0: "base", 1: "platform", 2: "libs", 3: "the programs"}
SKIPPED = {".git", "subprojects"}
SOURCES = {".c", ".cc", ".cpp", ".h", ".hh", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ASSIGNED = re.compile(r"^\s*([A-Za-z_]\w*)\s*\+?=(?!=)", re.MULTILINE)
IDENTIFIER = re.compile(r"\b[A-Za-z_]\w*\b")
STRING = re.compile(r"'((?:[^'\\\n]|\\.)*)'")


def layer_of(root, path):
    parts = path.relative_to(root).parts
    if len(parts) == 1:
        return -1  # a file of the root
    if path.suffix in SOURCES and parts[:-1] in SUPPORT:
        return SUPPORT[parts[:-1]]
    return LAYERS.get(parts[0], ABOVE_ALL)


def walk(root):
    for path in sorted(root.iterdir()):
        if path.name in SKIPPED or path.name.startswith((".", "build")):
            continue
        if path.is_dir():
            yield from walk(path)
        else:
            yield path


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def without_comments(meson):
    """The meson text with its comments blanked (strings kept)."""
    out = []
    for line in meson.split("\n"):
        quoted = False
        for i, ch in enumerate(line):
            if ch == "'":
                quoted = not quoted
            elif ch == "#" and not quoted:
                line = line[:i]
                break
        out.append(line)
    return "\n".join(out)


def check_includes(root, files):
    # Every header, under each of its path's tails: "bmcgpio/gpio.hpp" and
    # "gpio.hpp" for libs/gpio/include/bmcgpio/gpio.hpp.
    headers = {}
    for path in files:
        if path.suffix in SOURCES:
            parts = path.relative_to(root).parts
            for i in range(len(parts)):
                headers.setdefault("/".join(parts[i:]), set()).add(path)
    arrows = []
    for path in files:
        if path.suffix not in SOURCES:
            continue
        here = layer_of(root, path)
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            name = m.group(1)
            beside = (path.parent / name).resolve()
            candidates = {beside} if beside.is_file() else headers.get(name, set())
            layers = {layer_of(root, c) for c in candidates if root in c.parents}
            if layers and min(layers) > here:
                arrows.append(f"{path.relative_to(root)}:{line_of(text, m.start())}: "
                              f'"{name}" is {NAMES[min(layers)]}\'s, above {NAMES[here]}')
    return arrows


def is_keyword(code, m):
    """True for the name of a keyword argument (`name: ...` as a call's
    argument), which is no variable; `c ? a : b` keeps `a`."""
    after = code[m.end():].lstrip(" \t")
    if not after.startswith(":"):
        return False
    before = code[:m.start()].rstrip()
    return not before or before[-1] in "(,"


def check_meson(root, files):
    builds = [p for p in files if p.name == "meson.build"]
    texts = {p: without_comments(p.read_text()) for p in builds}
    defined = {}
    for path, text in texts.items():
        for m in ASSIGNED.finditer(text):
            defined.setdefault(m.group(1), set()).add(layer_of(root, path))
    arrows = []
    for path, text in texts.items():
        here = layer_of(root, path)
        if here < 0:
            continue  # the root reads every layer
        code = STRING.sub(lambda m: "''", text)
        for m in IDENTIFIER.finditer(code):
            if is_keyword(code, m):
                continue
            layers = defined.get(m.group(0))
            if layers and min(layers) > here:
                arrows.append(f"{path.relative_to(root)}:{line_of(code, m.start())}: "
                              f"{m.group(0)} is {NAMES[min(layers)]}'s, above {NAMES[here]}")
        for m in STRING.finditer(text):
            value = m.group(1)
            if "/" not in value or value.startswith(("-", "/")):
                continue
            target = (path.parent / value).resolve()
            if root in target.parents and target.exists() and layer_of(root, target) > here:
                arrows.append(f"{path.relative_to(root)}:{line_of(text, m.start())}: "
                              f"'{value}' is in {NAMES[layer_of(root, target)]}, "
                              f"above {NAMES[here]}")
    return arrows


def main(argv):
    if len(argv) != 2:
        print("usage: check_layers.py SOURCE_ROOT", file=sys.stderr)
        return 2
    root = Path(argv[1]).resolve()
    if not all((root / name).is_dir() for name in LAYERS):
        print(f"check_layers: {root} has no {', '.join(LAYERS)} folders", file=sys.stderr)
        return 2
    files = list(walk(root))
    arrows = check_includes(root, files) + check_meson(root, files)
    for arrow in arrows:
        print(arrow)
    if arrows:
        print(f"check_layers: {len(arrows)} arrow(s) from a lower layer to a higher one",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
