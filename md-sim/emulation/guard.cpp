// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/guard.h"

namespace mdsim::emulation {

namespace {

MDSIM_TLS int depth = 0;

}  // namespace

bool inside() { return depth > 0; }

// The signals are blocked first (the member) and restored last: the mark
// never shows while a handler can run.
guard::guard() { ++depth; }

guard::~guard() { --depth; }

}  // namespace mdsim::emulation
