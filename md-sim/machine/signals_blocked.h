// SPDX-License-Identifier: GPL-2.0-or-later
// Every signal blocked around a few steps and the caller's mask restored
// after, so that no handler of this thread runs in between (one that may ask
// for the driver's lock, or allocate, itself). errno is left as it was.
// Calls only the system.
#pragma once

#include <signal.h>

namespace mdsim {

class signals_blocked {
public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace mdsim
