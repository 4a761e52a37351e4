// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "cli/preload_file.h"
#include "machine/layout.h"
#include "machine/machine_namespace.h"
#include "machine/program_checks.h"
#include "machine/root_files.h"

namespace mdsim::cli {
namespace {

// Appends WORD to the blank-separated list that starts at BEGIN and ends at END.
void append_word(const char* begin, char*& end, const char* word, size_t length) {
    if (length == 0) return;
    if (end != begin) *end++ = ' ';
    std::memcpy(end, word, length);
    end += length;
    *end = '\0';
}

int cannot_run(const char* command, int err) {
    failure(std::string("cannot run ") + command + ": " + std::strerror(err));
    return err == ENOENT ? 127 : 126;
}

int refuse_to_run(const char* command, const char* why) {
    failure(std::string("cannot run ") + command + ": " + why);
    return 126;
}

// ARG's directory into root; 0, or the exit status of why it is no machine.
int machine_to_run_in(const char* arg, char (&root)[PATH_MAX]) {
    if (const int err = resolve_directory(arg, root); err != 0)
        return failure(std::string(arg) + ": " + std::strerror(err));
    // A machine has its mdsim directory (mdsim create makes it, with the
    // driver's state, and the driver locks it); any other directory would let
    // the program see the real machine's status file.
    struct stat st;
    if (const std::string marker = mdsim::lock_dir(root);
        marker.size() >= PATH_MAX || stat(marker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failure(not_a_machine(arg));
    if (const std::string damage = mdsim::machine_damage(root); !damage.empty()) return failure(damage);
    return 0;
}

// The preload to load into the program, in library; 0, or the exit status of
// why there is none that would load.
int preload_to_load(char (&library)[PATH_MAX]) {
    if (!find_preload(library)) return failure("preload library missing: " MDSIM_PRELOAD_FROM_BINDIR " beside mdsim");
    if (std::string problem; !loadable_preload(library, problem)) return failure(problem);
    return 0;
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

// How the program is kept on the machine.
enum class isolation : uint8_t {
    namespaces,          // the machine's namespace, or the preload alone where none can be made
    require_namespaces,  // the machine's namespace or nothing
    preload_only,        // the preload alone, as asked
};

// Whether the environment asks test suites' runs to refuse the preload alone.
bool namespaces_required() {
    const char* value = std::getenv(namespaces_required_variable);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The program's process put in the machine's namespace, as isolation asks: 0
// once there (or on the preload alone where that is allowed; isolated then
// says which), or the exit status of the refusal.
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

int cmd_run(int argc, char** argv) {
    isolation how = namespaces_required() ? isolation::require_namespaces : isolation::namespaces;
    for (; argc > 0 && std::strncmp(argv[0], "--", 2) == 0 && argv[0][2] != '\0'; --argc, ++argv) {
        if (std::strcmp(argv[0], "--require-namespaces") == 0)
            how = isolation::require_namespaces;
        else if (std::strcmp(argv[0], "--preload-only") == 0)
            how = isolation::preload_only;
        else
            return usage_error(std::string("run: unknown option ") + argv[0]);
    }
    if (argc < 1) return usage_error("run: missing ROOT");
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) return usage_error("run: missing COMMAND");
    char root[PATH_MAX];
    if (const int status = machine_to_run_in(argv[0], root); status != 0) return status;
    char preload_library[PATH_MAX];
    if (const int status = preload_to_load(preload_library); status != 0) return status;
    char program[PATH_MAX];
    const char* why = search_program(std::getenv("PATH"), argv[first], program, sizeof program, true)
                          ? out_of_reach(program)
                          : nullptr;
    bool isolated = false;
    if (const int status = isolate(root, argv[first], how, isolated); status != 0) return status;
    // On the preload alone a program it cannot reach would run on the host.
    if (why != nullptr && !isolated) return refuse_to_run(argv[first], why);
    if (why != nullptr) std::fprintf(stderr, "mdsim: %s: %s: %s\n", argv[first], why, mdsim::runs_without_driver);
    // No memory for the list is reported as the exec would report it.
    if (!put_preload_first(preload_library)) return cannot_run(argv[first], ENOMEM);
    setenv(mdsim::root_variable, root, 1);

    execvp(argv[first], argv + first);
    return cannot_run(argv[first], errno);
}

}  // namespace mdsim::cli
