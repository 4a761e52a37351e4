// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/root.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "emulation/guard.h"
#include "machine/initial_exec_tls.h"
#include "machine/layout.h"

extern char** environ;

namespace mdsim::emulation {

namespace {

// Where MDSIM_ROOT was found in the environment the last time this thread
// looked. The entry's own pointer, the array and its length change whenever
// setenv, unsetenv or putenv change anything that matters, so comparing them
// is enough to trust the cached answer.
constexpr size_t name_length = sizeof root_variable - 1;

struct environment_cache {
    char** env = nullptr;  // nullptr: nothing cached
    size_t count = 0;      // entries of env
    size_t index = 0;      // of the entry, when found
    const char* entry = nullptr;
};
MDSIM_TLS environment_cache cache;


bool cache_holds(char** env) {
    const environment_cache& c = cache;
    if (env == nullptr || env != c.env || env[c.count] != nullptr || (c.count > 0 && env[c.count - 1] == nullptr))
        return false;
    return c.entry == nullptr || env[c.index] == c.entry;
}

void refill_cache(char** env) {
    environment_cache& c = cache;
    // A handler that runs while this is half done finds no cache and looks
    // for itself.
    c.env = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (env == nullptr) return;
    c.entry = nullptr;
    size_t n = 0;
    for (; env[n] != nullptr; ++n)
        if (c.entry == nullptr && std::strncmp(env[n], root_variable, name_length) == 0 && env[n][name_length] == '=') {
            c.entry = env[n];
            c.index = n;
        }
    c.count = n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.env = env;
}

}  // namespace

const char* machine_root() {
    char** env = environ;
    if (!cache_holds(env)) refill_cache(env);
    const char* entry = cache.entry;
    if (cache.env == nullptr || entry == nullptr) return nullptr;
    const char* value = entry + name_length + 1;
    return *value != '\0' ? value : nullptr;
}

namespace {

std::atomic<bool> namespaced{false};

}  // namespace

bool in_machine_namespace() { return namespaced.load(std::memory_order_relaxed); }

void note_machine_namespace() {
    const char* root = machine_root();
    char machine_dev[4096];
    if (root == nullptr || !path_below_into(root, machine_dev_tree, machine_dev, sizeof machine_dev)) return;
    struct stat dev, own;
    namespaced.store(syscall(SYS_newfstatat, AT_FDCWD, "/dev", &dev, 0) == 0 &&
                     syscall(SYS_newfstatat, AT_FDCWD, machine_dev, &own, 0) == 0 && dev.st_dev == own.st_dev &&
                     dev.st_ino == own.st_ino);
}

}  // namespace mdsim::emulation
