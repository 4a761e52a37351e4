// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/run.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/command_line.h"
#include "machine/layout.h"
#include "testbed/preload_file.h"
#include "testbed/program_start.h"

namespace mdsim::cli {
namespace {

using zelmo::mdsim::isolation;

// Whether the environment asks test suites' runs to refuse the preload alone.
bool namespaces_required() {
    // Unset, empty and exactly "0" mean no; anything else, even "00" or "no", means yes.
    const char* value = std::getenv(namespaces_required_variable);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

// Settles how strictly to isolate, then finds ROOT and the preload, and hands over to
// exec_in_machine. The environment only sets the starting value, so an option overrides it, and
// the last of several options wins.
int cmd_run(int argc, char** argv) {
    isolation how = namespaces_required() ? isolation::require_namespaces : isolation::namespaces;
    // A bare "--" or a single-dash word ends the options and is taken as ROOT.
    for (; argc > 0 && std::strncmp(argv[0], "--", 2) == 0 && argv[0][2] != '\0'; --argc, ++argv) {
        if (std::strcmp(argv[0], "--require-namespaces") == 0)
            how = isolation::require_namespaces;
        else if (std::strcmp(argv[0], "--preload-only") == 0)
            how = isolation::preload_only;
        else
            return usage_error(std::string("run: unknown option ") + argv[0]);
    }
    if (argc < 1) return usage_error("run: missing ROOT");
    // argv[0] is ROOT by now. With "/m -- ls", first moves from 1 to 2 and the command starts at
    // "ls".
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) return usage_error("run: missing COMMAND");
    char root[PATH_MAX];
    std::string problem;
    if (!mdsim::testbed::machine_to_run_in(argv[0], root, problem)) return failure(problem);
    char preload[PATH_MAX];
    if (!mdsim::testbed::preload_to_load(preload, problem)) return failure(problem);
    return mdsim::testbed::exec_in_machine(root, preload, argv + first, how);
}

}  // namespace mdsim::cli
