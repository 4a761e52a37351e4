// SPDX-License-Identifier: GPL-2.0-or-later
// The wrappers of the usual shapes, as wrappers.def lists them; the others
// are written out in descriptor_wrappers.cpp and path_wrappers.cpp.
#include "preload/shapes.h"

extern "C" {
#pragma GCC visibility push(default)

#define WRAP_OWN(name)
#include "preload/wrappers.def"
#undef WRAP_OWN

#pragma GCC visibility pop
}  // extern "C"
