// mdsim: makes, inspects and drives simulated md machines, and runs programs
// inside them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"
#include "node_record.h"
#include "routes.h"

namespace {

// Command-line front end that takes a subcommand from the first argument and hands it the rest.
// The run command puts the machine's directory and a preload list into the environment and then
// replaces this process with the given program, so it returns only when that fails. The mknod
// command turns a path of the machine into a real one and writes a node record there. Both resolve
// ROOT through machine_root first; misuse exits with 2, other failures with 1, and a failed exec
// with 126 or 127.
constexpr char usage_text[] =
    "usage: mdsim run ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n";

int usage(const std::string& problem) {
    std::fprintf(stderr, "mdsim: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mdsim: %s\n", message.c_str());
    return 1;
}

// The whole text must be a decimal number: "8x" stops short of the end, "-1" has a sign from_chars
// does not take for unsigned types, and both fail. The value may have been written even when the
// result is false.
bool parse_unsigned(const std::string& text, unsigned& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The machine's directory as an absolute path; empty when it is not a directory.
std::string machine_root(const std::string& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return {};
    return std::filesystem::canonical(root, ec).string();
}

// An entry equal to file is erased before the insert, so the file stands once in the list and at
// the front. An empty name leaves the list alone.
void prepend_preload(std::vector<std::string>& list, const std::string& file) {
    if (file.empty()) return;
    std::erase(list, file);
    list.insert(list.begin(), file);
}

int cmd_run(const std::vector<std::string>& args) {
    if (args.empty()) return usage("run: missing ROOT");
    size_t first = 1;
    if (first < args.size() && args[first] == "--") ++first;
    if (first >= args.size()) return usage("run: missing COMMAND");
    const std::string root = machine_root(args[0]);
    if (root.empty()) return fail(args[0] + ": not a directory");

    // The sanitizer runtime, when this is a sanitizer build, must be the
    // first preload; ours follows; whatever the caller preloads comes after.
    std::vector<std::string> preload;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr) {
        std::string item;
        // The terminating NUL is handled inside the loop like a separator, so the last item is
        // stored too. Empty items are dropped: "a.so::b.so" gives two.
        for (const char* p = old;; ++p) {
            if (*p == '\0' || *p == ' ' || *p == ':') {
                if (!item.empty()) preload.push_back(item);
                item.clear();
                if (*p == '\0') break;
            } else {
                item += *p;
            }
        }
    }
    // Each call inserts at the front, so the file that must come first is added last.
    prepend_preload(preload, MDSIM_PRELOAD_FILE);
    prepend_preload(preload, MDSIM_SANITIZER_RUNTIME);
    std::string joined;
    for (const auto& p : preload) joined += (joined.empty() ? "" : " ") + p;
    setenv("LD_PRELOAD", joined.c_str(), 1);
    setenv("MDSIM_ROOT", root.c_str(), 1);

    std::vector<char*> argv;
    for (size_t i = first; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Saved at once, because building and printing the message may change errno. The status
    // follows the shell: 127 for a command not found, 126 for one that could not be executed.
    const int err = errno;
    fail("cannot run " + args[first] + ": " + std::strerror(err));
    return err == ENOENT ? 127 : 126;
}

int cmd_mknod(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage("mknod: expected ROOT PATH MAJOR MINOR");
    mdsim::node_record node;
    if (!parse_unsigned(args[2], node.major)) return usage("mknod: bad MAJOR: " + args[2]);
    if (!parse_unsigned(args[3], node.minor)) return usage("mknod: bad MINOR: " + args[3]);
    const std::string root = machine_root(args[0]);
    if (root.empty()) return fail(args[0] + ": not a directory");
    const mdsim::route r = mdsim::route_path(root, args[1]);
    if (r.kind != mdsim::route_kind::redirect) return fail(args[1] + ": not a path of the simulated machine");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(r.real).parent_path(), ec);
    if (mdsim::make_node_record(r.real, node, 0660) != 0) return fail(args[1] + ": " + std::strerror(errno));
    // Exactly the mode asked for, whatever the umask.
    chmod(r.real.c_str(), 0660);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("missing command");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "run") return cmd_run(args);
    if (command == "mknod") return cmd_mknod(args);
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    return usage("unknown command: " + command);
}
