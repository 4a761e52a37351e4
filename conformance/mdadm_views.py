# SPDX-License-Identifier: GPL-2.0-or-later
"""mdadm's views of each snapshot's machine, on the kernel and on the
simulated md driver: the guest keeps each view (mdadm --detail, --detail
--export, --detail --test, --query of every array, --detail --scan and
--monitor --oneshot --scan of the machine) with its exit status, and the
command that made it; the replay runs the same command under `mdsim run` on
the recorded machine, under the guest's host name and with the guest's map of
mdadm. Only what a recording cannot carry over (masked()) is left out on both
sides; everything else must be the same."""
import os
import re
import shutil
import subprocess
import sys

from results import first_difference, read

# What a recording cannot carry over: the time at which the driver last
# wrote the members' superblocks (the simulated machine writes its own when it
# saves), and the checksum of a superblock, which covers it (--examine). The
# creation time, UUIDs, names and event counts are recorded and compared.
MASKED = re.compile(r"(?m)^( *Update Time : ).*$|^( *Checksum : )[0-9a-f]+( - correct)$")

# The guest's host name: its init sets none, so it is the kernel's "(none)"
# (init_uts_ns), which mdadm compares with the home host of an array's name
# ("local to host ..."); the replay runs in a UTS namespace of that name.
GUEST_HOST_NAME = "(none)"
SET_HOST_NAME = "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execvp(sys.argv[2], sys.argv[2:])"


def masked(text):
    return MASKED.sub(lambda m: (m.group(1) or m.group(2)) + "<masked>" + (m.group(3) or ""), text)


def as_guest(privilege):
    """The words before a command that runs it under the guest's host name."""
    return privilege + ["unshare", "--uts", sys.executable, "-c", SET_HOST_NAME, GUEST_HOST_NAME]


def environment():
    """The environment of mdadm in the replay: as on the guest, no udev to wait for."""
    return dict(os.environ, MDADM_NO_UDEV="1")


def run_view(mdsim, privilege, root, command):
    """The command on the machine at root, in a private namespace whose own
    /sys and /run are empty, its output and exit status as the guest keeps them."""
    script = 'mount -t tmpfs none /sys && mount -t tmpfs none /run && exec "$@"'
    argv = as_guest(privilege) + ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                  mdsim, "run", root, "--"] + command
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=environment())
    except subprocess.TimeoutExpired:
        return "timed out after 60 s\n"
    return r.stdout + r.stderr + "status %d\n" % r.returncode


def put_map(folder, root):
    """mdadm's map is no part of the driver's state: the one the guest kept
    in folder (its views', a step's), or none, as the machine's /run/mdadm/map."""
    if os.path.exists(os.path.join(folder, "map")):
        os.makedirs(os.path.join(root, "run", "mdadm"), exist_ok=True)
        shutil.copyfile(os.path.join(folder, "map"), os.path.join(root, "run", "mdadm", "map"))


def check(where, snap, root, mdsim, privilege, differ):
    """Each view of snapshot snap against the same command on root; differ(where, aspect, what).
    The number of views compared."""
    views = os.path.join(snap, "mdadm")
    if root is None or not os.path.isdir(views):
        return 0
    put_map(views, root)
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
