// SPDX-License-Identifier: GPL-2.0-or-later
#include "testbed/program_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/layout.h"
#include "machine/machine_namespace.h"
#include "machine/program_checks.h"
#include "machine/root_files.h"
#include "testbed/machine_access.h"

namespace mdsim::testbed {
namespace {

using zelmo::mdsim::isolation;

// Appends WORD to the blank-separated list that starts at BEGIN and ends at END.
void append_word(const char* begin, char*& end, const char* word, size_t length) {
    if (length == 0) return;
    if (end != begin) *end++ = ' ';
    std::memcpy(end, word, length);
    end += length;
    *end = '\0';
}

int cannot_run(const char* command, int err) {
    std::fprintf(stderr, "mdsim: cannot run %s: %s\n", command, std::strerror(err));
    return err == ENOENT ? 127 : 126;
}

int refuse_to_run(const char* command, const char* why) {
    std::fprintf(stderr, "mdsim: cannot run %s: %s\n", command, why);
    return 126;
}

// LD_PRELOAD with the preload in it: the sanitizer runtime, when this is a
// sanitizer build, must be the first preload; ours follows; whatever the
// caller preloads comes after. False when there is no memory for it.
bool put_preload_first(const char* preload_library) {
    constexpr char sanitizer_runtime[] = MDSIM_SANITIZER_RUNTIME;
    constexpr char assignment[] = "LD_PRELOAD=";
    const char* old = std::getenv("LD_PRELOAD");
    if (old == nullptr) old = "";
    const size_t ours = std::strlen(preload_library);
    const size_t old_length = std::strlen(old);
    // The list is given to putenv, which keeps it: it must outlive this call.
    char* list = static_cast<char*>(std::malloc(sizeof assignment + sizeof sanitizer_runtime + ours + old_length + 2));
    if (list == nullptr) return false;
    std::memcpy(list, assignment, sizeof assignment);
    const char* begin = list + sizeof assignment - 1;
    char* end = list + sizeof assignment - 1;
    append_word(begin, end, sanitizer_runtime, sizeof sanitizer_runtime - 1);
    append_word(begin, end, preload_library, ours);
    for (const char* p = old; *p != '\0';) {
        const size_t length = std::strcspn(p, " :");
        const bool ours_again = length == ours && std::memcmp(p, preload_library, length) == 0;
        const bool runtime_again =
            length == sizeof sanitizer_runtime - 1 && std::memcmp(p, sanitizer_runtime, length) == 0;
        if (!ours_again && !runtime_again) append_word(begin, end, p, length);
        p += length;
        if (*p != '\0') ++p;
    }
    putenv(list);
    return true;
}

// The program's process put in the machine's namespace, as HOW asks: 0 once
// there (or on the preload alone where that is allowed; isolated then says
// which), or the exit status of the refusal.
int isolate(const char* root, const char* command, isolation how, bool& isolated) {
    isolated = false;
    if (how == isolation::preload_only) return 0;
    const mdsim::namespace_entry entry = mdsim::enter_namespace(root);
    switch (entry.result) {
    case mdsim::namespace_entry::outcome::entered:
        isolated = true;
        return 0;
    case mdsim::namespace_entry::outcome::failed:
        return refuse_to_run(command, ("the machine's namespace: " + entry.error).c_str());
    case mdsim::namespace_entry::outcome::not_made:
        break;
    }
    if (how == isolation::require_namespaces)
        return refuse_to_run(command, ("no namespace for the machine (" + entry.error + ")").c_str());
    std::fprintf(stderr,
                 "mdsim: no namespace for the machine (%s): running on the preload alone; a program it does not "
                 "reach, and a path it does not send to the machine, reach the host's /dev, /sys and /run\n",
                 entry.error.c_str());
    return 0;
}

}  // namespace

bool machine_to_run_in(const char* arg, char (&root)[PATH_MAX], std::string& problem) {
    if (const int err = resolve_directory(arg, root); err != 0) {
        problem = std::string(arg) + ": " + std::strerror(err);
        return false;
    }
    // A machine has its mdsim directory (mdsim create makes it, with the
    // driver's state, and the driver locks it); any other directory would let
    // the program see the real machine's status file.
    struct stat st;
    if (const std::string marker = mdsim::lock_dir(root);
        marker.size() >= PATH_MAX || stat(marker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = not_a_machine(arg);
        return false;
    }
    problem = mdsim::machine_damage(root);
    return problem.empty();
}

int exec_in_machine(const char* root, const char* preload, char* const* argv, isolation how) {
    char program[PATH_MAX];
    const char* why =
        search_program(std::getenv("PATH"), argv[0], program, sizeof program, true) ? out_of_reach(program) : nullptr;
    bool isolated = false;
    if (const int status = isolate(root, argv[0], how, isolated); status != 0) return status;
    // On the preload alone a program it cannot reach would run on the host.
    if (why != nullptr && !isolated) return refuse_to_run(argv[0], why);
    if (why != nullptr) std::fprintf(stderr, "mdsim: %s: %s: %s\n", argv[0], why, mdsim::runs_without_driver);
    // No memory for the list is reported as the exec would report it.
    if (!put_preload_first(preload)) return cannot_run(argv[0], ENOMEM);
    setenv(mdsim::root_variable, root, 1);
    execvp(argv[0], argv);
    return cannot_run(argv[0], errno);
}

}  // namespace mdsim::testbed
