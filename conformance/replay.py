# SPDX-License-Identifier: GPL-2.0-or-later
"""The replay on the simulated md driver: every recorded machine is created with `mdsim
create` and must show the kernel's /proc/mdstat; every request step runs
under `mdsim run` on the machine recorded just before it and must give the
kernel's output and /proc/mdstat after it; zelmo-simfail runs on the
the simulated md driver's copy of the machine it ran on in the guest."""
import os
import re
import shutil
import signal
import subprocess
import time

import mdadm_views
from mdadm_views import masked
from results import RACED, first_difference, handler_blocks, read, read_path


class Replay:
    def __init__(self, build, host_tools, scratch, findings):
        self.mdsim = os.path.join(build, "md-sim", "mdsim")
        self.mdadm = shutil.which("mdadm") or "/usr/sbin/mdadm"
        self.simfail = os.path.join(build, "failure-simulator", "zelmo-simfail")
        self.host_tools = host_tools
        self.scratch = scratch
        self.findings = findings
        self.machines = 0
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        # The guest's programs ran as root; the simulated md driver asks for CAP_SYS_ADMIN
        # as the kernel does, which a user namespace gives an ordinary user.
        self.privilege = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]

    def machine(self, scenario):
        self.machines += 1
        root = os.path.join(self.scratch, "m%d" % self.machines)
        r = subprocess.run([self.mdsim, "create", root, scenario], capture_output=True, text=True)
        return root if r.returncode == 0 else None, r.stderr.strip()

    def sim_mdstat(self, root):
        return subprocess.run([self.mdsim, "mdstat", root], capture_output=True, text=True).stdout

    def check_snapshot(self, where, snap):
        """The recorded snapshot, created, against the kernel's /proc/mdstat,
        what clients read of its sysfs, mdadm --examine of every member and
        mdadm's views of it (mdadm_views.py)."""
        scenario = os.path.join(snap, "record.scn")
        root = self.check_record(where, scenario, (read(snap, "mdstat"), read(snap, "mdstat.after-record")),
                                 read(snap, "record.err"), aspect="record")
        if root is not None and os.path.exists(os.path.join(snap, "sysfs")):
            self.check_sysfs(where, root, read(snap, "sysfs"))
        if root is not None:
            self.check_examine(where, "examine", root, snap, members_of(read_path(scenario)))
        self.findings.views += mdadm_views.check(where, snap, root, self.mdsim, self.privilege, self.findings.differ)

    def check_sysfs(self, where, root, kernel):
        """guest/sysfs.sh run on the machine gives the kernel's lines, but
        for the I/O counters of /proc/diskstats, which are not simulated,
        and the disks' sequence numbers."""
        script = ". \"$1\" && sysfs_capture"
        sysfs_sh = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest", "sysfs.sh")
        r = subprocess.run([self.mdsim, "run", root, "--", "sh", "-c", script, "sh", sysfs_sh],
                           capture_output=True, text=True, timeout=60)
        if without_counters(r.stdout) != without_counters(kernel):
            self.findings.differ(where, "sysfs", first_difference(without_counters(kernel), without_counters(r.stdout)))

    def check_examine(self, where, aspect, root, kernel_dir, arrays):
        """mdadm --examine of each member under mdsim run against the
        kernel's (kernel_dir/examine.NAME), but for what a recording cannot
        carry over (mdadm_views.masked()). A recording carries the
        superblock the driver writes now; a member whose own is older (a
        faulty member, a multipath path the driver no longer writes to) is
        left out."""
        for members in arrays:
            kernel = {name: read(kernel_dir, "examine." + name) for name in members}
            counts = {name: events_of(text) for name, text in kernel.items() if text and events_of(text) is not None}
            current = max(counts.values(), default=None)
            for name in members:
                if not kernel[name] or counts.get(name) != current:
                    continue
                r = subprocess.run(mdadm_views.as_guest(self.privilege) +
                                   [self.mdsim, "run", root, "--", self.mdadm, "--examine", "/dev/" + name],
                                   capture_output=True, text=True, timeout=60)
                if masked(r.stdout + r.stderr) != masked(kernel[name]):
                    self.findings.differ(where, aspect, name + ": " + first_difference(
                        masked(kernel[name]), masked(r.stdout + r.stderr)))
                    return

    def check_record(self, where, scenario, mdstat, record_err, aspect="mdstat"):
        if record_err:
            self.findings.fail(where, "mdsim record: " + record_err.strip())
            return None
        root, error = self.machine(scenario)
        if root is None:
            self.findings.differ(where, "create", "mdsim create: " + error)
            return None
        # The state may change while it is recorded (a resync runs): the
        # reads just before and just after the record both count.
        generated = self.sim_mdstat(root)
        if settled(generated) not in [settled(m) for m in mdstat]:
            self.findings.differ(where, aspect, first_difference(mdstat[-1], generated))
        return root

    def held(self, step):
        """The recorded machine before a step, with every recovery held: the
        guest keeps a recovery running for seconds (speed limits against the
        disks' sizes), longer than the wait before the state after a step
        is read, so one that a step starts is still under way then."""
        lines = []
        for line in read(step, "before.scn").splitlines():
            if line.startswith("array ") and " recovery=held" not in line:
                line += " recovery=held"
            lines.append(line + "\n")
        path = os.path.join(self.scratch, "step%d.scn" % self.findings.steps)
        with open(path, "w") as f:
            f.write("".join(lines))
        return path

    def replay_step(self, where, step):
        findings = self.findings
        command = read(step, "command").split()
        output = read(step, "output")
        findings.steps += 1
        findings.requests += max(1, output.count("\n"))
        before = len(findings.differences)
        root = self.check_record(where, self.held(step),
                                 (read(step, "before-record.mdstat"), read(step, "before.mdstat")),
                                 read(step, "record.err"))
        if root is not None:
            former_superblocks(root, read(step, "before.scn"), os.path.join(step, "before"))
            mdadm_views.put_map(step, root)
            # mdadm is the host's own; the other tools are built for it.
            tool = "/usr/sbin/mdadm" if command[0] == "mdadm" else os.path.join(self.host_tools, command[0])
            r = subprocess.run(mdadm_views.as_guest(self.privilege) + [self.mdsim, "run", root, "--", tool] + command[1:],
                               capture_output=True, text=True, timeout=60, env=mdadm_views.environment())
            if r.stdout + r.stderr != output:
                findings.differ(where, "output", first_difference(output, r.stdout + r.stderr))
            generated = self.sim_mdstat(root)
            if settled(generated) != settled(read(step, "after.mdstat")):
                findings.differ(where, "mdstat-after", first_difference(read(step, "after.mdstat"), generated))
            self.check_examine(where, "examine-after", root, os.path.join(step, "after"),
                               members_of(read(step, "before.scn")))
        if len(findings.differences) == before:
            findings.agreeing += 1

    def replay_simfail(self, case, case_dir, passes):
        """zelmo-simfail on the simulated md driver's copy of the machine of pass 0:
        /proc/mdstat at the time of each later pass's snapshot must be the
        kernel's. passes: [(pass, snapshot directory, ms after start)]."""
        findings = self.findings
        first = [snap for k, snap, _ in passes if k == 0]
        if not first:
            findings.fail(case, "the manifest names no snapshot of pass 0 for zelmo-simfail to start on")
            return
        root, error = self.machine(os.path.join(case_dir, first[0], "record.scn"))
        if root is None:
            findings.differ("%s/pass0" % case, "create", "mdsim create: " + error)
            return
        self.run_simfail(case, root, [("%s/pass%d" % (case, k), os.path.join(case_dir, snap), at)
                                      for k, snap, at in sorted(p for p in passes if p[0] > 0)])

    def run_simfail(self, case, root, passes, stop_ms=None, shown=lambda text: text):
        """zelmo-simfail on the machine at root; /proc/mdstat at each pass's
        time must be the kernel's (what shown keeps of both). passes: [(step
        id, snapshot directory, ms after start)]; stopped after the last
        pass, or stop_ms after start."""
        findings = self.findings
        started = time.monotonic()
        simfail = subprocess.Popen(self.privilege + [self.mdsim, "run", root, "--", self.simfail],
                                   stderr=subprocess.PIPE, text=True)
        try:
            for where, snap, at in passes:
                time.sleep(max(0.0, started + at / 1000 - time.monotonic()))
                findings.steps += 1
                findings.requests += 1
                kernel = shown(read(snap, "mdstat"))
                generated = shown(self.sim_mdstat(root))
                if settled(generated) != settled(kernel):
                    findings.differ(where, "mdstat-after", first_difference(kernel, generated))
                else:
                    findings.agreeing += 1
            if stop_ms is not None:
                time.sleep(max(0.0, started + stop_ms / 1000 - time.monotonic()))
        finally:
            simfail.send_signal(signal.SIGTERM)
            _, err = simfail.communicate(timeout=30)
        if simfail.returncode != 0 or err != "Catched signal 15\n":
            findings.fail(case, "on the simulated md driver: exit %s, stderr %r" % (simfail.returncode, err))

    def replay_loop(self, case, case_dir, run, handler, start, passes, stop_ms):
        """A run of the path-recovery loop on the simulated md driver's copy of
        the machine of snapshot start: mdadm --monitor with the same handler,
        then zelmo-simfail; /proc/mdstat at each pass's time must be the
        kernel's, and the handler must hear the same events of each array and
        say the same of them (the arrays' events interleave as the timing
        lets them, so each array's are compared in their order).
        passes: [(pass, snapshot directory, ms after start)]."""
        findings = self.findings
        root, error = self.machine(os.path.join(case_dir, start, "record.scn"))
        if root is None:
            findings.differ("%s/%s" % (case, start), "create", "mdsim create: " + error)
            return
        kernel = read(case_dir, run + ".handler")
        want = handler_blocks(kernel)
        # Where the kernel lost the race of the control library's re-add,
        # the array is compared up to it: its blocks before that re-add,
        # and no status lines of it.
        raced = {md: [i for i, b in enumerate(bs) if b.endswith(RACED)][0]
                 for md, bs in want.items() if any(b.endswith(RACED) for b in bs)}
        output = os.path.join(self.scratch, "%s-%s.handler" % (case, run))
        program = os.path.abspath(os.path.join(self.host_tools, handler))
        # The handler runs mdadm as the guest's PATH finds it.
        env = dict(mdadm_views.environment(), PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
        with open(output, "w") as out:
            monitor = subprocess.Popen(self.privilege + [self.mdsim, "run", root, "--", self.mdadm, "--monitor",
                                                         "--scan", "--delay=1", "--config=/dev/null",
                                                         "--program=" + program],
                                       stdout=out, stderr=subprocess.STDOUT, env=env)
        try:
            arrays = kernel.count("NewArray ")
            for _ in range(300):
                if read_path(output).count("NewArray ") >= arrays:
                    break
                time.sleep(0.1)
            self.run_simfail(case, root, [("%s/%s-pass%d" % (case, run, k), os.path.join(case_dir, snap), at)
                                          for k, snap, at in sorted(passes)], stop_ms,
                            lambda text: without_arrays(text, [md[len("/dev/"):] for md in raced]))
            # The monitor's last round before it stops, as on the guest.
            time.sleep(2)
        finally:
            monitor.send_signal(signal.SIGTERM)
            monitor.wait(timeout=30)
        findings.steps += 1
        where = "%s/%s" % (case, run)
        got = handler_blocks(read_path(output))
        for md in sorted(set(want) | set(got)):
            upto = raced.get(md)
            a, b = "\n".join(want.get(md, [])[:upto]) + "\n", "\n".join(got.get(md, [])[:upto]) + "\n"
            if a != b:
                findings.differ(where, "handler", "%s: %s" % (md, first_difference(a, b)))
                break
        else:
            findings.agreeing += 1
            blocks = [b for bs in want.values() for b in bs]
            findings.agree(where, "the handler %s heard the kernel's events of %d arrays (%s) and re-added as on it "
                           "(%d re-adds, %d refused)" %
                           (handler, len(want), ", ".join("%s %d" % (e, sum(b.startswith(e + " ") for b in blocks))
                                                          for e in sorted(set(b.split()[0] for b in blocks))),
                            sum(b.startswith("Fail ") and "-> -1" not in b for b in blocks),
                            sum(b.startswith("Fail ") and "-> -1" in b for b in blocks)))
        for md, upto in sorted(raced.items()):
            findings.agree(where, "%s up to its event %d, whose re-add met the kernel's EEXIST (a race of its "
                           "timing that the simulated md driver never loses); its status lines left out" % (md, upto + 1))
        healed = [p for p in passes if ("%s/%s-pass%d" % (case, run, p[0]), "mdstat-after") not in findings.differences]
        if len(healed) == len(passes):
            findings.agree(where, "/proc/mdstat after each of its %d passes is the kernel's (the arrays as the "
                           "re-adds left them)" % len(passes))


def without_arrays(mdstat, names):
    """The status file without the lines of these arrays (their line up to
    the empty line that ends them)."""
    for name in names:
        mdstat = re.sub(r"(?ms)^%s : .*?\n\s*\n" % re.escape(name), "", mdstat)
    return mdstat


def former_superblocks(root, scenario, kernel_dir):
    """Gives each device of the machine that is no member the superblock
    the guest found on it before the step (kernel_dir/sb.NAME: a removed
    member's, one another array left), which a recording does not carry:
    mdadm --add and --re-add read it, and so does the driver."""
    members = {name for names in members_of(scenario) for name in names}
    for line in scenario.splitlines():
        words = line.split()
        if len(words) != 4 or words[0] != "node" or not words[1].startswith("/dev/"):
            continue
        name = words[1][len("/dev/"):]
        raw = os.path.join(kernel_dir, "sb." + name)
        if name in members or not os.path.exists(raw):
            continue
        version = re.search(r"(?m)^ *Version : (\S+)$", read(kernel_dir, "examine." + name))
        device = os.path.join(root, "mdsim", "devices", "b%s:%s" % (words[2], words[3]))
        if version is None or not os.path.exists(device):
            continue
        size = os.path.getsize(device)
        # md_p.h:MD_NEW_SIZE_SECTORS for 0.90; 4 KiB in for 1.2.
        offset = (((size // 512) & ~127) - 128) * 512 if version.group(1) == "0.90.00" else 4096
        with open(raw, "rb") as f:
            data = f.read()
        if offset < 0 or offset + len(data) > size:
            continue
        with open(device, "r+b") as f:
            f.seek(offset)
            f.write(data)


def without_counters(sysfs):
    """The capture with the diskstats lines cut to device number and name,
    and without the disks' sequence numbers (which count the disks made
    since boot)."""
    sysfs = re.sub(r"(?m)^(diskstats: *\d+ +\d+ \S+)( \d+)+$", r"\1", sysfs)
    return re.sub(r"DISKSEQ=\d+", "DISKSEQ=N", sysfs)


def members_of(scenario):
    """The names of the members of each of a scenario's arrays. A stopped
    array's are left out: a recording holds of it only the devices no array
    holds now, whose superblocks also name the others (the slots of
    members that went on into another array, or were never found), which
    its superblocks made again cannot."""
    arrays = []
    inside = False
    for line in scenario.splitlines():
        if line.startswith("array "):
            inside = " stopped" not in line.split(" uuid=")[0]
            if inside:
                arrays.append([])
        elif line.startswith("member ") and inside:
            arrays[-1].append(line.split()[1])
    return arrays


def events_of(examine):
    """The event count mdadm --examine gives; None without one."""
    m = re.search(r"(?m)^ *Events : (\d+)$", examine)
    return int(m.group(1)) if m else None


def settled(mdstat):
    """The status file without the figures of a progress line, which move
    on with time while a scenario holds one fixed text."""
    return re.sub(r"(?m)^ {6}\[[=>.]*\]  (\w+) =.*$", r"      [progress]  \1", mdstat)
