#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# The machine's timeline as mdsim log shows it: a failure and mdadm's re-add
# on a multipath machine in text and JSON, the filters, the collapsed runs of
# reading requests, --follow across the size bound's cut, and mdsim plot's
# picture. Requests are sent by python's own ioctl inside the machine.
#   timeline_test.py MDSIM CASE
# Exit status 0 passed, 1 failed, 77 skipped (with the reason on "SKIPPED:").
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MDSIM, CASE = sys.argv[1], sys.argv[2]
MDADM = "/usr/sbin/mdadm"
PYTHON = "/usr/bin/python3"  # Debian's, where python3-matplotlib is
# The md driver's requests (include/uapi/linux/raid/md_u.h).
GET_ARRAY_INFO, GET_DISK_INFO, SET_DISK_FAULTY = 0x80480911, 0x80140912, 0x929
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
SCENARIO = """node /dev/sda1 8 1
node /dev/sdb1 8 17
node /dev/sdc1 8 33
node /dev/sdd1 8 49
node /dev/md0 9 0
node /dev/md1 9 1
array md0 multipath metadata=1.2 blocks=15360
member sda1
member sdb1
array md1 raid1 metadata=1.2 blocks=15360
member sdc1
member sdd1
"""
# Quiet sanitizer runtimes: the programs run leave memory to their exit.
ENV = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def equal(got, want, what):
    check(got == want, "%s:\n  got  %r\n  want %r" % (what, got, want))


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


def mdsim(*args, status=0):
    r = subprocess.run([MDSIM, *args], capture_output=True, text=True, env=ENV)
    equal(r.returncode, status, "mdsim %s: exit status (%s)" % (" ".join(args), r.stderr.strip()))
    return r


def in_machine(root, code):
    """python3 running CODE inside the machine; its pid."""
    p = subprocess.run([MDSIM, "run", root, "--", PYTHON, "-c", "import fcntl, os, struct\n" + code],
                       capture_output=True, text=True, env=ENV)
    equal(p.returncode, 0, "python3 in the machine: " + p.stderr)
    return p


def disk_info(numbers, node="/dev/md0"):
    return ("fd = os.open(%r, os.O_RDONLY)\nfor n in %r:\n"
            "    fcntl.ioctl(fd, %d, bytearray(struct.pack('5i', n, 0, 0, 0, 0)))\n") % (node, numbers, GET_DISK_INFO)


def without_stamp(lines):
    """The lines without their time and pid, which differ from run to run."""
    out = []
    for line in lines:
        m = re.match(TIME + r" (\d+) (.*)$", line)
        check(m is not None, "a line of the timeline: " + line)
        out.append(m.group(2) if m else line)
    return out


def log(root, *options):
    return mdsim("log", root, *options).stdout.splitlines()


def made_machine(work):
    root = os.path.join(work, "m")
    scenario = os.path.join(work, "m.scn")
    with open(scenario, "w") as f:
        f.write(SCENARIO)
    mdsim("create", root, scenario)
    return root, scenario


# mdsim fail, then mdadm --re-add in the machine: the timeline shows the
# command, mdadm's requests and its write of the member's state, with the
# array before and after each change, as text and as JSON.
def case_failure_and_readd(work):
    if not os.access(MDADM, os.X_OK):
        skip(MDADM + " is not installed (tools/install-deps)")
    closed = ["/usr/bin/unshare", "-rm", "sh", "-c",
              "mount -t tmpfs none /sys && mount -t tmpfs none /run || exit 99\nexec \"$@\"", "sh"]
    if subprocess.run(closed + ["true"], capture_output=True).returncode != 0:
        skip("no private user and mount namespace here for mdadm (unshare -rm)")
    root, scenario = made_machine(work)
    mdsim("fail", root, "md0", "sda1")
    r = subprocess.run(closed + [MDSIM, "run", root, "--", MDADM, "/dev/md0", "--re-add", "/dev/sda1"],
                       capture_output=True, text=True, env=ENV)
    equal((r.returncode, r.stderr), (0, "mdadm: re-add /dev/sda1 to md0 succeed\n"), "mdadm --re-add")
    text = log(root)
    equal(without_stamp(text), [
        "mdsim command - create %s 0 | md0 none->[UU] sda1:removed->active sdb1:removed->active ; "
        "md1 none->[UU] sdc1:removed->active sdd1:removed->active" % scenario,
        "mdsim command md0 fail \"md0 sda1\" 0 | md0 [UU]->[_U] sda1:active->faulty",
        "mdadm request md0 GET_ARRAY_INFO \u00d72 - 0",
        "mdadm attribute md0 /sys/devices/virtual/block/md0/md/dev-sda1/state re-add 0 | "
        "md0 [_U]->[UU] sda1:faulty->active",
    ], "the timeline of a failure and a re-add")
    entries = [json.loads(line) for line in log(root, "--json")]
    equal(len(entries), 4, "one JSON object for each entry")
    for text_line, e in zip(text, entries):
        equal(sorted(e), sorted(["time", "seconds", "pid", "process", "kind", "array", "what", "argument", "answer",
                                 "count", "until", "changes"]), "the fields of an entry")
        check(text_line.startswith("%s %d " % (e["time"], e["pid"])), "the same time and pid: " + text_line)
        check(e["time"] <= e["until"], "a run's last time is after its first")
    equal(abs(entries[1]["seconds"] - entries[0]["seconds"]) < 60, True, "seconds since the epoch")
    create, fail, info, readd = entries
    equal((create["process"], create["kind"], create["array"], create["what"], create["answer"]),
          ("mdsim", "command", None, "create", "0"), "the create entry")
    equal(fail["changes"], [{"array": "md0", "before": "[UU]", "after": "[_U]",
                             "members": [{"name": "sda1", "before": "active", "after": "faulty"}]}],
          "the failure's change")
    equal((info["process"], info["what"], info["count"], info["answer"], info["changes"]),
          ("mdadm", "GET_ARRAY_INFO", 2, "0", []), "mdadm's reading requests, collapsed")
    equal((readd["process"], readd["kind"], readd["array"], readd["argument"], readd["answer"], readd["pid"]),
          ("mdadm", "attribute", "md0", "re-add", "0", info["pid"]), "mdadm's write of the member's state")
    equal(readd["changes"], [{"array": "md0", "before": "[_U]", "after": "[UU]",
                              "members": [{"name": "sda1", "before": "faulty", "after": "active"}]}],
          "the re-add's change")


def busy_machine(work):
    """A machine with entries of every kind: its root and its log's lines."""
    root, _ = made_machine(work)
    in_machine(root, disk_info([0, 1, 2, 3, 4]) +
               "fcntl.ioctl(os.open('/dev/md1', os.O_RDONLY), %d, bytearray(72))\n" % GET_ARRAY_INFO)
    in_machine(root, disk_info([0, 1]))
    mdsim("fail", root, "md0", "sda1")
    mdsim("inject", root, "request", "SET_DISK_FAULTY", "EBUSY")
    in_machine(root, "try:\n    fcntl.ioctl(os.open('/dev/md1', os.O_RDONLY), %d, 2081)\n"
                     "except OSError:\n    pass\n" % SET_DISK_FAULTY)
    in_machine(root, "with open('/sys/block/md1/md/dev-sdd1/state', 'w') as f:\n    f.write('faulty\\n')\n")
    mdsim("restore", root, "md0", "sda1")
    return root


# Runs of one process's reading requests on one array are one entry, each
# with --all; filters by array, device, kind and time.
def case_collapsing_and_filters(work):
    root = busy_machine(work)
    every = without_stamp(log(root))
    equal(every[1:], [
        "python3 request md0 GET_DISK_INFO \u00d75 number=0..4 0",
        "python3 request md1 GET_ARRAY_INFO - 0",
        "python3 request md0 GET_DISK_INFO \u00d72 number=0..1 0",
        "mdsim command md0 fail \"md0 sda1\" 0 | md0 [UU]->[_U] sda1:active->faulty",
        "mdsim command - inject \"request SET_DISK_FAULTY EBUSY\" 0",
        "python3 fault md1 SET_DISK_FAULTY 2081 EBUSY",
        "python3 attribute md1 /sys/devices/virtual/block/md1/md/dev-sdd1/state \"faulty\\n\" 0 | md1 [UU]->[U_] sdd1:active->faulty",
        "mdsim command md0 restore \"md0 sda1\" 0 | md0 [_U]->[UU] sda1:faulty->active",
    ], "the timeline, reading requests collapsed")
    all_lines = without_stamp(log(root, "--all"))
    equal(all_lines[1:3], ["python3 request md0 GET_DISK_INFO number=0 0", "python3 request md0 GET_DISK_INFO number=1 0"],
          "--all: each request")
    equal(len(all_lines), len(every) + 4 + 1, "--all: every request of the runs")
    with open(os.path.join(root, "mdsim/log")) as f:
        equal(log(root, "--all"), f.read().splitlines(), "--all prints the file as it is")
    equal([json.loads(line)["count"] for line in log(root, "--json")][1:4], [5, 1, 2], "JSON: the runs' counts")
    times = [json.loads(line)["time"] for line in log(root, "--json", "--all")]
    created = every[0]
    cases = [
        (["--kind", "command"], [created, every[4], every[5], every[8]]),
        (["--kind=fault", "--kind", "attribute"], [every[6], every[7]]),
        (["--array", "md1"], [created, every[2], every[6], every[7]]),
        (["--array=1", "--kind", "request"], [every[2]]),
        (["--device", "sda1"], [created, every[4], every[8]]),
        (["--device", "/dev/sdc1"], [created, every[6]]),
        (["--device", "sdd1", "--kind", "attribute"], [every[7]]),
        (["--since", times[-1]], [every[8]]),
        (["--until", times[0]], [created]),
        (["--since", times[1], "--until", times[3], "--all"], all_lines[1:4]),
        (["--since", "@0", "--until", "2999-01-01"], every),
        (["--since", "2999-01-01T00:00"], []),
    ]
    for options, want in cases:
        equal(without_stamp(log(root, *options)), want, "mdsim log " + " ".join(options))


# --follow prints each new entry as it comes, and goes on where it was when
# the size bound cuts the log to its newest half.
def case_follow(work):
    root, _ = made_machine(work)
    log_file = os.path.join(root, "mdsim/log")
    follower = subprocess.Popen([MDSIM, "log", root, "--follow", "--kind", "command"], stdout=subprocess.PIPE,
                                text=True, env=ENV)
    try:
        def next_line(what):
            # The wait is bounded only to catch a hang.
            ready, _, _ = select.select([follower.stdout], [], [], 30)
            check(ready, "--follow printed nothing for 30 s, waiting for " + what)
            return follower.stdout.readline() if ready else ""

        check(" create " in next_line("the create entry"), "--follow: the log so far")
        mdsim("fail", root, "md0", "sda1")
        check(next_line("the failure").endswith("fail \"md0 sda1\" 0 | md0 [UU]->[_U] sda1:active->faulty\n"),
              "--follow: a new entry")
        filler = "2026-01-01T00:00:00.000000Z 1 mdadm request md0 GET_DISK_INFO number=%07d 0\n"

        def fill(megabytes):
            with open(log_file, "a") as f:
                f.write("".join(filler % i for i in range(megabytes * (1 << 20) // len(filler % 0))))

        fill(12)
        mdsim("restore", root, "md0", "sda1")
        restored = next_line("the restore")
        check(" restore " in restored, "--follow: past 12 MiB")
        fill(5)
        mdsim("fail", root, "md0", "sda1")  # past 16 MiB: cut to the newest 8 MiB
        check(os.path.getsize(log_file) <= 8 << 20, "the log was cut")
        check(" fail " in next_line("the failure that cut the log"), "--follow: the entry that cut the log")
        mdsim("remove", root, "md0", "sda1")
        check(" remove " in next_line("an entry after the cut"),
              "--follow: after the cut, nothing it had printed again")
    finally:
        follower.kill()
        follower.wait()


# mdsim plot: an SVG with a row for each member of each array; and what it
# says where matplotlib is missing.
def case_plot(work):
    root = busy_machine(work)
    fake = os.path.join(work, "no-matplotlib")
    os.makedirs(os.path.join(fake, "matplotlib"))
    with open(os.path.join(fake, "matplotlib/__init__.py"), "w") as f:
        f.write("raise ImportError('none here')\n")
    r = subprocess.run([MDSIM, "plot", root, os.path.join(work, "x.svg")], capture_output=True, text=True,
                       env=dict(ENV, PYTHONPATH=fake))
    equal((r.returncode, r.stdout, r.stderr),
          (1, "", "mdsim: plot: python3-matplotlib is missing: it draws the picture "
                  "(apt install python3-matplotlib)\n"), "mdsim plot without matplotlib")
    if subprocess.run([PYTHON, "-c", "import matplotlib"], capture_output=True).returncode != 0:
        skip("python3-matplotlib is not installed (tools/install-deps): no picture drawn")
    picture = os.path.join(work, "members.svg")
    r = mdsim("plot", root, picture)
    equal((r.stdout, r.stderr), ("", ""), "mdsim plot's output")
    rows = {e.get("id") for e in ET.parse(picture).iter() if e.get("id", "").startswith("member ")}
    equal(rows, {"member md0 sda1", "member md0 sdb1", "member md1 sdc1", "member md1 sdd1"},
          "a row for each member")


work = tempfile.mkdtemp()
try:
    {"failure_and_readd": case_failure_and_readd, "collapsing_and_filters": case_collapsing_and_filters,
     "follow": case_follow, "plot": case_plot}[CASE](work)
finally:
    shutil.rmtree(work)
sys.exit(1 if failures else 0)
