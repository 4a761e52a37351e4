// SPDX-License-Identifier: GPL-2.0-or-later
// Writing the machine's timeline, ROOT/mdsim/log: one line for everything
// that changed the machine or asked its driver (model/timeline_text.h has
// the line), stamped with the wall clock, the process and its command
// name, appended under the driver's lock and kept below log_bound
// (layout.h). The preload writes here on every request: no more than the
// line is made, with no system call but the clock's and the append's.
// Calls the model, layout.h and root_files.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/state.h"
#include "model/timeline_text.h"

namespace mdsim {

// "0", or the errno's name.
std::string answer_text(int error);

// The entry of a write to the attribute at path (/sys/...) of the machine,
// its array the one the path lies in.
timeline_entry attribute_entry(std::string_view path, std::string_view text);

// The entry of an mdsim command that changes the machine (fail, inject,
// ...) of array (-1: none) with its arguments after ROOT, joined by blanks.
timeline_entry command_entry(std::string_view command, int array, const std::vector<std::string>& arguments);

// The entry stamped now, by pid (this process's command name), appended.
void record_entry(const std::string& root, timeline_entry& e, pid_t pid);
// The same, with the arrays that changed from before to after.
void record_change(const std::string& root, timeline_entry& e, pid_t pid, const state& before, const state& after);

}  // namespace mdsim
