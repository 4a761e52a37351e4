# SPDX-License-Identifier: GPL-2.0-or-later
"""The results that came back from the guest: their files, and the manifest in
which the guest says what each case is and what to check of it."""
import os
import re

# Manifest kinds (guest/cases.sh describes them) and the least and most
# number of fields after the case (None: no bound).
KINDS = {
    "case": (0, 0), "result": (2, None), "healed": (2, 2), "array-node": (1, 1), "array-node-taken": (1, 1),
    "run-directory": (1, 1), "disk-nodes": (2, None), "paths": (2, 2), "untouched": (1, 1), "pass": (3, 3),
    "stopped": (2, 2), "loop": (3, 3), "loop-pass": (4, 4), "loop-stop": (3, 3), "mended": (2, 2),
    "unmended": (3, 3),
}


def read_path(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read(directory, name):
    return read_path(os.path.join(directory, name))


class Manifest:
    """The manifest's lines: the cases in the order they ran, and for each
    case its records of each kind as lists of fields."""

    def __init__(self):
        self.cases = []
        self.records = {}   # case -> kind -> [[field, ...], ...]
        self.errors = []

    def of(self, case, kind):
        return self.records.get(case, {}).get(kind, [])


def read_manifest(results):
    """The manifest, with a line that cannot be read as an error."""
    manifest = Manifest()
    for number, line in enumerate(read(results, "manifest").splitlines(), 1):
        words = line.split()
        if not words:
            continue
        kind, fields = words[0], words[2:]
        least, most = KINDS.get(kind, (-1, -1))
        if len(words) < 2 or len(fields) < least or (most is not None and len(fields) > most):
            manifest.errors.append("line %d: %r" % (number, line))
            continue
        case = words[1]
        if kind == "case":
            manifest.cases.append(case)
        elif case not in manifest.cases:
            manifest.errors.append("line %d: %r names a case not begun" % (number, line))
            continue
        manifest.records.setdefault(case, {}).setdefault(kind, []).append(fields)
    return manifest


def first_difference(want, got):
    """The first line where the kernel's text and the simulated one part."""
    w, g = want.splitlines(), got.splitlines()
    for i in range(max(len(w), len(g))):
        a = w[i] if i < len(w) else "<none>"
        b = g[i] if i < len(g) else "<none>"
        if a != b:
            return "line %d: kernel %r, simulated %r" % (i + 1, a, b)
    return "same lines, different bytes"


# The control library's re-add sends HOT_ADD_DISK right after HOT_REMOVE_DISK,
# which may find the removed path's sysfs directory not yet deleted
# (md.c:unbind_rdev_from_array leaves that to a work queue) and fail in
# bind_rdev_to_array's kobject_add with EEXIST: the path stays out. A race
# of the kernel's timing, which the simulated md driver never loses.
RACED = "-> -1 EEXIST"


def handler_blocks(text):
    """What a handler of mdadm --monitor printed (an event line "EVENT MD
    [DEVICE]", then what it said of it), as each array's blocks in order:
    MD -> ["EVENT MD DEVICE\\nanswer...", ...]."""
    blocks = {}
    current = None
    for line in text.splitlines():
        words = line.split()
        if len(words) in (2, 3) and re.fullmatch(r"[A-Z][A-Za-z]+", words[0]) and words[1].startswith("/dev/"):
            current = [line]
            blocks.setdefault(words[1], []).append(current)
        elif current is not None:
            current.append(line)
    return {md: ["\n".join(b) for b in bs] for md, bs in blocks.items()}
