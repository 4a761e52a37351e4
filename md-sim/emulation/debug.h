// SPDX-License-Identifier: GPL-2.0-or-later
// MDSIM_DEBUG: one line on standard error for each redirected call. May call the system.
#pragma once

namespace mdsim::emulation {

bool debugging();
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "ok", or what errno says when the line is written at all.
const char* outcome(bool ok);

}  // namespace mdsim::emulation
