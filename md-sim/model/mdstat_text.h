// SPDX-License-Identifier: GPL-2.0-or-later
// The text of /proc/mdstat that the simulated driver shows.
#pragma once

#include <string>

#include "model/records.h"

namespace mdsim {

// The text of /proc/mdstat, in the kernel's layout.
std::string render_mdstat(const state& s);

}  // namespace mdsim
