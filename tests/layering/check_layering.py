#!/usr/bin/env python3
"""Checks that every quoted #include of src/ and include/ follows the layers.

    check_layering.py ROOT                     exit 0 when ROOT follows them
    check_layering.py ROOT --expect LISTING    exit 0 when ROOT breaks them in
                                               exactly the ways LISTING names

The folders under ROOT/src/, lowest first; folders on one line are one level
and must not include each other. A folder may include its own files and those
of the levels below it. The public headers (ROOT/include/quelm/) lie below
every folder: anything may include them, and they include only each other.
src/README.md describes the same order: change both together.
"""

import os
import re
import sys

LEVELS = [
    ["common"],
    ["coding"],
    ["filters", "dictionary", "fast"],
    ["blocksort"],
    ["run"],
    ["container"],
    ["app"],
]
PUBLIC = "include/quelm"  # the public headers, as a folder of the order

LEVEL_OF = {folder: n for n, names in enumerate(LEVELS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of_path(root, path):
    """The layer folder of a path inside ROOT, or None when it lies in neither tree."""
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[0] == "src" and len(rel) > 2:
        return rel[1]
    if rel[0] == "include":
        return PUBLIC
    return None


def target_folder(root, including, name):
    """The folder an #include "name" of the file `including` refers to.

    Looked up as the compiler does: beside the including file, then in src/,
    then in include/. A name found nowhere is judged by its first component;
    one without a folder (a file the build generates) counts as the
    including file's own folder.
    """
    here = os.path.dirname(including)
    for base in (here, os.path.join(root, "src"), os.path.join(root, "include")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            found = folder_of_path(root, candidate)
            if found is not None:
                return found
            return "outside"
    parts = name.split("/")
    if len(parts) == 1:
        return folder_of_path(root, including)
    if parts[0] == "quelm":
        return PUBLIC
    return parts[0]


def allowed(source, target):
    if target == PUBLIC:
        return True
    if source == PUBLIC:
        return False
    if source == target:
        return True
    if target not in LEVEL_OF:
        return False
    return LEVEL_OF[target] < LEVEL_OF[source]


def why(source, target):
    if source == PUBLIC:
        return "a public header includes nothing of src/"
    if target not in LEVEL_OF:
        return f"{target} is not a folder of the order"
    if LEVEL_OF[target] == LEVEL_OF[source]:
        return f"{source} and {target} are on the same level"
    return f"{target} is above {source}"


def violations(root):
    found = []
    src = os.path.join(root, "src")
    if os.path.isdir(src):
        for entry in sorted(os.listdir(src)):
            path = os.path.join(src, entry)
            if os.path.isdir(path) and entry not in LEVEL_OF:
                found.append(f"src/{entry}/: folder {entry} is not in the order; place it in "
                             "tests/layering/check_layering.py and src/README.md")
            elif os.path.isfile(path) and entry != "README.md":
                found.append(f"src/{entry}: a source file outside every folder")
    files = []
    for tree in ("src", "include"):
        for directory, subdirs, names in os.walk(os.path.join(root, tree)):
            subdirs.sort()
            files.extend(os.path.join(directory, n) for n in sorted(names) if n != "README.md")
    for path in files:
        source = folder_of_path(root, path)
        if source is None or (source != PUBLIC and source not in LEVEL_OF):
            continue  # reported above, once per folder
        rel = os.path.relpath(path, root)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            found.append(f"{rel}: cannot read: {e.strerror}")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = target_folder(root, path, m.group(1))
            if not allowed(source, target):
                found.append(f"{rel}:{number}: {source} includes \"{m.group(1)}\" of {target}: "
                             f"{why(source, target)}")
    return found


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--expect"):
        print("usage: check_layering.py ROOT [--expect LISTING]", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"{argv[1]}: no src/ folder", file=sys.stderr)
        return 2
    found = violations(root)
    if len(argv) == 2:
        for line in found:
            print(line)
        if found:
            print(f"{len(found)} finding(s) against the order of the folders (see src/README.md)")
            return 1
        return 0
    with open(argv[3], encoding="utf-8") as f:
        expected = [line.rstrip("\n") for line in f if line.strip()]
    if found == expected:
        return 0
    print("the checker's findings differ from the expected ones")
    for line in expected:
        if line not in found:
            print(f"missed:     {line}")
    for line in found:
        if line not in expected:
            print(f"unexpected: {line}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
