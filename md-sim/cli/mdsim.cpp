// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim: makes, inspects and drives simulated md machines, and runs programs
// inside them.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "model/model.h"
#include "machine/device_files.h"
#include "cli/record.h"
#include "machine/routes.h"

namespace {

constexpr char usage_text[] =
    "usage: mdsim create ROOT SCENARIO\n"
    "       mdsim run ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mdstat ROOT\n"
    "       mdsim state ROOT\n"
    "       mdsim log ROOT\n"
    "       mdsim fail ROOT mdN MEMBER\n"
    "       mdsim restore ROOT mdN MEMBER\n"
    "       mdsim remove ROOT mdN MEMBER\n"
    "       mdsim finish ROOT mdN\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n"
    "       mdsim inject ROOT request NAME ERRNO [once|always]\n"
    "       mdsim inject ROOT read DEVICE empty|eintr COUNT\n"
    "       mdsim inject ROOT mdstat unreadable\n"
    "       mdsim inject ROOT clear\n"
    "       mdsim record\n";

int usage(const std::string& problem) {
    std::fprintf(stderr, "mdsim: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mdsim: %s\n", message.c_str());
    return 1;
}

// ROOT resolved into REAL; 0, or the errno of why it is no directory. Plain
// libc, for the run path below.
int resolve_root(const char* root, char (&real)[PATH_MAX]) {
    struct stat st;
    if (stat(root, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return realpath(root, real) == nullptr ? errno : 0;
}

// The machine's directory as an absolute path; empty, with the reason in
// problem, when ROOT is no directory.
std::string machine_root(const std::string& root, std::string& problem) {
    char real[PATH_MAX];
    const int err = resolve_root(root.c_str(), real);
    if (err == 0) return real;
    problem = root + ": " + std::strerror(err);
    return {};
}

// A directory that mdsim create did not make; run and mknod take any directory.
std::string not_a_machine(const std::string& root) {
    return root + ": not a simulated machine (make one with mdsim create)";
}

// The run path below starts a program on every test and benchmark run, so it
// stays on plain libc before the exec: fixed buffers, one allocation.

// BASE_DIR + "/" + RELATIVE with "." and ".." taken out lexically, into OUT.
// BASE_DIR is /proc/self/exe's directory, which the kernel gives resolved.
bool join_lexically(const char* base_dir, const char* relative, char* out, size_t size) {
    size_t length = std::strlen(base_dir);
    if (length >= size) return false;
    std::memcpy(out, base_dir, length);
    while (length > 1 && out[length - 1] == '/') --length;
    for (const char* p = relative; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        if (end == nullptr) end = p + std::strlen(p);
        const size_t part = static_cast<size_t>(end - p);
        if (part == 2 && p[0] == '.' && p[1] == '.') {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 1) --length;
        } else if (part != 0 && !(part == 1 && p[0] == '.')) {
            const bool at_root = length == 1 && out[0] == '/';
            if (length + !at_root + part >= size) return false;
            if (!at_root) out[length++] = '/';
            std::memcpy(out + length, p, part);
            length += part;
        }
        p = *end == '\0' ? end : end + 1;
    }
    out[length] = '\0';
    return true;
}

// The preload beside this executable: where it is installed, else in the build
// tree. False when neither exists: the command would run on the real machine.
bool find_preload(char (&file)[PATH_MAX]) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    if (char* slash = std::strrchr(exe, '/'); slash != nullptr) *(slash == exe ? slash + 1 : slash) = '\0';
    struct stat st;
    for (const char* relative : {MDSIM_PRELOAD_FROM_BINDIR, MDSIM_PRELOAD_IN_BUILD})
        if (join_lexically(exe, relative, file, sizeof file) && stat(file, &st) == 0) return true;
    return false;
}

// Appends WORD to the blank-separated list that starts at BEGIN and ends at END.
void append_word(const char* begin, char*& end, const char* word, size_t length) {
    if (length == 0) return;
    if (end != begin) *end++ = ' ';
    std::memcpy(end, word, length);
    end += length;
    *end = '\0';
}

int cannot_run(const char* command, int err) {
    fail(std::string("cannot run ") + command + ": " + std::strerror(err));
    return err == ENOENT ? 127 : 126;
}

int refuse_to_run(const char* command, const char* why) {
    fail(std::string("cannot run ") + command + ": " + why);
    return 126;
}

// The machine type the dynamic linker of this build loads.
#if defined(__x86_64__)
constexpr uint16_t native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t native_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t native_machine = EM_386;
#else
constexpr uint16_t native_machine = EM_NONE;  // not checked
#endif

// Reads the start of FILE: its ELF header and, when they lie in the first
// page (as linkers put them), its program headers. The file's status in st.
// 0, or the errno of why it cannot be read.
int read_head(const char* file, char (&head)[4096], ssize_t& length, struct stat& st) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0) {
        length = pread(fd, head, sizeof head, 0);
        if (length < 0) err = errno;
    }
    close(fd);
    return err;
}

bool native_elf(const char* head, ssize_t length, ElfW(Ehdr)& eh) {
    if (length < static_cast<ssize_t>(sizeof eh)) return false;
    std::memcpy(&eh, head, sizeof eh);
    return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           (native_machine == EM_NONE || eh.e_machine == native_machine);
}

// The preload must be a shared object that ld.so can map, or ld.so skips it
// with a warning and the program runs on the real machine. The header and
// the file's length tell a damaged or truncated copy without loading it.
bool loadable_preload(const char* file, std::string& problem) {
    char head[4096];
    ssize_t length = 0;
    struct stat st;
    if (const int err = read_head(file, head, length, st); err != 0) {
        problem = std::string(file) + ": cannot be loaded: " + std::strerror(err);
        return false;
    }
    ElfW(Ehdr) eh;
    const auto end_of = [](uint64_t offset, uint64_t count, uint64_t size) { return offset + count * size; };
    if (!native_elf(head, length, eh) || eh.e_type != ET_DYN ||
        end_of(eh.e_phoff, eh.e_phnum, eh.e_phentsize) > static_cast<uint64_t>(st.st_size) ||
        end_of(eh.e_shoff, eh.e_shnum, eh.e_shentsize) > static_cast<uint64_t>(st.st_size)) {
        problem = std::string(file) + ": cannot be loaded: not a whole shared library for this machine";
        return false;
    }
    // A library has dynamic linking data and, unlike a position-independent
    // program (also ET_DYN, which ld.so will not preload), no interpreter.
    bool dynamic = false;
    bool interpreter = false;
    for (size_t i = 0; i < eh.e_phnum && eh.e_phentsize == sizeof(ElfW(Phdr)); ++i) {
        const uint64_t at = eh.e_phoff + i * sizeof(ElfW(Phdr));
        if (at + sizeof(ElfW(Phdr)) > static_cast<uint64_t>(length)) break;
        ElfW(Phdr) ph;
        std::memcpy(&ph, head + at, sizeof ph);
        dynamic = dynamic || ph.p_type == PT_DYNAMIC;
        interpreter = interpreter || ph.p_type == PT_INTERP;
    }
    if (!dynamic || interpreter) {
        problem = std::string(file) + ": cannot be loaded: not a whole shared library for this machine";
        return false;
    }
    return true;
}

// The file execvp would run for COMMAND, or false when none is found (the
// exec then says why).
bool find_program(const char* command, char (&file)[PATH_MAX]) {
    struct stat st;
    if (std::strchr(command, '/') != nullptr) {
        if (std::strlen(command) >= sizeof file) return false;
        std::strcpy(file, command);
        return true;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    for (const char* p = path;; ++p) {
        const char* end = std::strchr(p, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        const int n = length == 0 ? std::snprintf(file, sizeof file, "%s", command)
                                  : std::snprintf(file, sizeof file, "%.*s/%s", static_cast<int>(length), p, command);
        if (n > 0 && static_cast<size_t>(n) < sizeof file && stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
            access(file, X_OK) == 0)
            return true;
        if (end == nullptr) return false;
        p = end;
    }
}

// Why the program would run outside the machine, or nullptr: ld.so honours
// LD_PRELOAD only in a dynamically linked program that is not set-user-ID or
// set-group-ID to someone else. A script's interpreter is not looked at.
const char* out_of_reach(const char* file) {
    char head[4096];
    ssize_t length = 0;
    struct stat st;
    if (read_head(file, head, length, st) != 0) return nullptr;  // the exec says why
    if (((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) || ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid()))
        return "set-user-ID or set-group-ID, and the dynamic linker would not load the preload into it";
    ElfW(Ehdr) eh;
    if (!native_elf(head, length, eh) || eh.e_phentsize != sizeof(ElfW(Phdr))) return nullptr;
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return nullptr;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        const uint64_t at = eh.e_phoff + i * sizeof(ElfW(Phdr));
        if (at + sizeof(ElfW(Phdr)) > static_cast<uint64_t>(length)) return nullptr;  // beyond the first page: not judged
        ElfW(Phdr) ph;
        std::memcpy(&ph, head + at, sizeof ph);
        if (ph.p_type == PT_INTERP) return nullptr;
    }
    return "statically linked, and the preload cannot reach it";
}

int cmd_run(int argc, char** argv) {
    if (argc < 1) return usage("run: missing ROOT");
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) return usage("run: missing COMMAND");
    char root[PATH_MAX];
    if (const int err = resolve_root(argv[0], root); err != 0)
        return fail(std::string(argv[0]) + ": " + std::strerror(err));
    // A machine has its mdsim directory (mdsim create makes it, with the
    // driver's state); any other directory would let the program see the
    // real machine's status file.
    char marker[PATH_MAX];
    struct stat st;
    if (std::snprintf(marker, sizeof marker, "%s/mdsim", root) >= static_cast<int>(sizeof marker) ||
        stat(marker, &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(not_a_machine(argv[0]));
    char preload_library[PATH_MAX];
    if (!find_preload(preload_library))
        return fail("preload library missing: " MDSIM_PRELOAD_FROM_BINDIR " beside mdsim");
    if (std::string problem; !loadable_preload(preload_library, problem)) return fail(problem);
    char program[PATH_MAX];
    if (find_program(argv[first], program))
        if (const char* why = out_of_reach(program)) return refuse_to_run(argv[first], why);

    // The sanitizer runtime, when this is a sanitizer build, must be the
    // first preload; ours follows; whatever the caller preloads comes after.
    constexpr char sanitizer_runtime[] = MDSIM_SANITIZER_RUNTIME;
    const char* old = std::getenv("LD_PRELOAD");
    if (old == nullptr) old = "";
    const size_t ours = std::strlen(preload_library);
    const size_t old_length = std::strlen(old);
    // The list is given to putenv, which keeps it: it must outlive this call.
    // No memory for it is reported as the exec would report it.
    char* list = static_cast<char*>(std::malloc(sizeof "LD_PRELOAD=" + sizeof sanitizer_runtime + ours + old_length + 2));
    if (list == nullptr) return cannot_run(argv[first], ENOMEM);
    std::memcpy(list, "LD_PRELOAD=", sizeof "LD_PRELOAD=");
    const char* begin = list + sizeof "LD_PRELOAD=" - 1;
    char* end = list + sizeof "LD_PRELOAD=" - 1;
    append_word(begin, end, sanitizer_runtime, sizeof sanitizer_runtime - 1);
    append_word(begin, end, preload_library, ours);
    for (const char* p = old; *p != '\0';) {
        const size_t length = std::strcspn(p, " :");
        const bool ours_again = length == ours && std::memcmp(p, preload_library, length) == 0;
        const bool runtime_again = length == sizeof sanitizer_runtime - 1 && std::memcmp(p, sanitizer_runtime, length) == 0;
        if (!ours_again && !runtime_again) append_word(begin, end, p, length);
        p += length;
        if (*p != '\0') ++p;
    }
    putenv(list);
    setenv("MDSIM_ROOT", root, 1);

    execvp(argv[first], argv + first);
    return cannot_run(argv[first], errno);
}

int cmd_mknod(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage("mknod: expected ROOT PATH MAJOR MINOR");
    mdsim::device_id node;
    if (!mdsim::parse_decimal(args[2], node.major) || node.major > mdsim::max_major)
        return usage("mknod: bad MAJOR: " + args[2]);
    if (!mdsim::parse_decimal(args[3], node.minor) || node.minor > mdsim::max_minor)
        return usage("mknod: bad MINOR: " + args[3]);
    std::string problem;
    const std::string root = machine_root(args[0], problem);
    if (root.empty()) return fail(problem);
    if (args[1].find('\n') != std::string::npos)
        return usage("mknod: PATH has a line break, which no scenario line can hold");
    const mdsim::route r = mdsim::route_path(root, args[1]);
    if (r.kind != mdsim::route_kind::redirect) return fail(args[1] + ": not a path of the simulated machine");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(r.real).parent_path(), ec);
    // A machine built piece by piece has no directory for its devices yet.
    std::filesystem::create_directories(root + std::string(mdsim::devices_dir), ec);
    // Exactly the mode asked for, whatever the umask.
    if (mdsim::make_node(root.c_str(), r.real.c_str() + root.size(), r.real.c_str(), node, 0660, true) != 0)
        return fail(args[1] + ": " + std::strerror(errno));
    return 0;
}

// Longest scenario read: far above any real machine's, and a bound for a
// file that never ends (/dev/zero, a pipe that is never closed).
constexpr size_t scenario_max_mib = 16;

// The whole of FILE, which may be a pipe; false with the reason in problem.
bool read_scenario_file(const std::string& file, std::string& text, std::string& problem) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = file + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) problem = file + ": " + std::strerror(errno);
        else if (text.size() + static_cast<size_t>(n) > scenario_max_mib << 20)
            problem = file + ": longer than " + std::to_string(scenario_max_mib) + " MiB, too long for a scenario";
        if (n <= 0 || !problem.empty()) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return problem.empty();
}

int cmd_create(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("create: expected ROOT SCENARIO");
    std::string text;
    std::string error;
    if (!read_scenario_file(args[1], text, error)) return fail(error);
    const auto sc = mdsim::parse_scenario(text, args[1], error, mdsim::machine_path_problem);
    if (!sc) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (mdsim::create_machine(args[0], *sc, error) != 0) return fail(error);
    return 0;
}

// A machine that has the driver's state; a damaged state file is named.
std::string state_root(const std::string& arg, std::string& problem, std::optional<mdsim::state>* loaded = nullptr) {
    const std::string root = machine_root(arg, problem);
    if (root.empty()) return {};
    std::string error;
    auto s = mdsim::load_state(root, error);
    if (!s) {
        problem = !error.empty() ? error : not_a_machine(arg);
        return {};
    }
    if (loaded != nullptr) *loaded = std::move(s);
    return root;
}

int cmd_mdstat(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("mdstat: expected ROOT");
    std::string problem;
    const std::string root = machine_root(args[0], problem);
    if (root.empty()) return fail(problem);
    std::string damage;
    mdsim::load_state(root, damage);
    if (!damage.empty()) return fail(damage);
    const mdsim::mdstat_view view = mdsim::view_mdstat(root);
    // Neither a driver's state nor a raw status file: nothing of a machine.
    if (view.error == ENOENT) return fail(not_a_machine(args[0]));
    if (view.error != 0) return fail(args[0] + ": /proc/mdstat: " + std::strerror(view.error));
    std::fwrite(view.text.data(), 1, view.text.size(), stdout);
    return 0;
}

int cmd_state(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("state: expected ROOT");
    std::string problem;
    std::optional<mdsim::state> s;
    const std::string root = state_root(args[0], problem, &s);
    if (root.empty()) return fail(problem);
    // The machine's nodes and directories too, so that the text makes the
    // same machine again.
    mdsim::scenario sc;
    sc.driver = std::move(*s);
    if (!mdsim::machine_files(root, sc, problem)) return fail(problem);
    std::fputs(mdsim::format_scenario(sc).c_str(), stdout);
    return 0;
}

int cmd_log(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("log: expected ROOT");
    std::string problem;
    const std::string root = machine_root(args[0], problem);
    if (root.empty()) return fail(problem);
    const std::string log = mdsim::log_path(root);
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return fail(log + ": " + std::strerror(errno));
    if (fd < 0) {
        // No request yet: an empty log, on a machine.
        struct stat st;
        return stat(mdsim::state_path(root).c_str(), &st) == 0 ? 0 : fail(not_a_machine(args[0]));
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    close(fd);
    return err == 0 ? 0 : fail(log + ": " + std::strerror(err));
}

// mdN, or N alone.
bool parse_array(const std::string& text, int& number) {
    return mdsim::parse_array_name(text.starts_with("md") ? text : "md" + text, number);
}

// MEMBER as given on the command line: a name, a MAJOR:MINOR, or a path of
// the machine; the device as the machine knows it.
std::optional<mdsim::member> find_device(const std::string& root, const std::string& who) {
    mdsim::member m;
    if (mdsim::parse_device_number(who, m.major, m.minor)) {
        const auto name = mdsim::device_name(root, m.major, m.minor);
        if (!name) return std::nullopt;
        m.name = *name;
        return m;
    }
    const std::string path = who.starts_with("/") ? who : "/dev/" + who;
    const mdsim::route r = mdsim::route_path(root, path);
    if (r.kind != mdsim::route_kind::redirect) return std::nullopt;
    const auto node = mdsim::read_node_link(r.real.c_str());
    if (!node) return std::nullopt;
    m.major = node->major;
    m.minor = node->minor;
    m.name = std::filesystem::path(path).filename().string();
    return m;
}

int cmd_member_change(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 3) return usage(command + ": expected ROOT mdN MEMBER");
    int number = 0;
    if (!parse_array(args[1], number)) return usage(command + ": bad array name: " + args[1]);
    std::string problem;
    const std::string root = state_root(args[0], problem);
    if (root.empty()) return fail(problem);
    const std::string& who = args[2];
    const auto device = find_device(root, who);
    mdsim::answer a;
    bool exists = false;
    std::string error;
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        exists = s.find(number) != nullptr;
        if (command == "fail") a = mdsim::force_fail(s, number, who);
        else if (command == "remove") a = mdsim::force_remove(s, number, who);
        else a = mdsim::restore_member(s, number, who, device ? &*device : nullptr);
        if (a.result != 0 && a.error == ENXIO && device) {
            // Named by path or number while the array knows it by its name.
            if (command == "fail") a = mdsim::force_fail(s, number, device->name);
            else if (command == "remove") a = mdsim::force_remove(s, number, device->name);
            else a = mdsim::restore_member(s, number, device->name, &*device);
        }
        return a.event;
    }, error);
    if (!saved) return fail(error);
    if (a.result == 0) return 0;
    const std::string array = "md" + std::to_string(number);
    if (a.error == ENODEV) return fail(array + (exists ? ": inactive" : ": no such array"));
    // The driver's SET_DISK_FAULTY refused: the array is broken.
    if (a.error == EBUSY && command == "fail")
        return fail(array + ": " + who + ": the array cannot take this failure: " + std::strerror(EBUSY));
    if (a.error == EBUSY) return fail(array + ": no descriptor number left for " + who);
    if (a.error == EEXIST) return fail(array + ": " + who + " is a member of an array already");
    return fail(array + ": " + who +
                (command == "restore" ? " is neither a member nor a block node of the machine" : " is no member"));
}

int cmd_finish(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("finish: expected ROOT mdN");
    int number = 0;
    if (!parse_array(args[1], number)) return usage("finish: bad array name: " + args[1]);
    std::string problem;
    const std::string root = state_root(args[0], problem);
    if (root.empty()) return fail(problem);
    mdsim::answer a;
    std::string error;
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        a = mdsim::finish_recovery(s, number);
        return a.event;
    }, error);
    if (!saved) return fail(error);
    if (a.result == 0) return 0;
    if (a.error == ENODEV) return fail("md" + std::to_string(number) + ": no such array");
    return fail("md" + std::to_string(number) + ": no recovery under way");
}

int cmd_inject(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage("inject: expected ROOT WHAT...");
    std::string problem;
    const std::string root = state_root(args[0], problem);
    if (root.empty()) return fail(problem);
    std::vector<std::string> words(args.begin() + 1, args.end());
    std::string error;
    if (words == std::vector<std::string>{"clear"}) {
        const bool saved = mdsim::change_state(root, [](mdsim::state& s) {
            s.request_faults.clear();
            s.read_faults.clear();
            s.mdstat_unreadable = false;
            return false;
        }, error);
        return saved ? 0 : fail(error);
    }
    // A device given by path or name is turned into its number.
    if (words.size() >= 2 && words[0] == "read" && words[1].find(':') == std::string::npos) {
        const auto device = find_device(root, words[1]);
        if (!device) return fail(words[1] + ": no block node of the machine");
        words[1] = std::to_string(device->major) + ":" + std::to_string(device->minor);
    }
    // One line of the scenario syntax does the checking.
    std::string line = "inject";
    for (const auto& w : words) line += " " + w;
    const auto parsed = mdsim::parse_scenario(line, "inject", error);
    if (!parsed) return usage(error.substr(error.find(": ") + 2));
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        const mdsim::state& add = parsed->driver;
        s.request_faults.insert(s.request_faults.end(), add.request_faults.begin(), add.request_faults.end());
        s.read_faults.insert(s.read_faults.end(), add.read_faults.begin(), add.read_faults.end());
        s.mdstat_unreadable = s.mdstat_unreadable || add.mdstat_unreadable;
        return false;
    }, error);
    return saved ? 0 : fail(error);
}


int dispatch(int argc, char** argv) {
    if (argc < 2) return usage("missing command");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "mknod") return cmd_mknod(args);
    if (command == "create") return cmd_create(args);
    if (command == "mdstat") return cmd_mdstat(args);
    if (command == "state") return cmd_state(args);
    if (command == "log") return cmd_log(args);
    if (command == "fail" || command == "restore" || command == "remove") return cmd_member_change(command, args);
    if (command == "inject") return cmd_inject(args);
    if (command == "finish") return cmd_finish(args);
    if (command == "record") {
        if (!args.empty()) return usage("record: takes no arguments");
        std::string text, error;
        if (mdsim::record_machine("", text, error) != 0) return fail(error);
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    return usage("unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
    // run execs at once: nothing the other commands need is built first.
    int status = argc >= 2 && std::strcmp(argv[1], "run") == 0 ? cmd_run(argc - 2, argv + 2) : dispatch(argc, argv);
    // Output that could not be written is a failure, whatever the command.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int err = errno;
    if (std::fclose(stdout) != 0 || !written) {
        std::fprintf(stderr, "mdsim: standard output: %s\n", std::strerror(written ? errno : err));
        if (status == 0) status = 1;
    }
    return status;
}
