// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/timeline.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "machine/layout.h"
#include "machine/initial_exec_tls.h"
#include "machine/root_files.h"

namespace mdsim {

namespace {

// The process's command name: the last part of the name it was started by
// (argv[0], as glibc keeps it), which names the program also where a loader
// runs it (under valgrind the kernel's comm is memcheck's). Where it has
// none, the kernel's comm, read once per process and thread (after a fork
// the pid differs and it is read again).
struct command_name {
    long pid = 0;
    char text[32] = {};
};
MDSIM_TLS command_name known_name;

const char* own_command_name() {
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0')
        return program_invocation_short_name;
    const long pid = syscall(SYS_getpid);
    if (known_name.pid == pid) return known_name.text;
    std::strcpy(known_name.text, "?");
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        long n;
        do n = syscall(SYS_read, fd, known_name.text, sizeof known_name.text - 1);
        while (n < 0 && errno == EINTR);
        syscall(SYS_close, fd);
        if (n > 0 && known_name.text[n - 1] == '\n') --n;
        if (n > 0) known_name.text[n] = '\0';
        else std::strcpy(known_name.text, "?");
    }
    known_name.pid = pid;
    return known_name.text;
}

}  // namespace

std::string answer_text(int error) { return error == 0 ? std::string("0") : errno_name(error); }

timeline_entry attribute_entry(std::string_view path, std::string_view text) {
    timeline_entry e;
    e.kind = entry_kind::attribute;
    e.what = path;
    e.argument = text;
    constexpr std::string_view block = "/block/md";
    if (const size_t at = path.find(block); at != std::string_view::npos) {
        std::string_view name = path.substr(at + block.size() - 2);
        name = name.substr(0, name.find('/'));
        if (!parse_array_name(name, e.array)) e.array = -1;
    }
    return e;
}

timeline_entry command_entry(std::string_view command, int array, const std::vector<std::string>& arguments) {
    timeline_entry e;
    e.kind = entry_kind::command;
    e.array = array;
    e.what = command;
    e.argument.clear();
    for (const std::string& word : arguments) e.argument += (e.argument.empty() ? "" : " ") + word;
    if (e.argument.empty()) e.argument = "-";
    return e;
}

void record_entry(const std::string& root, timeline_entry& e, pid_t pid) {
    const int saved_errno = errno;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    e.time = e.until = {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000)};
    e.pid = pid;
    e.process = own_command_name();
    std::string line = format_entry(e);
    line += '\n';
    append_below(root.c_str(), log_file, line, log_bound);
    errno = saved_errno;
}

void record_change(const std::string& root, timeline_entry& e, pid_t pid, const state& before, const state& after) {
    e.changes = changes_between(before, after);
    record_entry(root, e, pid);
}

}  // namespace mdsim
