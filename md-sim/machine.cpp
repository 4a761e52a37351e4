// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "model.h"
#include "node_record.h"

namespace mdsim {

std::string raw_mdstat_path(const std::string& root) { return root + "/proc/mdstat"; }
std::string state_path(const std::string& root) { return root + "/mdsim/state"; }
std::string log_path(const std::string& root) { return root + "/mdsim/log"; }
std::string lock_path(const std::string& root) { return root + "/mdsim/lock"; }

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
                     const request_outcome& out) {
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

int create_machine(const std::string& root, const scenario& sc, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(root, ec) && (!fs::is_directory(root, ec) || !fs::is_empty(root, ec))) {
        error = root + ": exists and is not an empty directory";
        return -1;
    }
    // Built beside its place and renamed into it, so that a failure leaves no
    // half-made machine.
    const std::string tmp = root + ".mdsim-new." + std::to_string(getpid());
    fs::remove_all(tmp, ec);
    const auto fail = [&](const std::string& what) {
        error = what;
        fs::remove_all(tmp, ec);
        return -1;
    };
    for (const char* d : {"/dev", "/var/run", "/mdsim"})
        if (!fs::create_directories(tmp + d, ec)) return fail(tmp + d + ": " + ec.message());
    for (const auto& d : sc.dirs) {
        fs::create_directories(tmp + d, ec);
        if (ec) return fail(d + ": " + ec.message());
    }
    for (const auto& n : sc.nodes) {
        fs::create_directories(fs::path(tmp + n.path).parent_path(), ec);
        if (make_node_record(tmp + n.path, {n.type, n.major, n.minor}, 0660) != 0)
            return fail(n.path + ": " + std::strerror(errno));
        chmod((tmp + n.path).c_str(), 0660);
    }
    const int fd = open(state_path(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !write_whole(fd, format_state(sc.driver))) {
        if (fd >= 0) close(fd);
        return fail(state_path(root) + ": " + std::strerror(errno));
    }
    close(fd);
    const int lock = open(lock_path(tmp).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) close(lock);
    if (rename(tmp.c_str(), root.c_str()) != 0) return fail(root + ": " + std::strerror(errno));
    return 0;
}

mdstat_view view_mdstat(const std::string& root, bool raw_descriptor) {
    mdstat_view view;
    const auto s = load_state(root);
    if (s && s->mdstat_unreadable) {
        view.error = EACCES;
        return view;
    }
    const uint64_t generation = s ? s->generation : 0;
    struct stat st;
    const std::string raw = raw_mdstat_path(root);
    if (raw_descriptor) {
        // The version is the opened file's own, so that a rewrite by rename
        // after the open counts as a change.
        const int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            view.raw_fd = fd;
            view.version = raw_version(st) * 31 + generation;
            return view;
        }
        if (fd >= 0) close(fd);
    } else if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(raw, view.text)) {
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

request_outcome control_request(const std::string& root, unsigned array_minor, unsigned long request,
                                uint64_t value, void* data, bool privileged, pid_t pid) {
    locked_state locked(root);
    const state empty;  // a machine without arrays
    const state* s = locked.get() != nullptr ? locked.get() : &empty;
    if (!locked.load_error().empty()) dprintf(2, "mdsim: %s\n", locked.load_error().c_str());

    mdsim::request r;
    r.number = request;
    r.array = static_cast<int>(array_minor);
    r.value = value;
    const std::string name = request_name(request);
    std::string argument = "-";
    if (name == "SET_DISK_FAULTY" || name == "HOT_REMOVE_DISK" || name == "HOT_ADD_DISK") argument = std::to_string(value);
    if (name == "GET_DISK_INFO" && data != nullptr) {
        r.disk_number = static_cast<const disk_info*>(data)->number;
        argument = "number=" + std::to_string(r.disk_number);
    }

    const reply answer = handle_request(*s, r, privileged, [&](unsigned maj, unsigned min) {
        return device_name(root, maj, min);
    });
    request_outcome out{answer.result, answer.error};
    if (answer.changed && s != &empty && !locked.save(answer.next)) {
        // The driver's state cannot be kept: the change did not happen.
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        out = {-1, EIO};
    }
    if (out.result == 0 && data != nullptr) {
        if (name == "GET_DISK_INFO") *static_cast<disk_info*>(data) = answer.disk;
        else if (name == "GET_ARRAY_INFO") *static_cast<array_info*>(data) = answer.array;
        else if (name == "RAID_VERSION") *static_cast<version_info*>(data) = answer.version;
    }
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", request);
    locked.log(log_line(pid, array_minor, name.empty() ? hex : name, argument, out));
    return out;
}

read_fault node_read_fault(const std::string& root, unsigned major, unsigned minor) {
    // Most machines have no read faults: look without the lock first.
    const auto peek = load_state(root);
    if (!peek || peek->read_faults.empty()) return read_fault::none;
    locked_state locked(root);
    state* s = locked.get();
    if (s == nullptr) return read_fault::none;
    switch (read_node(*s, major, minor)) {
    case read_outcome::no_data:
        return read_fault::no_data;
    case read_outcome::interrupted:
        locked.save();
        return read_fault::interrupted;
    case read_outcome::data:
        break;
    }
    return read_fault::none;
}

}  // namespace mdsim
