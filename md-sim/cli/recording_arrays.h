// SPDX-License-Identifier: GPL-2.0-or-later
// The running arrays of a real machine as `mdsim record` reads them: its
// status file, completed from the md tree of sysfs. Calls model/ and
// recording_text.h.
#pragma once

#include <string>

#include "model/state.h"

namespace mdsim::recording {

// The personalities and the arrays of PREFIX/proc/mdstat into s, each
// completed from PREFIX/sys/block/mdN/md. False with the reason in error:
// "FILE: reason" when the file cannot be read, "FILE:LINE: message" when a
// line is not one the kernel writes.
bool read_running_arrays(const std::string& prefix, state& s, std::string& error);

}  // namespace mdsim::recording
