// SPDX-License-Identifier: GPL-2.0-or-later
// The scenario text: the syntax that describes a machine and stores the
// driver's state, read (scenario_read.cpp) and written (scenario_write.cpp).
// Calls only the model.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/state.h"

namespace mdsim {

// The directories every machine has, which no node of a scenario may be
// (pathnames.h's dev_dir and run_dir; md_abi_test holds them equal).
inline constexpr std::string_view machine_dev_dir = "/dev";
inline constexpr std::string_view machine_run_dir = "/var/run/zelmo";
// Longest scenario or state text read: far above any real machine's, and a
// bound for a file that never ends (/dev/zero, a pipe never closed) or one
// made huge (a sparse file of gigabytes).
inline constexpr size_t scenario_max_mib = 16;

// Says what is wrong with a path that a scenario names (a node or a
// directory): empty when the path is fine.
using path_check = std::function<std::string(const std::string& path)>;

// Parses scenario text; on failure returns nothing and sets error to
// "FILE:LINE: message". check, when given, judges each path of a node or a
// directory.
std::optional<scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error,
                                       const path_check& check = {});

// The state in scenario syntax, as kept in the machine's state file.
std::string format_state(const state& s);
// The lines of one running array and its members, as format_state writes them.
std::string format_array(const array& a);
// A whole scenario (directories, nodes and the driver's state) as text that
// parse_scenario reads back to the same scenario.
std::string format_scenario(const scenario& sc);

}  // namespace mdsim
