# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the results that came back from the guest, and replays every request
step on the md stand-in.

- Every snapshot: the status printer's report must equal the one worked out
  here from mdadm --detail of the same arrays (device numbers, descriptor
  numbers, faulty members, level) and the line layout of /proc/mdstat, which is
  first checked to agree with mdadm --detail. The recorded machine, created
  with `mdsim create`, must show the same /proc/mdstat byte for byte.
- Every request step: the same command under `mdsim run` on the machine
  recorded just before it must give the same output, and the same
  /proc/mdstat before and after.
- The cases' own expectations (failure simulator passes and signals, control
  library nodes and results).

Differences from the stand-in must be listed in known-differences; anything
else failing fails the suite.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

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


class Suite:
    def __init__(self, args):
        self.args = args
        self.failures = []
        self.differences = {}   # (step id, aspect) -> what differs
        self.steps = self.agreeing = self.requests = 0
        self.mdsim = os.path.join(args.build, "md-sim", "mdsim")
        shutil.rmtree(args.scratch, ignore_errors=True)
        os.makedirs(args.scratch)
        self.machines = 0

    def fail(self, where, what):
        self.failures.append("%s: %s" % (where, what))

    def differ(self, where, aspect, what):
        self.differences[(where, aspect)] = what

    # ---- the stand-in
    def machine(self, scenario):
        self.machines += 1
        root = os.path.join(self.args.scratch, "m%d" % self.machines)
        r = subprocess.run([self.mdsim, "create", root, scenario], capture_output=True, text=True)
        return root if r.returncode == 0 else None, r.stderr.strip()

    def sim_mdstat(self, root):
        return subprocess.run([self.mdsim, "mdstat", root], capture_output=True, text=True).stdout

    # ---- snapshots
    def check_snapshot(self, case, snap):
        where = "%s/%s" % (case, os.path.basename(snap))
        mdstat = read(snap, "mdstat")
        details = {}
        for f in sorted(os.listdir(snap)):
            if f.startswith("detail.md"):
                details[int(f[9:])] = parse_detail(read(snap, f))
        devices = {}
        for d in details.values():
            for m in d["members"]:
                devices[m["name"]] = (m["major"], m["minor"])
        # The status file against mdadm's view of the same arrays.
        for number, (head, members) in mdstat_arrays(mdstat).items():
            d = details.get(number)
            if d is None:
                self.fail(where, "md%d is in /proc/mdstat but mdadm --detail knows nothing of it" % number)
                continue
            if "active" in head and d["level"] not in head:
                self.fail(where, "md%d: mdadm says level %s, /proc/mdstat %s" % (number, d["level"], " ".join(head)))
            seen = sorted((n, desc, "(F)" in marks) for n, desc, marks in members)
            said = sorted((m["name"], m["desc"], "faulty" in m["flags"]) for m in d["members"])
            if "inactive" in head:
                said = sorted((n, desc, f) for n, desc, f in seen if n in [m["name"] for m in d["members"]])
            if seen != said:
                self.fail(where, "md%d: members in /proc/mdstat %s, mdadm --detail %s" % (number, seen, said))
        expected, messages = expected_report(mdstat, details)
        if read(snap, "parsemd") != expected:
            self.fail(where, "zelmo-parsemd report differs from the one worked out from mdadm --detail:\n" +
                      diff_text(expected, read(snap, "parsemd")))
        if read(snap, "parsemd.err") != messages:
            self.fail(where, "zelmo-parsemd messages %r, expected %r" % (read(snap, "parsemd.err"), messages))
        if read(snap, "parsemd.status").strip() != "0":
            self.fail(where, "zelmo-parsemd exit status " + read(snap, "parsemd.status").strip())
        self.check_record(where, os.path.join(snap, "record.scn"), (mdstat, read(snap, "mdstat.after-record")),
                          read(snap, "record.err"), aspect="record")
        return parse_report(read(snap, "parsemd"))

    @staticmethod
    def settled(mdstat):
        """The status file without the figures of a progress line, which move
        on with time while a scenario holds one fixed text."""
        return re.sub(r"(?m)^ {6}\[[=>.]*\]  (\w+) =.*$", r"      [progress]  \1", mdstat)

    def check_record(self, where, scenario, mdstat, record_err, aspect="mdstat"):
        if record_err:
            self.fail(where, "mdsim record: " + record_err.strip())
            return None
        root, error = self.machine(scenario)
        if root is None:
            self.differ(where, "create", "mdsim create: " + error)
            return None
        # The state may change while it is recorded (a resync runs): the
        # reads just before and just after the record both count.
        generated = self.sim_mdstat(root)
        if self.settled(generated) not in [self.settled(m) for m in mdstat]:
            self.differ(where, aspect, first_difference(mdstat[-1], generated))
        return root

    # ---- request steps
    def held(self, step):
        """The recorded machine before a step, with every recovery held: the
        guest keeps a recovery running for seconds (speed limits against the
        disks' sizes), longer than the half second before the state after a
        step is read, so one that a step starts is still under way then."""
        lines = []
        for line in read(step, "before.scn").splitlines():
            if line.startswith("array ") and " recovery=held" not in line:
                line += " recovery=held"
            lines.append(line + "\n")
        path = os.path.join(self.args.scratch, "step%d.scn" % self.steps)
        with open(path, "w") as f:
            f.write("".join(lines))
        return path

    def replay_step(self, case, step):
        where = "%s/%s" % (case, os.path.basename(step))
        command = read(step, "command").split()
        output = read(step, "output")
        self.steps += 1
        self.requests += max(1, output.count("\n"))
        before = len(self.differences)
        root = self.check_record(where, self.held(step),
                                 (read(step, "before-record.mdstat"), read(step, "before.mdstat")),
                                 read(step, "record.err"))
        if root is not None:
            tool = os.path.join(self.args.host_tools, command[0])
            # The guest's programs ran as root; the stand-in asks for CAP_SYS_ADMIN
            # as the kernel does, which a user namespace gives an ordinary user.
            privilege = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
            r = subprocess.run(privilege + [self.mdsim, "run", root, "--", tool] + command[1:], capture_output=True,
                               text=True, timeout=60)
            if r.stdout + r.stderr != output:
                self.differ(where, "output", first_difference(output, r.stdout + r.stderr))
            generated = self.sim_mdstat(root)
            if self.settled(generated) != self.settled(read(step, "after.mdstat")):
                self.differ(where, "mdstat-after", first_difference(read(step, "after.mdstat"), generated))
        if len(self.differences) == before:
            self.agreeing += 1

    # ---- what the cases themselves must show
    def check_control(self, case_dir):
        nodes = read(case_dir, "nodes")
        for number in (16, 17, 18, 19, 98):
            if not re.search(r"^mkarray md%d -> 0 -\nnode /var/run/zelmo/md%d mode=060600 dev=9:%d$" %
                             (number, number, number), nodes, re.M):
                self.fail("control", "make_array_node md%d: node 9:%d of mode 060600 expected in:\n%s" %
                          (number, number, nodes))
        if "mkarray md16 -> -1 EEXIST" not in nodes:
            self.fail("control", "a second make_array_node md16 must fail with EEXIST")
        if not nodes.startswith("make_run_directory -> 0 -\nmake_run_directory -> 0 -\n"):
            self.fail("control", "make_run_directory twice must give 0 twice")
        snap = os.path.join(case_dir, "snap-nodes")
        for f in os.listdir(snap):
            if not f.startswith("detail.md"):
                continue
            number = int(f[9:])
            for m in parse_detail(read(snap, f))["members"]:
                if m["desc"] in (0, 1):
                    want = "node /var/run/zelmo/md%d_disk%d mode=060600 dev=%d:%d" % (number, m["desc"], m["major"],
                                                                                       m["minor"])
                    if want not in nodes:
                        self.fail("control", "make_disk_node: expected " + want)
        steps = []
        for s in sorted(os.listdir(os.path.join(case_dir, "steps"))):
            step = os.path.join(case_dir, "steps", s)
            steps.append((read(step, "command").strip(), read(step, "output"), read(step, "after.mdstat")))
        slots = {}
        for line in read(case_dir, "failed-slots").splitlines():
            md, what, slot = line.split()
            slots[(md, what)] = slot

        def result(command, nth=0):
            found = [(out, after) for c, out, after in steps if c == command]
            return found[nth] if len(found) > nth else ("", "")

        for number, old in ((16, True), (17, False), (18, True), (19, False)):
            md = "md%d" % number
            out, _ = result("md-control readd %d 0" % number)
            if not out.endswith("-> -1 EBUSY\n"):
                self.fail("control", "readd_disk of an active member of %s: %r, expected EBUSY" % (md, out))
            want = "-> 0 -\n" if old else "-> -1 EINVAL\n"
            readd = slots[(md, "readd")]
            out, after = result("md-control readd %d %s" % (number, readd), 1 if readd == "0" else 0)
            if not out.endswith(want):
                self.fail("control", "readd_disk of the failed member of %s: %r, expected %r" % (md, out, want))
            line = [l for l in after.splitlines() if l.startswith(md + " ")]
            if not line or "(F)" in line[0]:
                self.fail("control", "after readd_disk %s shows %r: the failed member must be back (0.90) or "
                          "gone (1.2)" % (md, line))
            out, _ = result("md-control probe %d %s" % (number, slots[(md, "probe")]))
            if not out.endswith(want):
                self.fail("control", "probe_disk of the failed member of %s: %r, expected %r" % (md, out, want))
        out, _ = result("md-control readd 98 0")
        if not out.endswith("-> -1 ENODEV\n"):
            self.fail("control", "readd_disk on an array node without array: %r, expected ENODEV" % out)
        out, _ = result("md-control readd 17 5")
        if not out.endswith("-> -1 ENXIO\n"):
            self.fail("control", "readd_disk of a device that is no member: %r, expected ENXIO" % out)

    def check_simfail(self, case_dir, readers):
        paths = {20: 2, 21: 3, 22: 4, 24: 2}
        for k in range(0, 5):
            arrays = readers.get("snap-pass%d" % k)
            if arrays is None:
                self.fail("simfail", "no report of pass %d" % k)
                continue
            for number, p in paths.items():
                want = 0 if number == 24 else min(k, p - 1)
                got = arrays.get(number, {}).get("failed")
                if got != want:
                    self.fail("simfail", "after pass %d md%d (%d paths) has %s failed, expected %d" %
                              (k, number, p, got, want))
            if arrays.get(23, {}).get("failed") != 0:
                self.fail("simfail", "the raid1 md23 was touched in pass %d" % k)
        for name, signal in (("", 15), ("-HUP", 1), ("-INT", 2), ("-QUIT", 3), ("-TERM", 15)):
            status = read(case_dir, "simfail%s.status" % name).split()
            err = read(case_dir, "simfail%s.err" % name)
            if status[1:] != ["0"] or err != "Catched signal %d\n" % signal:
                self.fail("simfail", "stopped by signal %d: exit %s, stderr %r" % (signal, status[1:], err))

    def replay_simfail(self, case_dir):
        """zelmo-simfail on the stand-in's copy of the machine it ran on in the
        guest: after each pass /proc/mdstat must be the kernel's."""
        root, error = self.machine(os.path.join(case_dir, "snap-pass0", "record.scn"))
        if root is None:
            self.differ("simfail/pass0", "create", "mdsim create: " + error)
            return
        program = os.path.join(self.args.build, "failure-simulator", "zelmo-simfail")
        privilege = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        started = time.monotonic()
        simfail = subprocess.Popen(privilege + [self.mdsim, "run", root, "--", program], stderr=subprocess.PIPE,
                                   text=True)
        try:
            for k in range(1, 5):
                time.sleep(max(0.0, started + 5 * k + 2.5 - time.monotonic()))
                where = "simfail/pass%d" % k
                self.steps += 1
                self.requests += 1
                kernel = read(os.path.join(case_dir, "snap-pass%d" % k), "mdstat")
                generated = self.sim_mdstat(root)
                if self.settled(generated) != self.settled(kernel):
                    self.differ(where, "mdstat-after", first_difference(kernel, generated))
                else:
                    self.agreeing += 1
        finally:
            simfail.send_signal(signal.SIGTERM)
            _, err = simfail.communicate(timeout=30)
        if simfail.returncode != 0 or err != "Catched signal 15\n":
            self.fail("simfail", "on the stand-in: exit %s, stderr %r" % (simfail.returncode, err))

    def run(self):
        results = self.args.results
        cases = sorted(d for d in os.listdir(results) if os.path.isdir(os.path.join(results, d)))
        log = read(results, "cases.log")
        if "case: done" not in log:
            self.fail("guest", "the cases did not all run:\n" + log[-2000:])
        for line in log.splitlines():
            if not line.startswith("case: "):
                self.fail("guest", line)
        for case in cases:
            case_dir = os.path.join(results, case)
            readers = {}
            for entry in sorted(os.listdir(case_dir)):
                if entry.startswith("snap-"):
                    readers[entry] = self.check_snapshot(case, os.path.join(case_dir, entry))
            steps = os.path.join(case_dir, "steps")
            for s in sorted(os.listdir(steps)):
                self.replay_step(case, os.path.join(steps, s))
            if case == "control":
                self.check_control(case_dir)
            if case == "simfail":
                self.check_simfail(case_dir, readers)
                self.replay_simfail(case_dir)
        known = {}
        for line in read_path(self.args.known).splitlines():
            words = line.split(None, 2)
            if len(words) >= 2 and not line.startswith("#"):
                known[(words[0], words[1].rstrip(":"))] = line
        status = 0
        for f in self.failures:
            print("conformance: FAIL " + f)
            status = 1
        for key in sorted(self.differences):
            listed = key in known
            print("conformance: %s %s %s: %s" % ("known" if listed else "NEW difference", key[0], key[1],
                                                  self.differences[key]))
            status = status if listed else 1
        for key in sorted(set(known) - set(self.differences)):
            print("conformance: listed but gone (remove it from known-differences): %s %s" % key)
        print("conformance: %d steps compared, %d agreeing" % (self.steps, self.agreeing))
        print("conformance: %d requests in those steps; %s" % (self.requests, "PASS" if status == 0 else "FAIL"))
        return status


def parse_report(text):
    """The printer's report as arrays: number -> {"failed": N, "disks": N}."""
    arrays = {}
    for line in text.splitlines():
        m = re.match(r"md(\d+): level=(\d+) disks=(\d+) failed=(\d+)$", line)
        if m:
            arrays[int(m.group(1))] = {"level": int(m.group(2)), "disks": int(m.group(3)), "failed": int(m.group(4))}
    return arrays


def read_path(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read(directory, name):
    return read_path(os.path.join(directory, name))


def first_difference(want, got):
    w, g = want.splitlines(), got.splitlines()
    for i in range(max(len(w), len(g))):
        a = w[i] if i < len(w) else "<none>"
        b = g[i] if i < len(g) else "<none>"
        if a != b:
            return "line %d: kernel %r, stand-in %r" % (i + 1, a, b)
    return "same lines, different bytes"


def diff_text(want, got):
    import difflib
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), "expected", "zelmo-parsemd"))


def main():
    p = argparse.ArgumentParser()
    for option in ("--results", "--build", "--host-tools", "--known", "--scratch"):
        p.add_argument(option, required=True)
    sys.exit(Suite(p.parse_args()).run())


if __name__ == "__main__":
    main()
