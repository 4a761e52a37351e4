// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/exec_checks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "emulation/guard.h"
#include "emulation/root.h"
#include "machine/layout.h"
#include "machine/program_checks.h"

extern char** environ;

namespace mdsim::emulation {

namespace {

// Kept at load: an exec may come from a signal handler, which may not ask
// the dynamic linker.
char library_file[4096];
bool started_inside = false;

// One line on standard error, written whole with raw system calls.
void say(const char* file, const char* what) {
    char line[1024];
    size_t n = 0;
    // In the machine's namespace a program out of the preload's reach still
    // sees the machine's files.
    const bool namespaced = in_machine_namespace();
    for (const char* part : {"mdsim-preload: ", file, what, namespaced ? ": " : " and runs outside the machine",
                             namespaced ? runs_without_driver : "", "\n"})
        for (const char* p = part; *p != '\0' && n < sizeof line; ++p) line[n++] = *p;
    const long ignored = syscall(SYS_write, 2, line, n);
    (void)ignored;
}

// The value of the variable name in env (its entry "name=value").
const char* variable(char* const* env, const char* name) {
    const size_t length = std::strlen(name);
    for (char* const* e = env; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
    return nullptr;
}

}  // namespace

void prepare_exec_checks() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&prepare_exec_checks), &info) != 0 && info.dli_fname != nullptr &&
        std::strlen(info.dli_fname) < sizeof library_file)
        std::memcpy(library_file, info.dli_fname, std::strlen(info.dli_fname) + 1);
    started_inside = machine_root() != nullptr;
}

void before_exec(const char* name, bool searched, int fd, char* const* env) {
    if (inside() || name == nullptr || (!started_inside && machine_root() == nullptr)) return;
    const int saved = errno;
    const char* root = variable(env, root_variable);
    const char* preload = variable(env, "LD_PRELOAD");
    if (root == nullptr || *root == '\0') {
        say(name, " starts without MDSIM_ROOT");
    } else if (library_file[0] != '\0' && (preload == nullptr || std::strstr(preload, library_file) == nullptr)) {
        say(name, " starts without the preload in LD_PRELOAD");
    } else {
        char found[4096];
        const char* file = !searched ? name
                           : search_program(variable(environ, "PATH"), name, found, sizeof found, false) ? found
                                                                                                           : nullptr;
        struct stat st;
        const long rc = fd >= 0          ? syscall(SYS_fstat, fd, &st)
                        : file != nullptr ? syscall(SYS_newfstatat, AT_FDCWD, file, &st, 0)
                                          : -1;
        if (rc == 0 && foreign_set_id(st))
            say(name, " is set-user-ID or set-group-ID");
        // valgrind's launcher starts its tool, a static program that loads
        // the program itself with LD_PRELOAD as given.
        else if (rc == 0 && file != nullptr && fd < 0 && out_of_reach(file) != nullptr &&
                 variable(env, "VALGRIND_LAUNCHER") == nullptr)
            say(name, " is statically linked");
    }
    errno = saved;
}

}  // namespace mdsim::emulation
