// SPDX-License-Identifier: GPL-2.0-or-later
#include "preload/libc.h"

#include <dlfcn.h>

#include <cstdlib>

#include "emulation/exec_checks.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/status_file.h"

namespace mdsim::preload {

#define WRAP_NAME(name) void* next_slot_##name = nullptr;
#include "preload/wrap_names.h"
#undef WRAP_NAME

// A name this libc lacks is reported only when a program calls it.
void* resolve(void** slot, const char* name) {
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p != nullptr) return p;
    p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        dprintf(2, "mdsim-preload: %s not found after the preload\n", name);
        abort();
    }
    __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    return p;
}

namespace {

__attribute__((constructor)) void resolve_all() {
#define WRAP_NAME(name) __atomic_store_n(&next_slot_##name, dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE);
#include "preload/wrap_names.h"
#undef WRAP_NAME
    emulation::note_machine_namespace();
    emulation::prepare_exec_checks();
    // A status file or node inherited across exec is one from the start.
    emulation::recognise_inherited();
    emulation::adopt_inherited();
}

}  // namespace

}  // namespace mdsim::preload
