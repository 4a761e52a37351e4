# SPDX-License-Identifier: GPL-2.0-or-later
"""mdadm's views of each snapshot's machine, on the kernel and on the
simulated md driver: the guest keeps each view (mdadm --detail, --detail
--export, --detail --test, --query of every array, --detail --scan and
--monitor --oneshot --scan of the machine) with its exit status, and the
command that made it; the replay runs the same command under `mdsim run` on
the recorded machine. What a recording cannot carry over yet (the member
superblocks' creation and update times, UUIDs, names and event counts) is
left out on both sides; everything else must be the same."""
import os
import re
import subprocess

from results import first_difference, read

# What lives in the members' superblocks: the lines of --detail and
# --detail --export that give it (MD_DEVNAME is the array's name as mdadm's
# map gives it, which mdadm rebuilds from the superblocks where the guest's
# create wrote it) and the fields of --detail --scan, left out on both sides
# (with the blank lines their absence doubles).
MASKED_LINES = re.compile(r"(?m)^(?:[ \t]*(?:Creation Time|Update Time|UUID|Events|Name) : .*|"
                          r"MD_(?:UUID|NAME|DEVNAME|EVENTS|DEVICE_\w+_UUID)=.*)\n")
MASKED_FIELDS = re.compile(r" (?:name|UUID)=\S+")


def masked(text):
    text = MASKED_FIELDS.sub("", MASKED_LINES.sub("", text))
    return re.sub(r"\n\n\n+", "\n\n", text)


def environment():
    """The environment of mdadm in the replay: as on the guest, no udev to wait for."""
    return dict(os.environ, MDADM_NO_UDEV="1")


def run_view(mdsim, privilege, root, command):
    """The command on the machine at root, in a private namespace whose own
    /sys and /run are empty, its output and exit status as the guest keeps them."""
    script = 'mount -t tmpfs none /sys && mount -t tmpfs none /run && exec "$@"'
    argv = privilege + ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                        mdsim, "run", root, "--"] + command
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=environment())
    except subprocess.TimeoutExpired:
        return "timed out after 60 s\n"
    return r.stdout + r.stderr + "status %d\n" % r.returncode


def check(where, snap, root, mdsim, privilege, differ):
    """Each view of snapshot snap against the same command on root; differ(where, aspect, what).
    The number of views compared."""
    views = os.path.join(snap, "mdadm")
    if root is None or not os.path.isdir(views):
        return 0
    count = 0
    for line in read(views, "commands").splitlines():
        name, _, command = line.partition(" ")
        words = command.split()
        words[0] = "/usr/sbin/mdadm" if words[0] == "mdadm" else words[0]
        kernel = masked(read(views, name))
        simulated = masked(run_view(mdsim, privilege, root, words))
        count += 1
        if kernel != simulated:
            differ(where, "mdadm-" + name, first_difference(kernel, simulated))
    return count
