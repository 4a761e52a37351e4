# SPDX-License-Identifier: GPL-2.0-or-later
"""What the cases themselves expect, as their manifest lines say: the
requests' results, the control library's nodes, and the failure simulator's
passes and stop signals."""
import os
import re

from oracle import parse_detail
from results import read


def check_case(case, case_dir, manifest, reports, fail):
    """reports: the printer's report of each snapshot, by directory name."""
    def records(kind):
        return manifest.of(case, kind)

    nodes = read(case_dir, "nodes")
    for step, *result in records("result"):
        want = "-> %s\n" % " ".join(result)
        out = read(os.path.join(case_dir, "steps", step), "output")
        if not out.endswith(want):
            fail(case, "step %s `%s`: %r, expected it to end in %r" %
                 (step, read(os.path.join(case_dir, "steps", step), "command").strip(), out, want))
    for step, number in records("healed"):
        after = read(os.path.join(case_dir, "steps", step), "after.mdstat")
        line = [l for l in after.splitlines() if l.startswith("md%s " % number)]
        if not line or "(F)" in line[0]:
            fail(case, "after step %s md%s shows %r: expected no faulty member" % (step, number, line))
    for (number,) in records("array-node"):
        if not re.search(r"^mkarray md%s -> 0 -\nnode /var/run/zelmo/md%s mode=060600 dev=9:%s$" %
                         (number, number, number), nodes, re.M):
            fail(case, "make_array_node md%s: node 9:%s of mode 060600 expected in:\n%s" % (number, number, nodes))
    for (number,) in records("array-node-taken"):
        if "mkarray md%s -> -1 EEXIST" % number not in nodes:
            fail(case, "a second make_array_node md%s must fail with EEXIST" % number)
    for (count,) in records("run-directory"):
        if not nodes.startswith("make_run_directory -> 0 -\n" * int(count)):
            fail(case, "make_run_directory %s times must give 0 each time" % count)
    for snap, *descs in records("disk-nodes"):
        snap = os.path.join(case_dir, "snap-" + snap)
        for f in sorted(os.listdir(snap)) if os.path.isdir(snap) else []:
            if not f.startswith("detail.md"):
                continue
            number = int(f[9:])
            for m in parse_detail(read(snap, f))["members"]:
                if m["desc"] is not None and str(m["desc"]) in descs:
                    want = "node /var/run/zelmo/md%d_disk%d mode=060600 dev=%d:%d" % (number, m["desc"], m["major"],
                                                                                       m["minor"])
                    if want not in nodes:
                        fail(case, "make_disk_node: expected " + want)
    for k, snap, _ in records("pass"):
        arrays = reports.get("snap-" + snap)
        if arrays is None:
            fail(case, "no report of pass %s" % k)
            continue
        for number, paths in records("paths"):
            want = min(int(k), int(paths) - 1)
            got = arrays.get(int(number), {}).get("failed")
            if got != want:
                fail(case, "after pass %s md%s (%s paths) has %s failed, expected %d" % (k, number, paths, got, want))
        for (number,) in records("untouched"):
            if arrays.get(int(number), {}).get("failed") != 0:
                fail(case, "md%s was touched in pass %s" % (number, k))
    for name, signal in records("stopped"):
        status = read(case_dir, name + ".status").split()
        err = read(case_dir, name + ".err")
        if status[1:] != ["0"] or err != "Catched signal %s\n" % signal:
            fail(case, "stopped by signal %s: exit %s, stderr %r" % (signal, status[1:], err))
