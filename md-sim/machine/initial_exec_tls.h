// SPDX-License-Identifier: GPL-2.0-or-later
// Thread-local state that the preload's wrappers and their signal handlers
// may touch. Initial-exec TLS: a preloaded library has static TLS, and the
// access is a plain load, with no allocation on a thread's first use (which a
// signal handler could otherwise meet). Calls nothing.
#pragma once

#define MDSIM_TLS thread_local __attribute__((tls_model("initial-exec")))
