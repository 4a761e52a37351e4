#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws a simulated machine's arrays' members over time as SVG.

Reads the timeline as mdsim log ROOT --json --all writes it (one object a
line) on standard input and writes FILE: a row for each member of each
array, coloured by its state (active, recovering, spare, faulty, removed)
from one change to the next, each change as wide as the others. mdsim
plot ROOT FILE runs it.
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
    """The changes' times, and {(array, member): [(change, state), ...]}.

    A change is an entry that changed some array; the picture gives each the
    same width, so that changes a moment apart (a failure and its re-add)
    are seen as well as changes hours apart.
    """
    times = []
    rows = {}
    for entry in entries:
        if not entry["changes"]:
            continue
        step = len(times)
        times.append(entry["time"])
        for change in entry["changes"]:
            for m in change["members"]:
                key = (change["array"], m["name"])
                if key not in rows:
                    # Its state before the first change the timeline shows.
                    rows[key] = [(0, m["before"])]
                rows[key].append((step, m["after"]))
    return times, rows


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
    times, rows = rows_of(entries)
    if not rows:
        fail("the timeline has no change of an array's members to draw")
    keys = sorted(rows, key=lambda k: (int(k[0][2:]), k[1]))
    plt.rcParams["svg.hashsalt"] = "mdsim"
    figure, axes = plt.subplots(figsize=(max(8, 0.6 * len(times)), 2 + 0.4 * len(keys)))
    for row, key in enumerate(keys):
        spans = rows[key] + [(len(times), None)]
        bars = [(step, spans[i + 1][0] - step) for i, (step, _) in enumerate(spans[:-1])]
        colours = [COLOURS.get(state, "#000000") for _, state in spans[:-1]]
        axes.broken_barh(bars, (row - 0.4, 0.8), facecolors=colours, edgecolor="white", gid="member %s %s" % key)
    axes.set_yticks(range(len(keys)))
    axes.set_yticklabels(["%s %s" % key for key in keys])
    axes.invert_yaxis()
    axes.set_xlim(0, len(times))
    # Each change at its start, named by its time of day (UTC).
    labels = [t[11:23] for t in times]
    axes.set_xticks(range(len(times)), labels, rotation=60, ha="right", fontsize="small")
    axes.set_xlabel("changes, from %s (UTC)" % times[0][:10])
    axes.legend(handles=[Patch(color=c, label=s) for s, c in COLOURS.items()],
                loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=5, frameon=False)
    figure.tight_layout()
    try:
        figure.savefig(sys.argv[1], format="svg", metadata={"Date": None})
    except OSError as e:
        fail("%s: %s" % (sys.argv[1], e.strerror))


main()
