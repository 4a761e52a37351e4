# SPDX-License-Identifier: GPL-2.0-or-later
"""The report oracle: the status printer's report worked out from mdadm
--detail of each array (device numbers, descriptor numbers, faulty members,
level) and the line layout of /proc/mdstat, which is first checked to agree
with mdadm --detail."""
import difflib
import os
import re

from results import read

LEVELS = {"raid0": 1, "raid1": 2, "raid4": 3, "raid5": 4, "linear": 5, "multipath": 6}


def expected_report(mdstat, details):
    """The status printer's report and messages, worked out from mdadm --detail
    of each array (level, state, and for each member its descriptor number,
    device numbers and whether it is faulty); the status file gives only the
    order in which the members are listed, and the arrays' order for the
    messages."""
    lines = ["There were -1 events\n"]
    messages = []
    listed = mdstat_arrays(mdstat)
    for number in sorted(details):
        d = details[number]
        if "inactive" in d["state"] or number not in listed:
            continue
        level = LEVELS.get(d["level"], 0)
        entries = []
        if level:
            by_name = {m["name"]: m for m in d["members"] if m["desc"] is not None}
            order = [by_name[name] for name, _, _ in listed[number][1] if name in by_name]
            entries = [m for m in order if m["desc"] < 32]
        slots = {m["desc"]: (i, m) for i, m in enumerate(entries)}
        failed = sum(1 for m in entries if "faulty" in m["flags"])
        lines.append("md%d: level=%d disks=%d failed=%d\n" % (number, level, len(entries), failed))
        for j in range(min(len(entries), 32)):
            if j in slots:
                i, m = slots[j]
                lines.append("disk%d(%03d:%03d) @%d = %d\n" % (j, m["major"], m["minor"], i,
                                                               3 if "faulty" in m["flags"] else 1))
            else:
                lines.append("disk%d(000:000) @0 = 0\n" % j)
    for number, (head, members) in listed.items():
        d = details.get(number, {"level": None, "state": ""})
        if "inactive" in d["state"]:
            name, desc, marks = members[0]
            messages.append("md%d: Unknown discipline <%s[%d]%s>\n" % (number, name, desc, marks))
        elif d["level"] not in LEVELS:
            messages.append("md%d: Unknown discipline <%s>\n" % (number, d["level"]))
    return "".join(lines), "".join(messages)


def parse_detail(text):
    """mdadm --detail: level, state and the member table."""
    detail = {"level": None, "state": "", "members": []}
    table = False
    for line in text.splitlines():
        m = re.match(r"\s*Raid Level : (\S+)", line)
        if m:
            detail["level"] = m.group(1)
        m = re.match(r"\s*State : (.*)$", line)
        if m:
            detail["state"] = m.group(1).strip()
        if re.match(r"\s*Number\s+Major\s+Minor\s+RaidDevice", line):
            table = True
            continue
        if table:
            words = line.split()
            if len(words) >= 5 and words[-1].startswith("/dev/"):
                detail["members"].append({
                    "desc": None if words[0] == "-" else int(words[0]),
                    "major": int(words[1]), "minor": int(words[2]),
                    "name": words[-1][5:], "flags": words[4:-1]})
    return detail


def mdstat_arrays(text):
    """Array lines of /proc/mdstat: number -> (words before the members, [(name, desc, markers)])."""
    arrays = {}
    for line in text.splitlines():
        if not re.match(r"md\d+ : ", line):
            continue
        words = line.split()
        members = []
        head = []
        for w in words:
            m = re.match(r"^(.+)\[(\d+)\]((?:\([A-Z]\))*)$", w)
            if m:
                members.append((m.group(1), int(m.group(2)), m.group(3)))
            else:
                head.append(w)
        arrays[int(words[0][2:])] = (head, members)
    return arrays


def check_snapshot(where, snap, fail):
    """The snapshot's /proc/mdstat against mdadm --detail, and the printer's
    report, messages and exit status against the ones worked out here; the
    printer's report read back as arrays."""
    mdstat = read(snap, "mdstat")
    details = {}
    for f in sorted(os.listdir(snap)):
        if f.startswith("detail.md"):
            details[int(f[9:])] = parse_detail(read(snap, f))
    for number, (head, members) in mdstat_arrays(mdstat).items():
        d = details.get(number)
        if d is None:
            fail(where, "md%d is in /proc/mdstat but mdadm --detail knows nothing of it" % number)
            continue
        if "active" in head and d["level"] not in head:
            fail(where, "md%d: mdadm says level %s, /proc/mdstat %s" % (number, d["level"], " ".join(head)))
        seen = sorted((n, desc, "(F)" in marks) for n, desc, marks in members)
        said = sorted((m["name"], m["desc"], "faulty" in m["flags"]) for m in d["members"])
        if "inactive" in head:
            said = sorted((n, desc, f) for n, desc, f in seen if n in [m["name"] for m in d["members"]])
        if seen != said:
            fail(where, "md%d: members in /proc/mdstat %s, mdadm --detail %s" % (number, seen, said))
    expected, messages = expected_report(mdstat, details)
    if read(snap, "parsemd") != expected:
        fail(where, "zelmo-parsemd report differs from the one worked out from mdadm --detail:\n" +
             diff_text(expected, read(snap, "parsemd")))
    if read(snap, "parsemd.err") != messages:
        fail(where, "zelmo-parsemd messages %r, expected %r" % (read(snap, "parsemd.err"), messages))
    if read(snap, "parsemd.status").strip() != "0":
        fail(where, "zelmo-parsemd exit status " + read(snap, "parsemd.status").strip())
    return parse_report(read(snap, "parsemd"))


def parse_report(text):
    """The printer's report as arrays: number -> {"failed": N, "disks": N}."""
    arrays = {}
    for line in text.splitlines():
        m = re.match(r"md(\d+): level=(\d+) disks=(\d+) failed=(\d+)$", line)
        if m:
            arrays[int(m.group(1))] = {"level": int(m.group(2)), "disks": int(m.group(3)), "failed": int(m.group(4))}
    return arrays


def diff_text(want, got):
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), "expected", "zelmo-parsemd"))
