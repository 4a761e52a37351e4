// SPDX-License-Identifier: GPL-2.0-or-later
// A device as a user names it to mdsim: a name under /dev, MAJOR:MINOR, or
// a path of the machine. Calls device_files.h and routes.h.
#pragma once

#include <optional>
#include <string>

#include "model/state.h"

namespace mdsim {

// The device as the machine knows it (its number, and the name given or
// the one /dev gives it); nothing when the machine has no such block node.
std::optional<member> resolve_device_argument(const std::string& root, const std::string& who);

}  // namespace mdsim
