// SPDX-License-Identifier: GPL-2.0-or-later
// Recording a machine's real md state as a scenario, so that the machine can
// be reproduced on the simulated md driver (`mdsim record`). Calls model/ and
// the C library only: it reads what a real kernel shows, not a simulated
// machine's state (recording_arrays.h, recording_superblocks.h,
// recording_text.h).
#pragma once

#include <string>

namespace mdsim {

// Reads /proc/mdstat, the md tree of /sys/block and the block nodes of /dev
// and /var/run/zelmo below `prefix` ("" for the machine itself) and writes
// scenario text to `text`. 0 on success; -1 with `error` naming the file and
// what is wrong with it.
int record_machine(const std::string& prefix, std::string& text, std::string& error);

}  // namespace mdsim
