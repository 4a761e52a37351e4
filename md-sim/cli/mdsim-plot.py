#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws a simulated machine's arrays' members over time as SVG.

Reads the timeline as mdsim log ROOT --json --all writes it (one object a
line) on standard input and writes FILE: a row for each member of each
array, coloured by its state (active, recovering, spare, faulty, removed)
from one change to the next. mdsim plot ROOT FILE runs it.
    mdsim-plot.py FILE
"""
import json
import sys

COLOURS = {
    "active": "#2ca02c",
    "recovering": "#ff7f0e",
    "spare": "#1f77b4",
    "faulty": "#d62728",
    "removed": "#c7c7c7",
}


def fail(message):
    print("mdsim: plot: " + message, file=sys.stderr)
    sys.exit(1)


def rows_of(entries):
    """{(array, member): [(seconds, state), ...]} in the order met, and the span."""
    rows = {}
    first = last = None
    for entry in entries:
        t = float(entry["seconds"])
        first = t if first is None else first
        last = t
        for change in entry["changes"]:
            for m in change["members"]:
                key = (change["array"], m["name"])
                if key not in rows:
                    # Its state before the first change the timeline shows.
                    rows[key] = [(first, m["before"])]
                rows[key].append((t, m["after"]))
    return rows, first, last


def main():
    if len(sys.argv) != 2:
        fail("usage: mdsim-plot.py FILE < TIMELINE.json")
    try:
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError:
        fail("python3-matplotlib is missing: it draws the picture (apt install python3-matplotlib)")
    entries = []
    for number, line in enumerate(sys.stdin, 1):
        try:
            entries.append(json.loads(line))
        except ValueError:
            fail("line %d of the timeline is no JSON" % number)
    rows, first, last = rows_of(entries)
    if not rows:
        fail("the timeline has no change of an array's members to draw")
    end = last + max((last - first) * 0.05, 1.0)
    keys = sorted(rows, key=lambda k: (int(k[0][2:]), k[1]))
    plt.rcParams["svg.hashsalt"] = "mdsim"
    figure, axes = plt.subplots(figsize=(10, 1 + 0.4 * len(keys)))
    for row, key in enumerate(keys):
        spans = rows[key] + [(end, None)]
        bars = [(t - first, spans[i + 1][0] - t) for i, (t, _) in enumerate(spans[:-1])]
        colours = [COLOURS.get(state, "#000000") for _, state in spans[:-1]]
        axes.broken_barh(bars, (row - 0.4, 0.8), facecolors=colours, gid="member %s %s" % key)
    axes.set_yticks(range(len(keys)))
    axes.set_yticklabels(["%s %s" % key for key in keys])
    axes.invert_yaxis()
    axes.set_xlabel("seconds after %s" % entries[0]["time"])
    axes.legend(handles=[Patch(color=c, label=s) for s, c in COLOURS.items()],
                loc="upper center", bbox_to_anchor=(0.5, -0.25 if len(keys) < 4 else -0.1), ncol=5)
    figure.tight_layout()
    try:
        figure.savefig(sys.argv[1], format="svg", metadata={"Date": None})
    except OSError as e:
        fail("%s: %s" % (sys.argv[1], e.strerror))


main()
