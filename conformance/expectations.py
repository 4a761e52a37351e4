# SPDX-License-Identifier: GPL-2.0-or-later
"""What the cases themselves expect, as their manifest lines say: the
requests' results, the control library's nodes, and the failure simulator's
passes and stop signals, and the path-recovery loop's."""
import os
import re

from oracle import parse_detail
from results import RACED, handler_blocks, read

# What each handler of the path-recovery loop says of a Fail it re-added and
# of one the driver refused: patterns of its answer's line, with {dev} and {n}.
# RACED: the control library's re-add that met the kernel's EEXIST (results.py).
READDS = {
    "mdadm-readd": (r"mdadm: re-add {dev} to md{n} succeed", None),
    "library-readd": (r"readd md{n} slot \d+ \(\d+:\d+\) (-> 0 -|%s)" % RACED,
                      r"readd md{n} slot \d+ \(\d+:\d+\) -> -1 EINVAL"),
}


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
    ends = {r: snap for r, _, snap in records("loop-stop")}
    for run, handler, _ in records("loop"):
        passes = [(int(k), snap) for r, k, snap, _ in records("loop-pass") if r == run]
        blocks = handler_blocks(read(case_dir, run + ".handler"))
        arrays = [(n, None) for r, n in records("mended") if r == run]
        arrays += [(n, int(count)) for r, n, count in records("unmended") if r == run]
        for number, count in arrays:
            check_loop_array(lambda what: fail(case, "%s md%s: %s" % (run, number, what)), case_dir, handler,
                             number, count, passes, ends.get(run), blocks.get("/dev/md" + number, []))


def check_loop_array(fail, case_dir, handler, number, count, passes, end, blocks):
    """One array of a run of the path-recovery loop. count None: every pass
    leaves all paths in sync but those whose re-add met the kernel's EEXIST,
    every Fail re-added; otherwise pass K leaves min(K, count - 1) paths out,
    every Fail's re-add refused. end: the snapshot once the monitor stopped."""
    fails = [b.splitlines() for b in blocks if b.startswith("Fail ")]
    raced = sum(1 for lines in fails if lines[-1].endswith(RACED))

    def paths(snap):
        """Whether mdN shows a faulty path, its slots and the paths in sync."""
        mdstat = read(os.path.join(case_dir, "snap-" + snap), "mdstat")
        m = re.search(r"(?m)^md%s : (.*)\n.*\[(\d+)/(\d+)\]" % number, mdstat)
        return (None if m is None else ("(F)" in m.group(1), int(m.group(2)), int(m.group(3))))

    for k, snap in passes + ([(None, end)] if end else []):
        shown = paths(snap)
        if shown is None:
            fail("no status lines in %s" % snap)
            continue
        faulty, slots, in_sync = shown
        if count is None:
            want = range(slots - raced, slots + 1) if k is not None else [slots - raced]
        else:
            want = [count - min(k if k is not None else count, count - 1)]
        if faulty or in_sync not in want:
            fail("%s shows %s paths of %d in sync%s, expected %s" %
                 (snap, in_sync, slots, " and a faulty one" if faulty else "", " or ".join(map(str, want))))
    if count is None and not raced and len(fails) < len(passes):
        fail("the handler heard %d Fail events in %d passes" % (len(fails), len(passes)))
    if count is not None and len(fails) != count - 1:
        fail("the handler heard %d Fail events, expected %d" % (len(fails), count - 1))
    answer = READDS[handler][0 if count is None else 1]
    for lines in fails:
        want = answer.format(dev=re.escape(lines[0].split()[-1]), n=number)
        if len(lines) < 2 or not re.fullmatch(want, lines[1]):
            fail("after %r the handler said %r, expected /%s/" % (lines[0], lines[1:], want))
