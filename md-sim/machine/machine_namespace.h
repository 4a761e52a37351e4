// SPDX-License-Identifier: GPL-2.0-or-later
// A private view of the system in which the machine's files are the system's own: /dev, /sys,
// /run, /etc/mdadm and the procfs files the machine renders are mounted over the host's, so the
// kernel resolves every path, by any route and for any program (whether the preload reached it
// or not), inside the machine. The calling process enters a mount namespace of its own, and a
// user namespace first when it lacks CAP_SYS_ADMIN (it is then the machine's superuser). The
// rest of the host stays where it was. Calls layout.h, root_files.h, sysfs_tree.h,
// mdstat_file.h, state_store.h, file_io.h, capabilities.h and the kernel.
#pragma once

#include <string>

namespace mdsim {

// Why the machine at root cannot have a namespace of its own whatever the system allows: a
// directory below one of the trees the machine's files replace. Empty when it can.
std::string namespace_obstacle(const std::string& root);

// Each mount point the namespace needs below root made where missing, in the host's view: what
// a program needs of the host's /dev (its devices, pts, shm, the fd links), the machine's sysfs
// and run directories and those of its /var/run that go below /run, the mdadm configuration where
// the host has one. mdsim create makes them, so that a user who may not write a machine can still
// run programs on it. Empty, or the refusal naming the file, with its errno in err.
std::string make_namespace_mount_points(const std::string& root, int& err);

// The result of enter_namespace.
struct namespace_entry {
    enum class outcome {
        entered,    // the process is in the machine's namespace
        not_made,   // the system refused the namespace; nothing changed (error says why)
        failed,     // made but not completed: the process must not go on (error says why)
    };
    outcome result = outcome::entered;
    std::string error;
};

// The files a namespace mounts made current (the rendered view, the status text) and the
// mount points it needs below root made; then the calling process, which must have one thread,
// moved into the namespace, its working directory kept by name.
namespace_entry enter_namespace(const std::string& root);

}  // namespace mdsim
