// SPDX-License-Identifier: GPL-2.0-or-later
// Calls one libc entry point by its own name, so that a test can see what the
// preload layer answers for it. Usage: mdsim_probe ENTRY ARGUMENT...
// Prints one line: "ok ..." with what the call gave, or "err ERRNO-NAME".
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "preload/libc_entry_points.h"

namespace {

using args = std::vector<std::string>;

// Reads errno, so it has to come straight after the call that failed: any libc call in between may
// replace the value. The 1 it returns travels back through the entry to main and becomes the exit
// status.
int err() {
    std::printf("err %s\n", strerrorname_np(errno));
    return 1;
}

// One body serves struct stat and struct stat64. Callers write show(stat(path, &st), st): st is
// bound by reference and read in here, after the call has filled it, so the order in which the two
// arguments are evaluated does not matter. On failure st may hold nothing, hence rc is looked at
// first.
template <typename Stat>
int show(int rc, const Stat& st) {
    if (rc != 0) return err();
    const char* type = S_ISBLK(st.st_mode) ? "b" : S_ISCHR(st.st_mode) ? "c" : S_ISDIR(st.st_mode) ? "d" : S_ISREG(st.st_mode) ? "f" : S_ISFIFO(st.st_mode) ? "p" : S_ISLNK(st.st_mode) ? "l" : "?";
    // The mask 07777 drops the type bits, which the letter already tells, and keeps the
    // permission, set-id and sticky bits. A block node 7:0 with mode 060664 and no size prints "ok
    // b 7:0 0664 size=0".
    std::printf("ok %s %u:%u %04o size=%lld\n", type, major(st.st_rdev), minor(st.st_rdev),
                static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size));
    return 0;
}

// Takes the result of an open as it comes, so a failed open is reported here with its own errno.
// It prints how many of the ten bytes asked for arrived, not the bytes; an empty file gives "ok
// read=0".
int show_fd(int fd) {
    if (fd < 0) return err();
    char buf[11];
    const ssize_t n = read(fd, buf, 10);
    if (n < 0) return err();
    std::printf("ok read=%zd\n", n);
    close(fd);
    return 0;
}

// For calls that answer 0 or set errno and answer something else. A call that returns a count or a
// descriptor needs show_size, show_fd or made instead, since a positive result would count as a
// failure here.
int rc_line(int rc) {
    if (rc != 0) return err();
    std::printf("ok\n");
    return 0;
}

// Base 0 lets the argument choose its notation: "7" is 7, "0x10" is 16 and "0644" is octal, 420.
// The chmod entries depend on the last, as their modes come through here. Text without a number
// gives 0.
unsigned number(const std::string& s) { return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 0)); }

int open_rw(const std::string& path) {
    // The status file may not be opened for writing; the descriptor is what counts.
    const int fd = open(path.c_str(), O_RDWR);
    // Read as (fd >= 0 || errno != EACCES) ? fd : open again. Just a refusal of write access leads
    // to the read-only attempt; with any other error the -1 goes back with the errno of the first
    // open still in place.
    return fd >= 0 || errno != EACCES ? fd : open(path.c_str(), O_RDONLY);
}

// Reads from wherever the descriptor stands, which lets the lseek64 entry show the effect of its
// seek, and the dup and fcntl entries show that the new number leads to the same file.
int show_read(int fd) {
    if (fd < 0) return err();
    char buf[10];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return err();
    std::printf("ok read=%zd\n", n);
    return 0;
}

// For calls that return a byte count or an offset. Zero is a success, printed as for example "ok
// read=0"; a negative result alone is an error. The word in what becomes the label in front of the
// number.
int show_size(ssize_t n, const char* what) {
    if (n < 0) return err();
    std::printf("ok %s=%zd\n", what, n);
    return 0;
}

// Dirent and next are picked together by the caller, so readdir and readdir64 go through the same
// loop, each with its own entry structure. The types printed come from d_type alone, without a
// stat, and the list is sorted because a directory promises no order.
template <typename Dirent, typename Next>
int list_typed(const std::string& path, Next next) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return err();
    std::vector<std::string> names;
    while (const Dirent* e = next(d)) {
        if (e->d_name[0] == '.') continue;
        const char type = e->d_type == DT_BLK ? 'b' : e->d_type == DT_CHR ? 'c' : e->d_type == DT_DIR ? 'd' : e->d_type == DT_REG ? 'f' : '?';
        // The name is copied at once: the storage that readdir returns may be overwritten by the
        // next read of the same directory and is gone after closedir.
        names.push_back(std::string(e->d_name) + ":" + type);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::printf("ok");
    for (const auto& n : names) std::printf(" %s", n.c_str());
    std::printf("\n");
    return 0;
}

// Tells a test on standard error that the status file is open and the
// change it waits for may come.
void polling() {
    // A plain write goes out at once, with no stream buffer to hold it back, so a test waiting for
    // the word sees it before the probe blocks. The result is kept in a variable because glibc may
    // declare write with a warning for ignored results.
    const ssize_t ignored = write(2, "polling\n", 8);
    (void)ignored;
}

// For close-under-signals: the handler's descriptor and its count.
int signal_sink = -1;
// Shared between the handler and the loop of close-under-signals. volatile makes the loop read it
// anew on each pass, and sig_atomic_t makes each load and store whole with respect to the signal.
volatile sig_atomic_t signal_writes = 0;
// Uses just write, which is allowed in a signal handler; stdio is not. errno is put back at the
// end, so the code that was interrupted still sees the value its own call left. The count grows
// when the byte was really written.
void write_from_handler(int) {
    const int saved = errno;
    if (write(signal_sink, "x", 1) == 1) signal_writes = signal_writes + 1;
    errno = saved;
}

// Sleeps the whole seconds given in a[0]. sleep_for has to leave the reason of a failure in errno,
// because err() looks there; nanosleep does that by itself, and the clock_nanosleep entry arranges
// it in its lambda. An interrupted sleep is reported as an error, and the time left is not
// printed.
template <typename Sleep>
int timed_sleep(const args& a, Sleep sleep_for) {
    const timespec asked{static_cast<time_t>(std::atol(a[0].c_str())), 0};
    timespec left{};
    const int rc = sleep_for(&asked, &left);
    if (rc != 0) return err();
    std::printf("ok\n");
    return 0;
}

// The modification time that stat shows, after a call that sets it.
int show_mtime(int rc, const std::string& path) {
    if (rc != 0) return err();
    struct stat st;
    // lstat looks at the name itself. For a symbolic link it shows the link's own time, which is
    // what lutimes changes, and not that of the file behind it.
    if (lstat(path.c_str(), &st) != 0) return err();
    std::printf("ok mtime=%lld\n", static_cast<long long>(st.st_mtime));
    return 0;
}

// For calls that create a file and return a descriptor for it. The descriptor has served its
// purpose once it is known to be valid, and what the file looks like is left for another run of
// the probe to ask.
int made(int fd) {
    if (fd < 0) return err();
    close(fd);
    std::printf("ok\n");
    return 0;
}

// Null means the call failed and left its reason in errno. The text is not freed here: callers
// whose text was allocated by libc keep the pointer and free it after this returns.
int show_text(const char* text) {
    if (text == nullptr) return err();
    std::printf("ok %s\n", text);
    return 0;
}

// readlink puts no terminating zero behind the target, so the length n limits what is printed. The
// callers offer 256 bytes, and a longer target would be cut there.
int show_link(ssize_t n, const char* buf) {
    if (n < 0) return err();
    std::printf("ok %.*s\n", static_cast<int>(n), buf);
    return 0;
}

// Names with their types as stat shows them, sorted.
template <typename Dirent>
int show_scan(int n, Dirent** list) {
    if (n < 0) return err();
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        if (list[i]->d_name[0] != '.') {
            const unsigned char t = list[i]->d_type;
            names.push_back(std::string(list[i]->d_name) + ":" + (t == DT_BLK ? "b" : t == DT_DIR ? "d" : t == DT_REG ? "f" : "?"));
        }
        // scandir allocates each entry separately, so each is freed here, also those skipped for
        // their leading dot. The name has been copied into a string before this point.
        free(list[i]);
    }
    // The array that held the pointers is an allocation of its own and goes last, after its
    // elements have been read and freed.
    free(list);
    std::sort(names.begin(), names.end());
    std::printf("ok");
    for (const auto& name : names) std::printf(" %s", name.c_str());
    std::printf("\n");
    return 0;
}
// A filter for scandirat: nonzero keeps the entry. show_scan drops dot names too, so runs with and
// without a filter print the same list, and the filter just proves that the call accepts one and
// passes it entries.
int no_dots(const struct dirent* e) { return e->d_name[0] != '.'; }
int no_dots64(const struct dirent64* e) { return e->d_name[0] != '.'; }

// glob reports failure by its return value and not by errno, so the number is printed instead of a
// name. A pattern without a match is such a failure. The paths need no sorting here, since glob
// sorts them unless told otherwise.
template <typename Glob>
int show_glob(int rc, Glob& g) {
    if (rc != 0) return std::printf("err glob %d\n", rc), 1;
    std::printf("ok");
    for (size_t i = 0; i < g.gl_pathc; ++i) std::printf(" %s", g.gl_pathv[i]);
    std::printf("\n");
    return 0;
}

// What a walk's function is given: each path with its type as stat shows it.
std::vector<std::string> walked;
// ftw and nftw hand their function no argument of the caller's, so what it sees is gathered in the
// global vector walked. That vector is not emptied, which works because a process runs one entry.
// Whatever is neither block node nor directory is noted as "f".
template <typename Stat>
void walk_seen(const char* path, const Stat* st) {
    walked.push_back(std::string(path) + ":" + (S_ISBLK(st->st_mode) ? "b" : S_ISDIR(st->st_mode) ? "d" : "f"));
}
// The walk runs while the argument rc is evaluated, so walked is complete here. The functions
// given to the walks return 0, which keeps them going to the end; a nonzero rc is then a failure
// of the walk itself.
int show_walk(int rc) {
    if (rc != 0) return err();
    std::sort(walked.begin(), walked.end());
    std::printf("ok");
    for (const auto& w : walked) std::printf(" %s", w.c_str());
    std::printf("\n");
    return 0;
}

// fts PATH [chdir]: what each entry is, by its path (directories before
// their entries), and, when the walk changes directories, what a stat of
// the name to access it by shows there.
template <typename Fts, typename Ent, typename Open, typename Read, typename Children, typename Close>
int fts_walk(const args& a, Open open_walk, Read read_walk, Children children, Close close_walk) {
    // Just the exact word "chdir" turns directory changes on; without it FTS_NOCHDIR is set and
    // the paths stay usable from the starting directory.
    const bool changes = a.size() > 1 && a[1] == "chdir";
    char* paths[] = {const_cast<char*>(a[0].c_str()), nullptr};
    // FTS_PHYSICAL describes symbolic links themselves instead of what they point to. No
    // comparison function is given, so the walk's order is unspecified and the lines are sorted
    // before they are printed.
    Fts* f = open_walk(paths, FTS_PHYSICAL | (changes ? 0 : FTS_NOCHDIR), nullptr);
    if (f == nullptr) return err();
    std::vector<std::string> seen;
    while (Ent* e = read_walk(f)) {
        // fts returns a directory twice, before its entries (FTS_D) and after them (FTS_DP).
        // Without this skip each directory would be listed a second time, with the type "?".
        if (e->fts_info == FTS_DP) continue;
        // fts has no code of its own for device nodes: they arrive as FTS_DEFAULT, and the mode in
        // fts_statp has to tell a block node. Other kinds that land there show as "?".
        const char t = e->fts_info == FTS_D ? 'd' : e->fts_info == FTS_DEFAULT && S_ISBLK(e->fts_statp->st_mode) ? 'b' : e->fts_info == FTS_F ? 'f' : '?';
        std::string line = std::string(e->fts_path) + ":" + t;
        // fts keeps the length of the path beside the path. A mismatch is added to the line, so a
        // test comparing the output fails on it without a check of its own.
        if (std::strlen(e->fts_path) != e->fts_pathlen) line += ":bad-length";
        if (changes && t == 'b') {
            struct stat st;
            // While fts changes directories, fts_accpath is meant for use from the directory it is
            // in at the moment. The stat succeeds only if that working directory and the relative
            // name lead to the node together: /dev/loop0 then shows as "/dev/loop0:b:b", otherwise
            // it ends in ":not-reached".
            line += stat(e->fts_accpath, &st) == 0 && S_ISBLK(st.st_mode) ? ":b" : ":not-reached";
        }
        // fts_children lists the directory that fts_read has just returned, so it has to be asked
        // now, before the next read. Level 0 is the path the walk was started with; limiting it to
        // that keeps the output to one such list.
        if (e->fts_info == FTS_D && e->fts_level == 0) {
            // The entries of the top directory, as fts_children gives them.
            for (Ent* c = children(f, 0); c != nullptr; c = c->fts_link) line += std::string(" ") + c->fts_path;
        }
        seen.push_back(line);
    }
    close_walk(f);
    std::sort(seen.begin(), seen.end());
    std::printf("ok");
    for (const auto& s : seen) std::printf(" %s", s.c_str());
    std::printf("\n");
    return 0;
}

// The working directory as each way of asking gives it.
int show_cwd(const std::string& how) {
    char buf[4096];
    if (how == "getcwd") return show_text(getcwd(buf, sizeof buf));
    // The _chk forms are what glibc's fortified headers call in place of the plain ones. The last
    // argument is the true size of the buffer; here it equals the length asked for, so the check
    // passes and the call itself is what gets tried.
    if (how == "__getcwd_chk") return show_text(__getcwd_chk(buf, sizeof buf, sizeof buf));
    if (how == "__getwd_chk") return show_text(__getwd_chk(buf, sizeof buf));
    // Looked up by name: linking getwd draws the linker's warning about it.
    if (how == "getwd") return show_text(reinterpret_cast<char* (*)(char*)>(dlsym(RTLD_DEFAULT, "getwd"))(buf));
    // Any name not matched above ends here. get_current_dir_name allocates its result, so it is
    // printed first and then freed; freeing null after a failure does nothing.
    char* name = get_current_dir_name();
    const int rc = show_text(name);
    free(name);
    return rc;
}

// Reads a stream to its end the way the status reader does, in pieces.
int dump(FILE* f) {
    // Success prints the bytes of the file and no "ok" line, so a test can compare the output with
    // the expected contents directly. The stream is closed here, whichever of fopen, fdopen or
    // freopen made it.
    if (f == nullptr) return err();
    char buf[160];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
}

// Writes everything a descriptor gives from where it is to its end.
int drain(int fd) {
    // Accepts the result of an open unchecked and, like dump, prints bare contents. A read that
    // fails part way still prints an "err" line after the bytes already given, and the caller
    // learns of it by the 1 returned.
    if (fd < 0) return err();
    char buf[100];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    if (n < 0) return err();
    return 0;
}

// select or pselect on PATH's descriptor in the exception set (and, with
// "read", in the read set too), "polling" on standard error once it is open.
int wait_select(const args& a, bool with_mask) {
    const int fd = open(a[0].c_str(), O_RDONLY);
    if (fd < 0) return err();
    fd_set r, x;
    FD_ZERO(&r);
    FD_ZERO(&x);
    FD_SET(fd, &x);
    const bool readable = a.size() > 2 && a[2] == "read";
    if (readable) FD_SET(fd, &r);
    const long ms = std::atol(a[1].c_str());
    polling();
    int rc;
    if (with_mask) {
        // Milliseconds are split into seconds and the rest in nanoseconds: 1500 becomes 1 and 500
        // * 1000000 = 500000000. The part below a second has to stay under 1000000000 or the call
        // refuses it.
        const timespec t{ms / 1000, (ms % 1000) * 1000000};
        sigset_t mask;
        // An empty mask leaves no signal blocked while pselect waits.
        sigemptyset(&mask);
        rc = pselect(fd + 1, &r, nullptr, &x, &t, &mask);
    } else {
        // select counts in microseconds: 1500 ms becomes 1 second and 500 * 1000 = 500000.
        timeval t{ms / 1000, (ms % 1000) * 1000};
        rc = select(fd + 1, &r, nullptr, &x, &t);
    }
    if (rc < 0) return err();
    // On return the sets hold just the descriptors that are ready, and a timeout leaves both
    // empty: "ok 0 read=0 except=0". The read set is passed even when fd was not put in it, so
    // this line has the same form either way. A descriptor ready in both sets counts twice in rc.
    std::printf("ok %d read=%d except=%d\n", rc, FD_ISSET(fd, &r) ? 1 : 0, FD_ISSET(fd, &x) ? 1 : 0);
    return 0;
}

// epoll_wait or epoll_pwait on PATH's descriptor, added for EPOLLPRI (and
// EPOLLIN with "read") with the data 42, "polling" on standard error once
// it is in the set.
enum class epoll_call { wait, pwait, pwait2 };

int wait_epoll(const args& a, epoll_call call) {
    const int fd = open(a[0].c_str(), O_RDONLY);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0 || ep < 0) return err();
    epoll_event ev{};
    // EPOLLPRI is asked for in each run, as the exception set is in wait_select; EPOLLIN joins it
    // only with "read", since a file that is readable at all times would end the wait at once.
    ev.events = EPOLLPRI | (a.size() > 2 && a[2] == "read" ? uint32_t{EPOLLIN} : 0u);
    // Any recognisable value would do: the kernel's contract is to return it untouched, and
    // printing it with the event shows that it came back unchanged.
    ev.data.u64 = 42;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return err();
    polling();
    // One descriptor is in the set, so one event is the most to expect. Room for four lets a
    // surplus event show in the output instead of being cut off.
    epoll_event got[4] = {};
    sigset_t mask;
    sigemptyset(&mask);
    const int timeout = std::atoi(a[1].c_str());
    // epoll_pwait2 takes its limit as a timespec where the other two take milliseconds; 1500
    // becomes 1 second and 500000000 nanoseconds. The sums are made for each variant but used by
    // that one.
    const timespec limit{timeout / 1000, (timeout % 1000) * 1000000L};
    const int n = call == epoll_call::pwait2  ? epoll_pwait2(ep, got, 4, &limit, &mask)
                  : call == epoll_call::pwait ? epoll_pwait(ep, got, 4, timeout, &mask)
                                              : epoll_wait(ep, got, 4, timeout);
    if (n < 0) return err();
    std::printf("ok %d", n);
    for (int i = 0; i < n; ++i)
        std::printf(" events=0x%x data=%llu", got[i].events, static_cast<unsigned long long>(got[i].data.u64));
    std::printf("\n");
    return 0;
}

// The table main looks the entry up in. Each function gets the arguments after the entry's name
// and returns the exit status. main makes sure of one argument, a[0]; entries that read a[1] or
// a[2] rely on the caller to give them. An entry has to call the very symbol it is named for:
// stat64 written as stat would test a different function.
const std::map<std::string, std::function<int(const args&)>> entries = {
    {"stat", [](const args& a) { struct stat st; return show(stat(a[0].c_str(), &st), st); }},
    {"stat64", [](const args& a) { struct stat64 st; return show(stat64(a[0].c_str(), &st), st); }},
    {"lstat", [](const args& a) { struct stat st; return show(lstat(a[0].c_str(), &st), st); }},
    {"lstat64", [](const args& a) { struct stat64 st; return show(lstat64(a[0].c_str(), &st), st); }},
    {"__xstat", [](const args& a) { struct stat st; return show(__xstat(1, a[0].c_str(), &st), st); }},
    {"__xstat64", [](const args& a) { struct stat64 st; return show(__xstat64(1, a[0].c_str(), &st), st); }},
    {"__lxstat", [](const args& a) { struct stat st; return show(__lxstat(1, a[0].c_str(), &st), st); }},
    {"__lxstat64", [](const args& a) { struct stat64 st; return show(__lxstat64(1, a[0].c_str(), &st), st); }},
    {"fstatat", [](const args& a) { struct stat st; return show(fstatat(AT_FDCWD, a[0].c_str(), &st, 0), st); }},
    {"fstatat64", [](const args& a) { struct stat64 st; return show(fstatat64(AT_FDCWD, a[0].c_str(), &st, 0), st); }},
    {"__fxstatat", [](const args& a) { struct stat st; return show(__fxstatat(1, AT_FDCWD, a[0].c_str(), &st, 0), st); }},
    {"__fxstatat64", [](const args& a) { struct stat64 st; return show(__fxstatat64(1, AT_FDCWD, a[0].c_str(), &st, 0), st); }},
    {"fstatat-dirfd", [](const args& a) {
         // The node named relative to a descriptor of its directory.
         const std::string path = a[0];
         // Splits at the last slash: "/dev/loop0" has it at 4, giving the directory "/dev" and the
         // name "loop0". The path needs a directory of its own in front, as a name directly under
         // the root would leave an empty directory part.
         const size_t slash = path.rfind('/');
         const int dir = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
         if (dir < 0) return err();
         struct stat st;
         return show(fstatat(dir, path.substr(slash + 1).c_str(), &st, 0), st);
     }},
    {"statx", [](const args& a) {
         struct statx stx;
         if (statx(AT_FDCWD, a[0].c_str(), 0, STATX_BASIC_STATS, &stx) != 0) return err();
         // The answer is carried over into a struct stat so that show prints it in the common
         // form. statx gives the device as two numbers; makedev joins them and show takes them
         // apart again.
         struct stat st{};
         st.st_mode = stx.stx_mode;
         st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
         st.st_size = static_cast<off_t>(stx.stx_size);
         return show(0, st);
     }},
    {"fstat", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         struct stat st;
         return show(fstat(fd, &st), st);
     }},
    {"fstat64", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         struct stat64 st;
         return show(fstat64(fd, &st), st);
     }},
    {"__fxstat", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         struct stat st;
         // The first argument of the __xstat family is the version of the stat structure the
         // caller was built with, not a descriptor; fd comes second.
         return show(__fxstat(1, fd, &st), st);
     }},
    {"__fxstat64", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         struct stat64 st;
         return show(__fxstat64(1, fd, &st), st);
     }},
    {"open", [](const args& a) { return show_fd(open(a[0].c_str(), O_RDONLY)); }},
    {"open64", [](const args& a) { return show_fd(open64(a[0].c_str(), O_RDONLY)); }},
    {"openat", [](const args& a) { return show_fd(openat(AT_FDCWD, a[0].c_str(), O_RDONLY)); }},
    {"openat64", [](const args& a) { return show_fd(openat64(AT_FDCWD, a[0].c_str(), O_RDONLY)); }},
    {"__open_2", [](const args& a) { return show_fd(__open_2(a[0].c_str(), O_RDONLY)); }},
    {"__open64_2", [](const args& a) { return show_fd(__open64_2(a[0].c_str(), O_RDONLY)); }},
    {"__openat_2", [](const args& a) { return show_fd(__openat_2(AT_FDCWD, a[0].c_str(), O_RDONLY)); }},
    {"__openat64_2", [](const args& a) { return show_fd(__openat64_2(AT_FDCWD, a[0].c_str(), O_RDONLY)); }},
    {"__read_chk", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         char buf[10];
         // The last argument is the size of the buffer and the one before it the count to read.
         // They are equal, the largest count the check lets through.
         const ssize_t n = __read_chk(fd, buf, sizeof buf, sizeof buf);
         if (n < 0) return err();
         std::printf("ok read=%zd\n", n);
         return 0;
     }},
    {"pread", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         char buf[16];
         const ssize_t n = pread(fd, buf, sizeof buf, 0);
         if (n < 0) return err();
         std::printf("ok read=%zd\n", n);
         return 0;
     }},
    {"fopen", [](const args& a) { return dump(fopen(a[0].c_str(), "r")); }},
    {"fopen64", [](const args& a) { return dump(fopen64(a[0].c_str(), "r")); }},
    {"cat", [](const args& a) {
         // Plain descriptor reads to the end.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         // A small buffer makes a longer file take several reads, so the output is right only if
         // the offset advances properly from one read to the next.
         char buf[100];
         ssize_t n;
         while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
         close(fd);
         return 0;
     }},
    {"mknod", [](const args& a) {
         return rc_line(mknod(a[0].c_str(), S_IFBLK | 0600, makedev(number(a[1]), number(a[2]))));
     }},
    {"mknodat", [](const args& a) {
         return rc_line(mknodat(AT_FDCWD, a[0].c_str(), S_IFBLK | 0600, makedev(number(a[1]), number(a[2]))));
     }},
    {"__xmknod", [](const args& a) {
         // __xmknod takes the device by address, so it needs a variable to point to; mknod takes
         // the number itself.
         dev_t dev = makedev(number(a[1]), number(a[2]));
         return rc_line(__xmknod(0, a[0].c_str(), S_IFBLK | 0600, &dev));
     }},
    {"__xmknodat", [](const args& a) {
         dev_t dev = makedev(number(a[1]), number(a[2]));
         return rc_line(__xmknodat(0, AT_FDCWD, a[0].c_str(), S_IFBLK | 0600, &dev));
     }},
    {"mknod-classic", [](const args& a) {
         // The device number in the 8-bit encoding, as the control library forms it.
         return rc_line(mknod(a[0].c_str(), S_IFBLK | 0600, static_cast<dev_t>(number(a[1]) << 8 | number(a[2]))));
     }},
    {"unlink", [](const args& a) { return rc_line(unlink(a[0].c_str())); }},
    {"unlinkat", [](const args& a) { return rc_line(unlinkat(AT_FDCWD, a[0].c_str(), 0)); }},
    {"mkdir", [](const args& a) { return rc_line(mkdir(a[0].c_str(), 0700)); }},
    {"mkdirat", [](const args& a) { return rc_line(mkdirat(AT_FDCWD, a[0].c_str(), 0700)); }},
    {"rmdir", [](const args& a) { return rc_line(rmdir(a[0].c_str())); }},
    {"access", [](const args& a) { return rc_line(access(a[0].c_str(), R_OK)); }},
    {"faccessat", [](const args& a) { return rc_line(faccessat(AT_FDCWD, a[0].c_str(), R_OK, 0)); }},
    {"opendir", [](const args& a) {
         DIR* d = opendir(a[0].c_str());
         if (d == nullptr) return err();
         std::vector<std::string> names;
         // The entry is valid until the next readdir, so its name is copied into the vector. Names
         // starting with a dot, "." and ".." among them, are left out.
         while (const dirent* e = readdir(d))
             if (e->d_name[0] != '.') names.emplace_back(e->d_name);
         closedir(d);
         std::sort(names.begin(), names.end());
         std::printf("ok");
         for (const auto& n : names) std::printf(" %s", n.c_str());
         std::printf("\n");
         return 0;
     }},
    {"ioctl", [](const args& a) {
         // ioctl PATH REQUEST VALUE: a request whose argument is a value.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         // Both numbers may be decimal or hexadecimal. The third argument is handed over as the
         // value itself, not as the address of one. Packed the way mknod-classic does it, the
         // device 7:0 is 7 << 8 | 0 = 1792.
         const int rc = ioctl(fd, std::strtoul(a[1].c_str(), nullptr, 0), std::strtoul(a[2].c_str(), nullptr, 0));
         return rc_line(rc);
     }},
    {"disk-info", [](const args& a) {
         // disk-info PATH NUMBER: GET_DISK_INFO with the md driver's record.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         // The first element goes in as the number asked about; the rest are filled by the call.
         // 11, 22, 33 and 44 are marks: should the call succeed without writing the record, they
         // turn up in the printed line, where zeros might pass for an answer.
         int info[5] = {static_cast<int>(number(a[1])), 11, 22, 33, 44};
         if (ioctl(fd, 0x80140912UL, info) != 0) return err();
         std::printf("ok number=%d major=%d minor=%d raid_disk=%d state=0x%x\n", info[0], info[1], info[2], info[3],
                     static_cast<unsigned>(info[4]));
         return 0;
     }},
    // opened PATH path|direct fstat|read|unaligned|pread-unaligned: one use of
    // a node opened with O_PATH or with O_DIRECT (reads of one 512-byte block
    // from an aligned buffer, or off by one in the buffer or the offset).
    {"opened", [](const args& a) {
         const int fd = open(a[0].c_str(), a[1] == "path" ? O_PATH : O_RDONLY | O_DIRECT);
         if (fd < 0) return err();
         if (a[2] == "fstat") {
             struct stat st;
             return show(fstat(fd, &st), st);
         }
         // Direct reads want an aligned buffer, and 4096 covers the usual block sizes. 1024 bytes
         // leave room for the unaligned case, which fills bytes 1 to 512.
         alignas(4096) static char block[1024];
         // "read" has everything aligned, "unaligned" shifts just the buffer, and any other word
         // shifts just the file offset, to 1. Each run thus breaks one rule of O_DIRECT at most. A
         // descriptor opened with O_PATH cannot be read, and the error is then the result to see.
         const ssize_t n = a[2] == "read"        ? read(fd, block, 512)
                           : a[2] == "unaligned" ? read(fd, block + 1, 512)
                                                 : pread(fd, block, 512, 1);
         return show_size(n, "read");
     }},
    // inherited FD fstat|array-info|disk-info NUMBER: a descriptor the
    // program was started with.
    {"inherited", [](const args& a) {
         // Nothing is opened here: the number was open before this program began, so whatever is
         // known about it cannot come from an open call made in this process.
         const int fd = static_cast<int>(number(a[0]));
         if (a[1] == "fstat") {
             struct stat st;
             return show(fstat(fd, &st), st);
         }
         if (a[1] == "array-info") {
             int info[18] = {};
             if (ioctl(fd, 0x80480911UL, info) != 0) return err();
             std::printf("ok level=%d raid_disks=%d active_disks=%d\n", info[4], info[7], info[12]);
             return 0;
         }
         // Any word other than fstat and array-info comes here and needs the disk's number in
         // a[2]. The marks serve as in the disk-info entry.
         int info[5] = {static_cast<int>(number(a[2])), 11, 22, 33, 44};
         if (ioctl(fd, 0x80140912UL, info) != 0) return err();
         std::printf("ok number=%d major=%d minor=%d raid_disk=%d state=0x%x\n", info[0], info[1], info[2], info[3],
                     static_cast<unsigned>(info[4]));
         return 0;
     }},
    // reused PATH pipe|REAL FIRST: a node closed behind the layer
    // (close_range), its number given to a pipe's reading end or to REAL opened
    // by a raw system call; what fstat, GET_ARRAY_INFO and a read then give on
    // that number, FIRST (fstat, ioctl or read) asked first.
    {"reused", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         // The raw system call bypasses the libc function of that name. A range from fd to fd
         // closes this one descriptor.
         if (fd < 0 || syscall(SYS_close_range, fd, fd, 0) != 0) return err();
         int ends[2] = {-1, -1};
         // The kernel hands out the lowest free number, so the one just closed comes back: if fd
         // was 3, the pipe becomes 3 and 4, and a raw openat gives 3.
         const long again = a[1] == "pipe" ? (pipe(ends) == 0 ? ends[0] : -1)
                                           : syscall(SYS_openat, AT_FDCWD, a[1].c_str(), O_RDONLY);
         // The rest makes sense only if the number really was reused, so any other number ends the
         // run here.
         if (again != fd) return err();
         // The nine bytes are put in before anything is asked, because a read from an empty pipe
         // with its writing end open would block.
         if (ends[1] >= 0 && write(ends[1], "pipe data", 9) != 9) return err();
         struct stat st = {};
         int stat_rc = -1;
         const char* control = "";
         char buf[10] = {};
         ssize_t n = -1;
         // Each order holds all three uses, with the chosen one first. Whichever call comes first
         // meets the reused number before another call could have put right what was remembered
         // about it.
         const std::vector<std::string> order = a[2] == "read"    ? args{"read", "ioctl", "fstat"}
                                                : a[2] == "ioctl" ? args{"ioctl", "fstat", "read"}
                                                                  : args{"fstat", "ioctl", "read"};
         for (const auto& use : order) {
             if (use == "fstat") stat_rc = fstat(fd, &st);
             int info[18] = {};
             if (use == "ioctl") control = ioctl(fd, 0x80480911UL, info) == 0 ? "ok" : strerrorname_np(errno);
             if (use == "read") n = read(fd, buf, 9);
         }
         if (stat_rc != 0) return err();
         const char* type = S_ISBLK(st.st_mode) ? "b" : S_ISFIFO(st.st_mode) ? "p" : S_ISREG(st.st_mode) ? "f" : "?";
         // The bytes are shown only when they begin with something other than zero, so a file of
         // zeros gives no text and a pipe gives "pipe data". buf has ten zeroed bytes and nine are
         // read at most, which keeps it terminated.
         const bool text = n > 0 && buf[0] != '\0';
         std::printf("ok %s %u:%u ioctl=%s read=%zd%s%s\n", type, major(st.st_rdev), minor(st.st_rdev), control, n,
                     text ? " " : "", text ? buf : "");
         return 0;
     }},
    // block-size PATH: the block layer's size requests on a node.
    {"block-size", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         int logical = 0;
         unsigned physical = 0;
         unsigned long sectors = 0;
         uint64_t bytes = 0;
         // Each request writes a type of its own width, so the four variables must keep their
         // types. BLKGETSIZE counts in units of 512 bytes whatever the logical block size is: 2048
         // sectors are 1048576 bytes. The conditions stop at the first failure, leaving its errno
         // for err().
         if (fd < 0 || ioctl(fd, BLKSSZGET, &logical) != 0 || ioctl(fd, BLKPBSZGET, &physical) != 0 ||
             ioctl(fd, BLKGETSIZE, &sectors) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
             return err();
         std::printf("ok logical=%d physical=%u sectors=%lu bytes=%llu\n", logical, physical, sectors,
                     static_cast<unsigned long long>(bytes));
         return 0;
     }},
    // pass-loop COUNT: fstat and FIONREAD, COUNT times each, on a pipe, which
    // the layer leaves alone.
    {"pass-loop", [](const args& a) {
         int ends[2];
         if (pipe(ends) != 0) return err();
         for (unsigned i = 0; i < number(a[0]); ++i) {
             struct stat st;
             int queued = 0;
             // The first round that fails ends the loop with its errno, so "ok" means that all the
             // rounds went through. Nothing was written to the pipe, and the queued count is not
             // printed.
             if (fstat(ends[0], &st) != 0 || ioctl(ends[0], FIONREAD, &queued) != 0) return err();
         }
         std::printf("ok\n");
         return 0;
     }},
    {"poll", [](const args& a) {
         // poll PATH TIMEOUT [read]: POLLPRI on a stream of the file, optionally
         // after reading it once ("polling" on standard error once it is open).
         FILE* f = fopen(a[0].c_str(), "r");
         if (f == nullptr) return err();
         // Reading goes to the end of the file, not just one buffer, and the contents are thrown
         // away. The descriptor then stands at the end when the wait starts.
         if (a.size() > 2 && a[2] == "read") {
             char buf[4096];
             while (fread(buf, 1, sizeof buf, f) > 0) {
             }
         }
         pollfd p{fileno(f), POLLPRI, 0};
         polling();
         // The timeout is in milliseconds, and a negative one waits without limit. When time runs
         // out the line is "ok 0 revents=0x0", which is a success here and not an error.
         const int rc = poll(&p, 1, std::atoi(a[1].c_str()));
         if (rc < 0) return err();
         std::printf("ok %d revents=0x%x\n", rc, static_cast<unsigned>(p.revents));
         return 0;
     }},
    {"__poll_chk", [](const args& a) {
         FILE* f = fopen(a[0].c_str(), "r");
         if (f == nullptr) return err();
         pollfd p{fileno(f), POLLPRI, 0};
         polling();
         // The extra argument is the size in bytes of the pollfd array, here one element, against
         // which the check holds the count of 1.
         const int rc = __poll_chk(&p, 1, std::atoi(a[1].c_str()), sizeof p);
         if (rc < 0) return err();
         std::printf("ok %d revents=0x%x\n", rc, static_cast<unsigned>(p.revents));
         return 0;
     }},
    {"pread64", [](const args& a) {
         // pread64 PATH OFFSET: ten bytes from there.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         char buf[10];
         return show_size(pread64(fd, buf, sizeof buf, std::atol(a[1].c_str())), "read");
     }},
    {"write", [](const args& a) { return show_size(write(open_rw(a[0]), "data\n", 5), "wrote"); }},
    {"pwrite", [](const args& a) {
         // pwrite PATH OFFSET: "data\n" there.
         return show_size(pwrite(open_rw(a[0]), "data\n", 5, std::atol(a[1].c_str())), "wrote");
     }},
    {"pwrite64", [](const args& a) {
         return show_size(pwrite64(open_rw(a[0]), "data\n", 5, std::atol(a[1].c_str())), "wrote");
     }},
    {"fchmod", [](const args& a) { return rc_line(fchmod(open(a[0].c_str(), O_RDONLY), 0660)); }},
    {"fchown", [](const args& a) { return rc_line(fchown(open(a[0].c_str(), O_RDONLY), getuid(), getgid())); }},
    {"futimens", [](const args& a) { return rc_line(futimens(open(a[0].c_str(), O_RDONLY), nullptr)); }},
    {"mmap", [](const args& a) {
         // mmap PATH: its first page mapped, and its first byte.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
         if (p == MAP_FAILED) return err();
         // Touches the mapped page, which a successful mmap alone does not prove readable. The
         // file needs at least one byte: access to a page wholly beyond the end of a file raises
         // SIGBUS.
         std::printf("ok first=%c\n", *static_cast<const char*>(p));
         return 0;
     }},
    {"mmap64", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         void* p = mmap64(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
         if (p == MAP_FAILED) return err();
         std::printf("ok first=%c\n", *static_cast<const char*>(p));
         return 0;
     }},
    {"poll-fd", [](const args& a) {
         // poll-fd FD TIMEOUT: POLLPRI on a descriptor the probe was given.
         pollfd p{std::atoi(a[0].c_str()), POLLPRI, 0};
         polling();
         const int rc = poll(&p, 1, std::atoi(a[1].c_str()));
         if (rc < 0) return err();
         std::printf("ok %d revents=0x%x\n", rc, static_cast<unsigned>(p.revents));
         return 0;
     }},
    {"select", [](const args& a) { return wait_select(a, false); }},
    {"epoll_wait", [](const args& a) { return wait_epoll(a, epoll_call::wait); }},
    {"epoll_pwait", [](const args& a) { return wait_epoll(a, epoll_call::pwait); }},
    {"epoll_pwait2", [](const args& a) { return wait_epoll(a, epoll_call::pwait2); }},
    {"inotify_add_watch", [](const args& a) {
         // inotify_add_watch PATH: a watch of PATH, then PATH opened: the first event's mask.
         const int in = inotify_init1(IN_CLOEXEC);
         // The watch is in place before the path is opened, so the open queues the event that the
         // read further down picks up. In the other order that read would find nothing and wait.
         if (in < 0 || inotify_add_watch(in, a[0].c_str(), IN_OPEN) < 0) return err();
         if (open(a[0].c_str(), O_RDONLY) < 0) return err();
         // An event is a fixed header that a name of up to NAME_MAX bytes and its zero may follow;
         // a buffer too small for the next event makes the read fail. The alignment allows the
         // cast to inotify_event below.
         alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
         if (read(in, buf, sizeof buf) <= 0) return err();
         std::printf("ok mask=0x%x\n", reinterpret_cast<const inotify_event*>(buf)->mask);
         return 0;
     }},
    {"pselect", [](const args& a) { return wait_select(a, true); }},
    {"fdopen", [](const args& a) {
         // fdopen PATH: a stream of libc's own on the descriptor, read to its end.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         return dump(fdopen(fd, "r"));
     }},
    {"readv", [](const args& a) {
         // readv PATH: the file to its end in pairs of pieces.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         char one[7], two[50];
         for (;;) {
             // Seven and fifty bytes make 57 to a call, so a longer file is read in several calls
             // and the split between the two pieces falls at uneven places in the text.
             iovec v[2] = {{one, sizeof one}, {two, sizeof two}};
             const ssize_t n = readv(fd, v, 2);
             if (n < 0) return err();
             if (n == 0) return 0;
             // readv fills the first piece before the second. With n = 20, seven bytes come from
             // one and 13 from two; with n = 5 all come from one and two is not touched.
             fwrite(one, 1, std::min<size_t>(static_cast<size_t>(n), sizeof one), stdout);
             if (static_cast<size_t>(n) > sizeof one) fwrite(two, 1, static_cast<size_t>(n) - sizeof one, stdout);
         }
     }},
    {"reopen", [](const args& a) {
         // reopen PATH: opened again through /proc/self/fd, read to the end,
         // then the status of that link.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         const std::string link = "/proc/self/fd/" + std::to_string(fd);
         // Opening the link makes a new open file with an offset of its own, starting at 0. drain
         // has already printed the error if there was one, so this returns 1 without a second
         // line.
         if (drain(open(link.c_str(), O_RDONLY)) != 0) return 1;
         struct stat st;
         return show(stat(link.c_str(), &st), st);
     }},
    {"fork-offset", [](const args& a) {
         // fork-offset PATH: the parent reads 10 bytes, a child 10 more,
         // the parent 10 again; the offset the parent sees then, and the bytes.
         const int fd = open(a[0].c_str(), O_RDONLY);
         char buf[10];
         if (fd < 0 || read(fd, buf, 10) != 10) return err();
         // After a fork both processes share one open file and so one offset. The parent stands at
         // 10, the child's read moves it to 20, and the parent's next read takes bytes 20 to 29.
         const pid_t child = fork();
         // _exit ends the child without flushing streams or running exit handlers it inherited
         // from the parent. Its status tells the parent whether it got its ten bytes.
         if (child == 0) _exit(read(fd, buf, 10) == 10 ? 0 : 1);
         int status = 0;
         // Waiting here fixes the order of the reads. Without it the parent could read before the
         // child, and the bytes it prints would vary from run to run.
         if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return err();
         if (read(fd, buf, 10) != 10) return err();
         // Moving by 0 from the current place asks for the offset without changing it: 30 when it
         // is shared. The buffer has no terminating zero, so the precision limits the print to ten
         // bytes.
         std::printf("ok at=%lld %.10s\n", static_cast<long long>(lseek(fd, 0, SEEK_CUR)), buf);
         return 0;
     }},
    {"closed-behind", [](const args& a) {
         // closed-behind PATH close_range|fclose: two descriptors of PATH
         // closed where no wrapper sees it, their numbers taken by a pipe.
         const int first = open(a[0].c_str(), O_RDONLY);
         const int second = open(a[0].c_str(), O_RDONLY);
         // The numbers must be neighbours, because close_range is given them as one span and the
         // pipe has to take exactly these two.
         if (first < 0 || second != first + 1) return err();
         if (a[1] == "fclose") {
             // fclose closes the descriptor from within libc, not by a call that the program makes
             // to close.
             fclose(fdopen(first, "r"));
             fclose(fdopen(second, "r"));
         } else if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(second), 0) != 0) {
             return err();
         }
         int p[2];
         // The pipe takes the two lowest free numbers, which are those just closed. Any other
         // result means the case under test did not arise.
         if (pipe(p) != 0 || p[0] != first || p[1] != second) return err();
         if (write(p[1], "pipe", 4) != 4) return err();
         close(p[1]);
         char buf[10];
         const ssize_t n = read(p[0], buf, sizeof buf);
         if (n < 0) return err();
         std::printf("ok read=%.*s\n", static_cast<int>(n), buf);
         return 0;
     }},
    {"open-flags", [](const args& a) {
         // open-flags PATH path|directory|exclusive: opened with O_PATH, O_DIRECTORY or
         // O_EXCL, then read.
         const int fd = open(a[0].c_str(), a[1] == "path"        ? O_PATH
                                           : a[1] == "exclusive" ? O_RDONLY | O_EXCL
                                                                 : O_RDONLY | O_DIRECTORY);
         // Some of these opens may fail already, such as O_DIRECTORY on something that is no
         // directory, and show_read reports that. An O_PATH descriptor does open, but it cannot be
         // read, so there the error comes from the read.
         return show_read(fd);
     }},
    {"write-text", [](const args& a) {
         // write-text PATH wronly|rdwr TEXT: opened for writing, then the text
         // written at once; "err" names the errno of the open, "err write" of
         // the write.
         const int fd = open(a[0].c_str(), a[1] == "rdwr" ? O_RDWR : O_WRONLY);
         if (fd < 0) return err();
         // The bytes of the text and nothing more: no newline or closing zero is added, so
         // "faulty" gives "ok wrote=6".
         const ssize_t n = write(fd, a[2].data(), a[2].size());
         // The separate wording shows which step was refused. The privilege tests depend on it:
         // another user gets "err EACCES" from the open, while root without CAP_SYS_ADMIN gets
         // "err write EACCES".
         if (n < 0) {
             std::printf("err write %s\n", strerrorname_np(errno));
             return 1;
         }
         return show_size(n, "wrote");
     }},
    {"lseek", [](const args& a) {
         // lseek PATH: the end of the file.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         return show_size(lseek(fd, 0, SEEK_END), "end");
     }},
    {"lseek64", [](const args& a) {
         // lseek64 PATH: skips five bytes, then reads ten.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         // The descriptor is new and stands at 0, so five bytes on from there has to be 5.
         // show_read then goes on from that place and takes bytes 5 to 14.
         if (lseek64(fd, 5, SEEK_CUR) != 5) return err();
         return show_read(fd);
     }},
    {"fileno", [](const args& a) {
         // The descriptor behind a stream answers fstat.
         FILE* f = fopen(a[0].c_str(), "r");
         if (f == nullptr) return err();
         struct stat st;
         return show(fstat(fileno(f), &st), st);
     }},
    {"fileno_unlocked", [](const args& a) {
         FILE* f = fopen(a[0].c_str(), "r");
         if (f == nullptr) return err();
         struct stat st;
         return show(fstat(fileno_unlocked(f), &st), st);
     }},
    {"fclose", [](const args& a) {
         // fclose closes the descriptor that fileno gave.
         FILE* f = fopen(a[0].c_str(), "r");
         if (f == nullptr) return err();
         const int fd = fileno(f);
         // A stream need not have a descriptor, and fileno then gives -1. The number is fetched
         // before fclose because the stream may not be touched afterwards.
         if (fd < 0) return err();
         fclose(f);
         // F_GETFD has no effect on the descriptor and fails with EBADF when the number is not
         // open, which makes it a plain test for being closed.
         std::printf(fcntl(fd, F_GETFD) < 0 && errno == EBADF ? "ok closed\n" : "ok still open\n");
         return 0;
     }},
    {"close", [](const args& a) {
         // After close the number belongs to whatever comes next, here a pipe
         // made behind the layer's back.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         close(fd);
         int p[2];
         if (pipe(p) != 0) return err();
         // The comparison is with the reading end, p[0], which gets the lower of the two numbers.
         // If it is not the old one, the read below would say nothing about reuse.
         if (p[0] != fd) return std::printf("err number not reused\n"), 1;
         if (write(p[1], "pipe", 4) != 4) return err();
         char buf[10] = {};
         // Reads by the old number fd, now the pipe's. Four bytes go into a zeroed buffer of ten,
         // so it can be printed as a string: "ok read=pipe".
         if (read(fd, buf, sizeof buf) < 0) return err();
         std::printf("ok read=%s\n", buf);
         return 0;
     }},
    {"dup", [](const args& a) { return show_read(dup(open(a[0].c_str(), O_RDONLY))); }},
    {"dup2", [](const args& a) { return show_read(dup2(open(a[0].c_str(), O_RDONLY), 100)); }},
    {"dup3", [](const args& a) { return show_read(dup3(open(a[0].c_str(), O_RDONLY), 101, O_CLOEXEC)); }},
    {"fcntl", [](const args& a) { return show_read(fcntl(open(a[0].c_str(), O_RDONLY), F_DUPFD, 50)); }},
    {"fcntl64", [](const args& a) { return show_read(fcntl64(open(a[0].c_str(), O_RDONLY), F_DUPFD_CLOEXEC, 60)); }},
    {"copy_file_range", [](const args& a) {
         const int in = open(a[0].c_str(), O_RDONLY);
         // The target is a file in anonymous memory, so the copy leaves nothing behind on any file
         // system.
         const int out = memfd_create("probe", 0);
         if (in < 0 || out < 0) return err();
         return show_size(copy_file_range(in, nullptr, out, nullptr, 10, 0), "copied");
     }},
    {"sendfile", [](const args& a) {
         const int in = open(a[0].c_str(), O_RDONLY);
         const int out = memfd_create("probe", 0);
         if (in < 0 || out < 0) return err();
         // sendfile names the target first, the reverse of copy_file_range. The null offset makes
         // it read from the descriptor's own place and move that on.
         return show_size(sendfile(out, in, nullptr, 10), "copied");
     }},
    {"sendfile64", [](const args& a) {
         const int in = open(a[0].c_str(), O_RDONLY);
         const int out = memfd_create("probe", 0);
         if (in < 0 || out < 0) return err();
         return show_size(sendfile64(out, in, nullptr, 10), "copied");
     }},
    {"readdir", [](const args& a) { return list_typed<dirent>(a[0], [](DIR* d) { return readdir(d); }); }},
    {"readdir64", [](const args& a) { return list_typed<dirent64>(a[0], [](DIR* d) { return readdir64(d); }); }},
    {"order", [](const args& a) {
         // order PATH: the names in the order readdir gives them, again
         // after rewinddir (by readdir64), and from the place telldir gave
         // after the fourth (seekdir).
         DIR* d = opendir(a[0].c_str());
         if (d == nullptr) return err();
         std::string first, rewound, resumed;
         long at = -1;
         int count = 0;
         while (const dirent* e = readdir(d)) {
             first += std::string(" ") + e->d_name;
             // The place is taken after the fourth name, so reading resumes with the fifth: of six
             // names, "resumed" lists the last two. Dot names count here, as none are skipped.
             // With fewer than four, at stays -1 and "resumed" is empty.
             if (++count == 4) at = telldir(d);
         }
         rewinddir(d);
         while (const dirent64* e = readdir64(d)) rewound += std::string(" ") + e->d_name;
         if (at >= 0) {
             seekdir(d, at);
             while (const dirent* e = readdir(d)) resumed += std::string(" ") + e->d_name;
         }
         closedir(d);
         std::printf("ok%s\nrewound%s\nresumed%s\n", first.c_str(), rewound.c_str(), resumed.c_str());
         return 0;
     }},
    {"closedir", [](const args& a) {
         // closedir PATH REAL-DIRECTORY NAME: after closedir the number is
         // reused by a directory opened behind the layer's back (a raw system
         // call), which must look like the plain directory it is.
         DIR* d = opendir(a[0].c_str());
         if (d == nullptr) return err();
         // The number has to be asked for while the directory is still open, since d is invalid
         // after closedir.
         const int fd = dirfd(d);
         closedir(d);
         const int again = static_cast<int>(syscall(SYS_openat, AT_FDCWD, a[1].c_str(), O_RDONLY | O_DIRECTORY));
         // The raw open gets the lowest free number, which should be the one closedir released. If
         // it is another, the lookup below would test nothing, so the run ends with its own
         // message.
         if (again != fd) return std::printf("err number not reused\n"), 1;
         struct stat st;
         return show(fstatat(again, a[2].c_str(), &st, 0), st);
     }},
    {"getxattr", [](const args& a) { char v[64]; return show_size(getxattr(a[0].c_str(), "user.mdsim", v, sizeof v), "size"); }},
    {"lgetxattr", [](const args& a) { char v[64]; return show_size(lgetxattr(a[0].c_str(), "user.mdsim", v, sizeof v), "size"); }},
    {"listxattr", [](const args& a) { char v[256]; return show_size(listxattr(a[0].c_str(), v, sizeof v), "size"); }},
    {"llistxattr", [](const args& a) { char v[256]; return show_size(llistxattr(a[0].c_str(), v, sizeof v), "size"); }},
    {"sleep", [](const args& a) {
         // sleep returns the seconds it did not sleep, so nonzero means that a signal cut it
         // short.
         if (sleep(static_cast<unsigned>(std::atol(a[0].c_str()))) != 0) return err();
         std::printf("ok\n");
         return 0;
     }},
    {"nanosleep", [](const args& a) { return timed_sleep(a, [](const timespec* t, timespec* l) { return nanosleep(t, l); }); }},
    {"clock_nanosleep", [](const args& a) {
         return timed_sleep(a, [](const timespec* t, timespec* l) {
             const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, t, l);
             // clock_nanosleep returns the error number and does not set errno, so it is copied
             // there for err() to find.
             errno = rc;
             return rc;
         });
     }},
    {"creat", [](const args& a) { return made(creat(a[0].c_str(), 0600)); }},
    {"creat64", [](const args& a) { return made(creat64(a[0].c_str(), 0600)); }},
    {"freopen", [](const args& a) { return dump(freopen(a[0].c_str(), "r", stdin)); }},
    {"freopen64", [](const args& a) { return dump(freopen64(a[0].c_str(), "r", stdin)); }},
    {"truncate", [](const args& a) { return rc_line(truncate(a[0].c_str(), std::atol(a[1].c_str()))); }},
    {"truncate64", [](const args& a) { return rc_line(truncate64(a[0].c_str(), std::atol(a[1].c_str()))); }},
    {"ftruncate", [](const args& a) { return rc_line(ftruncate(open(a[0].c_str(), O_WRONLY), 0)); }},
    {"ftruncate64", [](const args& a) { return rc_line(ftruncate64(open(a[0].c_str(), O_WRONLY), 0)); }},
    {"chmod", [](const args& a) { return rc_line(chmod(a[0].c_str(), number(a[1]))); }},
    {"lchmod", [](const args& a) { return rc_line(lchmod(a[0].c_str(), number(a[1]))); }},
    {"fchmodat", [](const args& a) { return rc_line(fchmodat(AT_FDCWD, a[0].c_str(), number(a[1]), 0)); }},
    {"chown", [](const args& a) { return rc_line(chown(a[0].c_str(), getuid(), getgid())); }},
    {"lchown", [](const args& a) { return rc_line(lchown(a[0].c_str(), getuid(), getgid())); }},
    {"fchownat", [](const args& a) { return rc_line(fchownat(AT_FDCWD, a[0].c_str(), getuid(), getgid(), 0)); }},
    // The times of a file set to a second after the epoch (or now, with "now").
    {"utime", [](const args& a) {
         // Any second argument makes the pointer null, which asks for the present time. Otherwise
         // both times are set to 1 and the line reads "ok mtime=1".
         const utimbuf t{1, 1};
         return show_mtime(utime(a[0].c_str(), a.size() > 1 ? nullptr : &t), a[0]);
     }},
    {"utimes", [](const args& a) { const timeval t[2] = {{1, 0}, {1, 0}}; return show_mtime(utimes(a[0].c_str(), t), a[0]); }},
    {"lutimes", [](const args& a) { const timeval t[2] = {{1, 0}, {1, 0}}; return show_mtime(lutimes(a[0].c_str(), t), a[0]); }},
    {"futimesat", [](const args& a) {
         const timeval t[2] = {{1, 0}, {1, 0}};
         return show_mtime(futimesat(AT_FDCWD, a[0].c_str(), t), a[0]);
     }},
    {"utimensat", [](const args& a) {
         const timespec t[2] = {{1, 0}, {1, 0}};
         return show_mtime(utimensat(AT_FDCWD, a[0].c_str(), t, 0), a[0]);
     }},
    {"link", [](const args& a) { return rc_line(link(a[0].c_str(), a[1].c_str())); }},
    {"linkat", [](const args& a) { return rc_line(linkat(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str(), 0)); }},
    {"symlink", [](const args& a) { return rc_line(symlink(a[0].c_str(), a[1].c_str())); }},
    {"symlinkat", [](const args& a) { return rc_line(symlinkat(a[0].c_str(), AT_FDCWD, a[1].c_str())); }},
    {"rename", [](const args& a) { return rc_line(rename(a[0].c_str(), a[1].c_str())); }},
    {"renameat", [](const args& a) { return rc_line(renameat(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str())); }},
    {"renameat2", [](const args& a) { return rc_line(renameat2(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str(), 0)); }},
    {"remove", [](const args& a) { return rc_line(remove(a[0].c_str())); }},
    {"readlink", [](const args& a) { char b[256]; return show_link(readlink(a[0].c_str(), b, sizeof b), b); }},
    {"readlinkat", [](const args& a) { char b[256]; return show_link(readlinkat(AT_FDCWD, a[0].c_str(), b, sizeof b), b); }},
    {"__readlink_chk", [](const args& a) { char b[256]; return show_link(__readlink_chk(a[0].c_str(), b, sizeof b, sizeof b), b); }},
    {"__readlinkat_chk", [](const args& a) {
         char b[256];
         return show_link(__readlinkat_chk(AT_FDCWD, a[0].c_str(), b, sizeof b, sizeof b), b);
     }},
    {"realpath", [](const args& a) { char b[PATH_MAX]; return show_text(realpath(a[0].c_str(), b)); }},
    {"__realpath_chk", [](const args& a) { char b[PATH_MAX]; return show_text(__realpath_chk(a[0].c_str(), b, sizeof b)); }},
    {"canonicalize_file_name", [](const args& a) {
         char* r = canonicalize_file_name(a[0].c_str());
         // The result is allocated by libc, so it is printed before the free and the exit status
         // is kept across it.
         const int rc = show_text(r);
         free(r);
         return rc;
     }},
    // The file system's identity, which tells the machine's from the real one's.
    {"statfs", [](const args& a) {
         struct statfs f;
         if (statfs(a[0].c_str(), &f) != 0) return err();
         std::printf("ok type=0x%lx fsid=%x:%x\n", static_cast<unsigned long>(f.f_type), f.f_fsid.__val[0], f.f_fsid.__val[1]);
         return 0;
     }},
    {"statfs64", [](const args& a) {
         struct statfs64 f;
         if (statfs64(a[0].c_str(), &f) != 0) return err();
         std::printf("ok type=0x%lx fsid=%x:%x\n", static_cast<unsigned long>(f.f_type), f.f_fsid.__val[0], f.f_fsid.__val[1]);
         return 0;
     }},
    {"statvfs", [](const args& a) {
         struct statvfs f;
         if (statvfs(a[0].c_str(), &f) != 0) return err();
         std::printf("ok fsid=%lx\n", f.f_fsid);
         return 0;
     }},
    {"statvfs64", [](const args& a) {
         struct statvfs64 f;
         if (statvfs64(a[0].c_str(), &f) != 0) return err();
         std::printf("ok fsid=%lx\n", f.f_fsid);
         return 0;
     }},
    {"pathconf", [](const args& a) {
         // pathconf also returns -1 when there is no limit, and then leaves errno as it was.
         // Clearing it first keeps an older error from being named as the reason.
         errno = 0;
         const long n = pathconf(a[0].c_str(), _PC_NAME_MAX);
         if (n < 0) return err();
         std::printf("ok name_max=%ld\n", n);
         return 0;
     }},
    {"mkfifo", [](const args& a) { return rc_line(mkfifo(a[0].c_str(), 0600)); }},
    {"mkfifoat", [](const args& a) { return rc_line(mkfifoat(AT_FDCWD, a[0].c_str(), 0600)); }},
    {"euidaccess", [](const args& a) { return rc_line(euidaccess(a[0].c_str(), R_OK)); }},
    {"eaccess", [](const args& a) { return rc_line(eaccess(a[0].c_str(), R_OK)); }},
    {"setxattr", [](const args& a) { return rc_line(setxattr(a[0].c_str(), "user.mdsim", "v", 1, 0)); }},
    {"lsetxattr", [](const args& a) { return rc_line(lsetxattr(a[0].c_str(), "user.mdsim", "v", 1, 0)); }},
    {"removexattr", [](const args& a) { return rc_line(removexattr(a[0].c_str(), "user.mdsim")); }},
    {"lremovexattr", [](const args& a) { return rc_line(lremovexattr(a[0].c_str(), "user.mdsim")); }},
    // chdir DIR [HOW]: into DIR, then the working directory as HOW asks it
    // (getcwd by default).
    {"chdir", [](const args& a) {
         // Moves the whole process, which no later entry notices because main runs one and ends.
         if (chdir(a[0].c_str()) != 0) return err();
         return show_cwd(a.size() > 1 ? a[1] : "getcwd");
     }},
    {"fchdir", [](const args& a) {
         const int fd = open(a[0].c_str(), O_RDONLY | O_DIRECTORY);
         if (fd < 0 || fchdir(fd) != 0) return err();
         return show_cwd("getcwd");
     }},
    // chdir-stat DIR NAME: into DIR, then stat of NAME relative to it.
    {"chdir-stat", [](const args& a) {
         if (chdir(a[0].c_str()) != 0) return err();
         struct stat st;
         return show(stat(a[1].c_str(), &st), st);
     }},
    {"scandir", [](const args& a) {
         struct dirent** l = nullptr;
         // Without a filter the dot names come back as well, and show_scan leaves them out. It
         // also frees the list, so l must not be used after it.
         const int n = scandir(a[0].c_str(), &l, nullptr, alphasort);
         return show_scan(n, l);
     }},
    {"scandir64", [](const args& a) {
         struct dirent64** l = nullptr;
         const int n = scandir64(a[0].c_str(), &l, no_dots64, alphasort64);
         return show_scan(n, l);
     }},
    {"scandirat", [](const args& a) {
         struct dirent** l = nullptr;
         const int n = scandirat(AT_FDCWD, a[0].c_str(), &l, no_dots, alphasort);
         return show_scan(n, l);
     }},
    {"scandirat64", [](const args& a) {
         struct dirent64** l = nullptr;
         const int n = scandirat64(AT_FDCWD, a[0].c_str(), &l, nullptr, nullptr);
         return show_scan(n, l);
     }},
    {"glob", [](const args& a) {
         glob_t g;
         // glob runs as the first argument, and g, passed by reference, is read once it is filled.
         // The paths belong to g, so globfree has to wait until they are printed.
         const int rc = show_glob(glob(a[0].c_str(), 0, nullptr, &g), g);
         globfree(&g);
         return rc;
     }},
    {"glob64", [](const args& a) {
         glob64_t g;
         const int rc = show_glob(glob64(a[0].c_str(), 0, nullptr, &g), g);
         globfree64(&g);
         return rc;
     }},
    {"ftw", [](const args& a) {
         // A lambda without captures turns into the plain function pointer that ftw takes. Its 0
         // tells the walk to go on, and the 4 is how many directories may be held open at once.
         return show_walk(ftw(a[0].c_str(), [](const char* p, const struct stat* st, int) { walk_seen(p, st); return 0; }, 4));
     }},
    {"ftw64", [](const args& a) {
         return show_walk(ftw64(a[0].c_str(), [](const char* p, const struct stat64* st, int) { walk_seen(p, st); return 0; }, 4));
     }},
    {"nftw", [](const args& a) {
         return show_walk(nftw(a[0].c_str(), [](const char* p, const struct stat* st, int, FTW* at) {
             walk_seen(p, st);
             const char* slash = std::strrchr(p, '/');
             // base is the offset of the last name within the path: 5 for "/dev/loop0", where
             // "loop0" starts. A wrong offset adds "bad base" to the list, which spoils the output
             // a test compares.
             if (std::strcmp(p + at->base, slash != nullptr ? slash + 1 : p) != 0) walked.push_back("bad base");
             return 0;
         }, 4, FTW_PHYS));
     }},
    {"nftw64", [](const args& a) {
         return show_walk(nftw64(a[0].c_str(), [](const char* p, const struct stat64* st, int, FTW*) {
             // Each entry below the top is reached from its own directory.
             walk_seen(p, st);
             char cwd[4096];
             const std::string dir = std::string(p).substr(0, std::string(p).rfind('/'));
             // With FTW_CHDIR the working directory is the one that holds the entry, so for
             // "/dev/md/x" it has to be "/dev/md". The search from p + 1 passes over a top such as
             // "/dev", where cutting at the last slash would leave an empty name to compare.
             if (std::strchr(p + 1, '/') != nullptr && (getcwd(cwd, sizeof cwd) == nullptr || dir != cwd))
                 walked.push_back(std::string(p) + ":bad-cwd");
             return 0;
         }, 4, FTW_CHDIR | FTW_PHYS));
     }},
    // mkstemp TEMPLATE [VARIANT]: the name made, as the program's template now holds it.
    {"mkstemp", [](const args& a) {
         // A copy that may be written to, because these functions put the chosen characters over
         // the X's in place. Afterwards t holds the real name.
         std::string t = a[0];
         const std::string v = a.size() > 1 ? a[1] : "mkstemp";
         // Counts what follows the last X: "/tmp/aXXXXXX.txt" has 16 characters and its last X at
         // 11, so 16 - 11 - 1 = 4 for ".txt". The variants with an s in their name need it to find
         // the X's.
         const int suffix = static_cast<int>(t.size() - t.rfind('X') - 1);
         const int fd = v == "mkstemp64"     ? mkstemp64(t.data())
                        : v == "mkostemp"    ? mkostemp(t.data(), O_CLOEXEC)
                        : v == "mkostemp64"  ? mkostemp64(t.data(), O_CLOEXEC)
                        : v == "mkstemps"    ? mkstemps(t.data(), suffix)
                        : v == "mkstemps64"  ? mkstemps64(t.data(), suffix)
                        : v == "mkostemps"   ? mkostemps(t.data(), suffix, O_CLOEXEC)
                        : v == "mkostemps64" ? mkostemps64(t.data(), suffix, O_CLOEXEC)
                        : v == "mkdtemp"     ? (mkdtemp(t.data()) != nullptr ? 0 : -1)
                                             : mkstemp(t.data());
         if (fd < 0) return err();
         struct stat st;
         // Looks the new name up again, so the line shows not just the name but that something of
         // the right kind exists under it: " d" for mkdtemp, " f" for the others.
         return show_text((t + (stat(t.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) ? " d" : " f" : " missing")).c_str());
     }},
    {"name_to_handle_at", [](const args& a) {
         char room[sizeof(file_handle) + MAX_HANDLE_SZ];
         auto* h = reinterpret_cast<file_handle*>(room);
         // The handle's bytes follow the structure in the same buffer, and the call needs to be
         // told how many fit there before it runs; with too little room it fails with EOVERFLOW.
         h->handle_bytes = MAX_HANDLE_SZ;
         int mount_id = 0;
         return rc_line(name_to_handle_at(AT_FDCWD, a[0].c_str(), h, &mount_id, 0));
     }},
    // exec VARIANT PROGRAM [empty]: PROGRAM ran, with this environment or an
    // empty one (the list and vector forms with environ get it without
    // MDSIM_ROOT instead).
    {"exec", [](const args& a) {
         const std::string& v = a[0];
         const char* program = a[1].c_str();
         const bool empty = a.size() > 2;
         // The variants named here take an environment as an argument and can be given an empty
         // one. The others use this process's environ, so the variable is removed from that.
         if (empty && v != "execve" && v != "execvpe" && v != "execle" && v != "fexecve" && v != "posix_spawn" &&
             v != "posix_spawnp")
             unsetenv("MDSIM_ROOT");
         char* none[] = {nullptr};
         char* const* env = empty ? none : environ;
         char* argv[] = {const_cast<char*>(program), const_cast<char*>("ran"), nullptr};
         // A successful exec replaces the program together with its stream buffers, and text still
         // held in them would be lost.
         std::fflush(stdout);
         // An exec that succeeds does not return, so at most one of these lines has an effect, and
         // reaching the err() at the end means that it failed.
         if (v == "execve") execve(program, argv, env);
         if (v == "execv") execv(program, argv);
         if (v == "execvp") execvp(program, argv);
         if (v == "execvpe") execvpe(program, argv, env);
         if (v == "execl") execl(program, program, "ran", nullptr);
         if (v == "execlp") execlp(program, program, "ran", nullptr);
         if (v == "execle") execle(program, program, "ran", nullptr, env);
         // The descriptor closes on exec, which suits a binary. A script would fail with ENOENT,
         // as its interpreter could no longer open the file through that descriptor.
         if (v == "fexecve") fexecve(open(program, O_RDONLY | O_CLOEXEC), argv, env);
         if (v == "posix_spawn" || v == "posix_spawnp") {
             pid_t pid;
             const int rc = v == "posix_spawn" ? posix_spawn(&pid, program, nullptr, nullptr, argv, env)
                                               : posix_spawnp(&pid, program, nullptr, nullptr, argv, env);
             // posix_spawn returns the error number instead of setting errno, so it is put there
             // for err().
             if (rc != 0) return errno = rc, err();
             int status = 0;
             waitpid(pid, &status, 0);
             // The probe ends with the status of the program it started, or with 1 if a signal
             // killed that program.
             return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
         }
         return err();
     }},
    {"fts", [](const args& a) { return fts_walk<FTS, FTSENT>(a, fts_open, fts_read, fts_children, fts_close); }},
    {"fts64", [](const args& a) {
         return fts_walk<FTS64, FTSENT64>(a, fts64_open, fts64_read, fts64_children, fts64_close);
     }},
    {"close-under-signals", [](const args& a) {
         // close-under-signals COUNT: loops close(-1) while a timer handler
         // calls write(2), until the handler has written COUNT times. The
         // status file stays open so that the layer's table is in use.
         FILE* status = fopen("/proc/mdstat", "r");
         // Opened before the handler is installed and the timer started, since the handler writes
         // to this descriptor from its first call on.
         signal_sink = open("/dev/null", O_WRONLY);
         if (status == nullptr || signal_sink < 0) return err();
         struct sigaction action = {};
         action.sa_handler = write_from_handler;
         sigaction(SIGALRM, &action, nullptr);
         // The first signal comes after 200 microseconds and then one every 200, often enough to
         // land inside a running close. The loop ends when the handler has made its writes, so a
         // handler that got stuck would show as a hang and not as an error line.
         const itimerval every{{0, 200}, {0, 200}};
         setitimer(ITIMER_REAL, &every, nullptr);
         const long count = std::atol(a[0].c_str());
         while (signal_writes < count) close(-1);
         // A zero timer stops the signals before the result is printed, so none arrives in the
         // middle of it.
         const itimerval off{};
         setitimer(ITIMER_REAL, &off, nullptr);
         std::printf("ok\n");
         return 0;
     }},
};

}  // namespace

// Exit status 2 means that the probe was called wrongly, while 0 and 1 come from the entry itself,
// so a test can tell a mistyped entry from a call that failed.
int main(int argc, char** argv) {
    // in DIR ENTRY ARGUMENT...: the entry called from the working directory DIR.
    if (argc >= 5 && std::strcmp(argv[1], "in") == 0) {
        if (chdir(argv[2]) != 0) return err();
        // Shifts the arguments by two so that the entry stands at argv[1] again: "in /dev stat
        // loop0" has argc 5, then 3, and runs on as "stat loop0". The check for at least five
        // guarantees an entry and one argument after the shift.
        argv += 2;
        argc -= 2;
    }
    if (argc < 3 || entries.find(argv[1]) == entries.end()) {
        std::fprintf(stderr, "usage: mdsim_probe ENTRY ARGUMENT...\n");
        return 2;
    }
    // The name was found just above, so at() cannot throw. The strings are copied from what
    // follows it, and the entry's result becomes the exit status.
    return entries.at(argv[1])(args(argv + 2, argv + argc));
}
