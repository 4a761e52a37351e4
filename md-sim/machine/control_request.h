// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver's control requests on a machine's array nodes, and the reads
// of nodes under injected faults: the model's rules (driver_rules.h) applied
// to the machine's state under its lock, with the caller's memory copied as
// the driver copies it (user_memory.h) and each request logged. Calls the
// model and the machine's machine_lock.h, state_store.h, superblock_io.h, file_io.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "machine/machine_lock.h"
#include "model/driver_rules.h"

namespace mdsim {

// A control request on an array node, answered as the md driver would.
// For the requests that pass a record (copies_of) data is the caller's
// address of it, copied in and out as the driver does (EFAULT where it cannot
// be); for the others value is the argument by value.
answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid);
// The same under a lock the caller waited for outside any guard (acquire's
// result in wait: EINTR answers the request with EINTR, as the md driver's
// interrupted mddev_lock does).
answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid, machine_lock& lock, int wait);
// Whether the md driver may answer this request with EINTR: the requests it
// serves under mddev_lock, which a signal interrupts. The others (and any
// request refused before the lock, as from a process without CAP_SYS_ADMIN)
// wait on.
bool interruptible_request(unsigned long request, bool privileged);

// Waits for the lock as the md driver waits for mddev_lock on this request:
// through interruptions but where interruptible_request lets one answer it
// (then EINTR). acquire's result.
int acquire_for_request(machine_lock& lock, const char* root, unsigned long request, bool privileged);

// What a read of a node with this device number gives.
read_outcome read_fault_at(const std::string& root, unsigned major, unsigned minor);
// read_fault_at under a lock the caller holds (or could not have).
read_outcome read_fault_at(const std::string& root, unsigned major, unsigned minor, machine_lock& lock);

}  // namespace mdsim
