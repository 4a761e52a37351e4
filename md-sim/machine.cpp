// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "model.h"
#include "node_record.h"
#include "pathnames.h"
#include "routes.h"

namespace mdsim {

std::string raw_mdstat_path(const std::string& root) { return root + "/proc/mdstat"; }
std::string state_path(const std::string& root) { return root + "/mdsim/state"; }
std::string log_path(const std::string& root) { return root + "/mdsim/log"; }
std::string lock_path(const std::string& root) { return root + "/mdsim/lock"; }
std::string mdstat_text_path(const std::string& root) { return root + "/mdsim/mdstat"; }

namespace {

bool read_whole(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool write_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // no progress and no reason: never for a regular file
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Version of the raw file: any rewrite changes one of these.
uint64_t raw_version(const struct stat& st) {
    uint64_t v = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000007ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    v = v * 31 + static_cast<uint64_t>(st.st_size);
    v = v * 31 + static_cast<uint64_t>(st.st_ino);
    return v;
}

}  // namespace

// The state file is replaced whole by rename, so a reader needs no lock.
std::optional<state> load_state(const std::string& root, std::string& error) {
    std::string text;
    error.clear();
    if (!read_whole(state_path(root), text)) {
        if (errno != ENOENT) error = state_path(root) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    auto parsed = parse_scenario(text, state_path(root), error);
    if (!parsed) return std::nullopt;
    // The state file holds the driver's state alone.
    if (!parsed->dirs.empty() || !parsed->nodes.empty()) {
        error = state_path(root) + ": holds nodes or directories, which the driver's state has not";
        return std::nullopt;
    }
    return std::move(parsed->driver);
}

std::optional<state> load_state(const std::string& root) {
    std::string error;
    auto s = load_state(root, error);
    if (!error.empty()) dprintf(2, "mdsim: %s\n", error.c_str());
    return s;
}

namespace {

// Changes of the state are made under an exclusive lock on a file beside it:
// read, change, write a new file and rename it into place. A process killed
// at any point leaves either the old or the new state.
class locked_state {
public:
    explicit locked_state(const std::string& root) : root_(root) {
        mkdir((root + "/mdsim").c_str(), 0755);
        fd_ = open(lock_path(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = state_path(root) + ": cannot change the state: " + lock_path(root) + ": " + std::strerror(errno);
        } else {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        loaded_ = load_state(root, load_error_);
    }
    ~locked_state() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    locked_state(const locked_state&) = delete;
    locked_state& operator=(const locked_state&) = delete;

    state* get() { return loaded_ ? &*loaded_ : nullptr; }
    // Why the state could not be loaded; empty when there is none at all.
    const std::string& load_error() const { return load_error_; }
    // Why the last save failed.
    const std::string& error() const { return error_; }

    bool save() { return loaded_ && save(*loaded_); }

    bool save(const state& s) {
        if (fd_ < 0) return false;
        const std::string tmp = state_path(root_) + ".new." + std::to_string(getpid());
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error_ = state_path(root_) + ": cannot save the state: " + std::strerror(errno);
            return false;
        }
        bool ok = write_whole(fd, format_state(s));
        int err = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && rename(tmp.c_str(), state_path(root_).c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            unlink(tmp.c_str());
            error_ = state_path(root_) + ": cannot save the state: " + std::strerror(err);
            return false;
        }
        // Readers that find the text out of date render their own and call for a refresh.
        write_mdstat_text(root_, s);
        return true;
    }

    void log(const std::string& line) {
        const int fd = open(log_path(root_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        write_whole(fd, line);
        close(fd);
    }

private:
    std::string root_;
    int fd_ = -1;
    std::optional<state> loaded_;
    std::string load_error_;
    std::string error_;
};

std::string log_line(pid_t pid, unsigned array_minor, const std::string& request, const std::string& argument,
                     const answer& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    return std::string(stamp) + " " + std::to_string(pid) + " md" + std::to_string(array_minor) + " " + request +
           " " + argument + " " + std::to_string(out.result) + " " + (out.result == 0 ? "-" : errno_name(out.error)) +
           "\n";
}

}  // namespace

std::optional<std::string> device_name(const std::string& root, unsigned major, unsigned minor) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root + "/dev", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const auto node = read_node_record(it->path().string());
        if (node && node->type == 'b' && node->major == major && node->minor == minor)
            return it->path().filename().string();
    }
    return std::nullopt;
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error) {
    locked_state locked(root);
    state* s = locked.get();
    if (s == nullptr) {
        error = !locked.load_error().empty() ? locked.load_error()
                                             : state_path(root) + ": " + std::strerror(ENOENT);
        return false;
    }
    if (change(*s)) ++s->generation;
    if (!locked.save()) {
        error = locked.error();
        return false;
    }
    return true;
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change) {
    std::string error;
    return change_state(root, change, error);
}

namespace {

// ROOT without its trailing "/" and "/." parts, so that the machine is built
// beside ROOT and renamed into it, never built inside it.
std::string machine_place(std::string root) {
    for (;;) {
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        else if (root.size() > 2 && root.ends_with("/.")) root.resize(root.size() - 1);
        else return root;
    }
}

// Adds what lies in the directory behind the machine's path SIMULATED.
bool walk_machine_dir(const std::string& root, const std::string& simulated, scenario& found, std::string& error) {
    namespace fs = std::filesystem;
    const std::string real = root + simulated;
    std::error_code ec;
    for (fs::directory_iterator it(real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string path = simulated + "/" + name;
        if (check_machine_path(path) != machine_path_check::ok) continue;
        if (name.find('\n') != std::string::npos) {
            // Scenario lines have no way to write it: refused, not left out.
            std::string shown = real + "/";
            for (const char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            error = shown + ": a name with a line break, which no scenario line can hold";
            return false;
        }
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            found.dirs.push_back(path);
            if (!walk_machine_dir(root, path, found, error)) return false;
        } else if (fs::is_regular_file(status)) {
            if (const auto node = read_node_record(it->path().string()))
                found.nodes.push_back({path, node->type, node->major, node->minor});
        }
    }
    if (ec) {
        error = real + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool machine_files(const std::string& root, scenario& sc, std::string& error) {
    scenario found;
    for (const std::string top : {paths::dev_dir, paths::run_dir}) {
        struct stat st;
        if (lstat((root + top).c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            error = root + top + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (top != paths::dev_dir) found.dirs.push_back(top);  // create_machine makes /dev anyway
        if (!walk_machine_dir(root, top, found, error)) return false;
    }
    // A node or directory brings the directories above it along.
    std::set<std::string> implied;
    const auto imply_parents = [&](std::string path) {
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
            path.resize(slash);
            implied.insert(path);
        }
    };
    for (const auto& d : found.dirs) imply_parents(d);
    for (const auto& n : found.nodes) imply_parents(n.path);
    sc.dirs.clear();
    for (const auto& d : found.dirs)
        if (!implied.contains(d)) sc.dirs.push_back(d);
    std::sort(sc.dirs.begin(), sc.dirs.end());
    sc.nodes = std::move(found.nodes);
    std::sort(sc.nodes.begin(), sc.nodes.end(), [](const node_decl& a, const node_decl& b) { return a.path < b.path; });
    return true;
}

int create_machine(const std::string& root, const scenario& sc, std::string& error) {
    namespace fs = std::filesystem;
    const std::string place = machine_place(root);
    std::error_code ec;
    struct stat st;
    if (stat(place.c_str(), &st) == 0) {
        const bool empty = S_ISDIR(st.st_mode) && fs::is_empty(place, ec);
        if (ec) {
            error = root + ": " + ec.message();
            return -1;
        }
        if (!empty) {
            error = root + ": exists and is not an empty directory";
            return -1;
        }
    } else if (errno != ENOENT) {
        error = root + ": " + std::strerror(errno);
        return -1;
    }
    // Built beside its place and renamed into it, so that a failure leaves
    // ROOT as it was. Its parent is not made: that would be left behind.
    const std::string tmp = place + ".mdsim-new." + std::to_string(getpid());
    fs::remove_all(tmp, ec);
    if (mkdir(tmp.c_str(), 0777) != 0) {
        error = root + ": " + std::strerror(errno);
        return -1;
    }
    const auto fail = [&](const std::string& what) {
        error = what;
        fs::remove_all(tmp, ec);
        return -1;
    };
    for (const char* d : {"/dev", "/var/run", "/mdsim"})
        if (!fs::create_directories(tmp + d, ec)) return fail(place + d + ": " + ec.message());
    for (const auto& d : sc.dirs) {
        fs::create_directories(tmp + d, ec);
        if (ec) return fail(place + d + ": " + ec.message());
    }
    for (const auto& n : sc.nodes) {
        fs::create_directories(fs::path(tmp + n.path).parent_path(), ec);
        if (ec) return fail(place + n.path + ": " + ec.message());
        if (make_node_record(tmp + n.path, {n.type, n.major, n.minor}, 0660) != 0)
            return fail(place + n.path + ": " + std::strerror(errno));
        chmod((tmp + n.path).c_str(), 0660);
    }
    const int fd = open(state_path(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(state_path(place) + ": " + std::strerror(errno));
    bool written = write_whole(fd, format_state(sc.driver));
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) return fail(state_path(place) + ": " + std::strerror(err));
    if (!write_mdstat_text(tmp, sc.driver)) return fail(mdstat_text_path(place) + ": " + std::strerror(errno));
    const int lock = open(lock_path(tmp).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return fail(lock_path(place) + ": " + std::strerror(errno));
    close(lock);
    if (rename(tmp.c_str(), place.c_str()) != 0) return fail(root + ": " + std::strerror(errno));
    return 0;
}

mdstat_view view_mdstat(const std::string& root) {
    mdstat_view view;
    const auto s = load_state(root);
    if (s && s->mdstat_unreadable) {
        view.error = EACCES;
        return view;
    }
    const uint64_t generation = s ? s->generation : 0;
    struct stat st;
    const std::string raw = raw_mdstat_path(root);
    if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(raw, view.text)) {
        view.version = raw_version(st) * 31 + generation;
        return view;
    }
    if (!s) {
        view.error = ENOENT;
        return view;
    }
    view.text = render_mdstat(*s);
    view.version = generation;
    return view;
}

uint64_t mdstat_version(const std::string& root) {
    // Asked many times a second while a program waits: a damaged state is
    // reported by the reads, not here.
    std::string damage;
    const auto s = load_state(root, damage);
    const uint64_t generation = s ? s->generation : 0;
    struct stat st;
    if (stat(raw_mdstat_path(root).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return raw_version(st) * 31 + generation;
    return generation;
}

int mdstat_open_error(const std::string& root) {
    const auto s = load_state(root);
    if (s && s->mdstat_unreadable) return EACCES;
    struct stat st;
    if (stat(raw_mdstat_path(root).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 0;
    return s ? 0 : ENOENT;
}

std::string mdstat_text(const state& s) { return s.mdstat_unreadable ? std::string() : render_mdstat(s); }

bool write_mdstat_text(const std::string& root, const state& s) {
    const std::string text = mdstat_text(s);
    const int fd = open(mdstat_text_path(root).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // One write, so that a reader sees old or new bytes at each place; the
    // cut last, so that the file is never shorter than the new text.
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool refresh_mdstat_text(const std::string& root) {
    // A change that changes nothing: the save writes the text.
    std::string error;
    return change_state(root, [](state&) { return false; }, error);
}

answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid) {
    locked_state locked(root);
    const state empty;  // a machine without arrays
    const state* s = locked.get() != nullptr ? locked.get() : &empty;
    if (!locked.load_error().empty()) dprintf(2, "mdsim: %s\n", locked.load_error().c_str());

    mdsim::request r;
    r.number = request;
    r.array = static_cast<int>(array_minor);
    r.value = value;
    const std::string name = request_name(request);
    const unsigned long number = kernel_request(request);
    std::string argument = "-";
    if (number == set_disk_faulty_request || number == hot_remove_disk_request || number == hot_add_disk_request)
        argument = std::to_string(value);
    if (number == get_disk_info_request && data != nullptr) {
        r.disk_number = static_cast<const disk_info*>(data)->number;
        argument = "number=" + std::to_string(r.disk_number);
    }

    const reply got = handle_request(*s, r, privileged, [&](unsigned maj, unsigned min) {
        return device_name(root, maj, min);
    });
    answer out{got.result, got.error, got.event};
    if (got.changed && s != &empty && !locked.save(got.next)) {
        // The driver's state cannot be kept: the change did not happen.
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        out = {-1, EIO, false};
    }
    if (out.result == 0 && data != nullptr) {
        if (number == get_disk_info_request) *static_cast<disk_info*>(data) = got.disk;
        else if (number == get_array_info_request) *static_cast<array_info*>(data) = got.array;
        else if (number == raid_version_request) *static_cast<version_info*>(data) = got.version;
    }
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", request);
    locked.log(log_line(pid, array_minor, name.empty() ? hex : name, argument, out));
    return out;
}

read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor) {
    // Most machines have no read faults: look without the lock first.
    const auto peek = load_state(root);
    if (!peek || peek->read_faults.empty()) return read_outcome::data;
    locked_state locked(root);
    state* s = locked.get();
    if (s == nullptr) return read_outcome::data;
    const read_outcome outcome = read_node(*s, major, minor);
    if (outcome == read_outcome::interrupted) locked.save();
    return outcome;
}

}  // namespace mdsim
