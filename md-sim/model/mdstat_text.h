// SPDX-License-Identifier: GPL-2.0-or-later
// The text of /proc/mdstat that the simulated driver shows. Calls only the
// model's data (state.h).
#pragma once

#include <string>

#include "model/state.h"

namespace mdsim {

// The text of /proc/mdstat, in the kernel's layout.
std::string render_mdstat(const state& s);

}  // namespace mdsim
