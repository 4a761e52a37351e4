// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's sysfs, /proc/partitions and /proc/diskstats as plain files
// below its directory (ROOT/sys, ROOT/proc/partitions, ROOT/proc/diskstats),
// made from the driver's state when a program reaches them, so that the
// kernel serves every way of reading them; and the attribute writes. Calls
// the model (sysfs_text.h), layout.h, file_io.h and state_store.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "machine/machine_lock.h"

namespace mdsim {

// Makes the files match the state when the state changed since they were
// last made. The caller waited for the driver's lock (wait: what acquire
// gave), but the files are made whether or not it holds it: each is replaced
// whole, and the stamp, written last, says for which state they are. Also
// makes ROOT/run, where mdadm keeps its run directory. False when they cannot
// be written.
bool refresh_view(const std::string& root, machine_lock& lock, int wait);
// Whether the files are older than the state: the test of refresh_view
// without the lock. One stat when this process saw the state unchanged.
bool view_stale(const std::string& root);

// Whether a real path below root is one of the rendered files or directories.
bool in_view(std::string_view root, std::string_view real);

// A client's write of text to the attribute at the machine's path (symbolic
// links resolved, /sys/devices/virtual/block/mdN/md/...), applied to the
// state under the lock with the driver's rules: 0, or the errno the md
// driver answers.
int write_view_attribute(const std::string& root, const std::string& path, std::string_view text);

}  // namespace mdsim
