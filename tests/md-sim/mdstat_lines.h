// SPDX-License-Identifier: GPL-2.0-or-later
// What the model's tests compare of a rendered status file: one array's lines.
#pragma once

#include <string>

#include "model/mdstat_text.h"
#include "model/state.h"

// The two lines /proc/mdstat shows for one array.
inline std::string array_lines(const mdsim::state& s, int number) {
    const std::string text = mdsim::render_mdstat(s);
    const std::string head = "md" + std::to_string(number) + " : ";
    size_t at = text.find("\n" + head);
    if (at == std::string::npos) return "(md" + std::to_string(number) + " not shown)";
    ++at;
    const size_t first = text.find('\n', at);
    const size_t second = text.find('\n', first + 1);
    return text.substr(at, second - at);
}
