// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim log (the machine's timeline, as text or JSON, filtered, followed)
// and mdsim plot (a picture of the arrays' members over time, drawn by the
// plotter script from the log's JSON). Each takes the arguments after its
// name and returns the exit status. Calls command_line.h, log_reading.h,
// machine/ and model/.
#pragma once

#include <string>
#include <vector>

namespace mdsim::cli {

int cmd_log(const std::vector<std::string>& args);
int cmd_plot(const std::vector<std::string>& args);

}  // namespace mdsim::cli
