// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "machine/behaviours.h"
#include "machine/mdstat_file.h"
#include "machine/superblock_io.h"
#include "machine/timeline.h"
#include "model/machine_clock.h"
#include "model/scenario_text.h"
#include "model/superblock_updates.h"

namespace mdsim {

namespace {

constexpr std::string_view saves_mark = "# save ";
constexpr std::string_view due_mark = " due ";
// The first line at its longest: the mark, two numbers and the due mark.
constexpr size_t first_line_max = 64;

// Digits at text[at...] into n, at moved past them; false for none.
bool digits_at(std::string_view text, size_t& at, uint64_t& n) {
    const size_t start = at;
    n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && n < UINT64_MAX / 10; ++at)
        n = n * 10 + static_cast<uint64_t>(text[at] - '0');
    return at > start;
}

// What a state file's first line keeps: the count of saves (0 for none) and
// the wall-clock time its earliest failure falls due (0 for none), so that a
// look at the file's head tells whether anything is due without parsing it.
struct first_line {
    uint64_t saves = 0;
    uint64_t due = 0;
};
first_line first_line_of(std::string_view text) {
    first_line got;
    size_t at = saves_mark.size();
    if (!text.starts_with(saves_mark) || !digits_at(text, at, got.saves)) return {};
    if (text.substr(at).starts_with(due_mark)) {
        at += due_mark.size();
        if (!digits_at(text, at, got.due)) return {};
    }
    return at < text.size() && text[at] == '\n' ? got : first_line{};
}

state_identity identity_of(const struct stat& st, first_line line) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec),
            line.saves, line.due};
}

// The state last parsed by this process, with the text it came from.
struct parsed_state {
    std::mutex busy;
    std::string path;
    std::string text;
    state_identity identity;  // of the file the text was read from (saves 0: none known)
    std::shared_ptr<const state> value;
};
// Made at its first use, which may come before this file's own
// initialisation (the preload reads the state from its constructor), and
// never destroyed (a thread may read the state while the process exits).
// No guard of a function's static: a child forked while another thread made
// it would wait for that thread for ever. A child forked while another
// thread holds busy finds it taken, and parses for itself.
std::atomic<parsed_state*> parsed_cache_made{nullptr};
parsed_state& parsed_cache() {
    parsed_state* cache = parsed_cache_made.load(std::memory_order_acquire);
    if (cache != nullptr) return *cache;
    auto* made = new parsed_state;
    if (parsed_cache_made.compare_exchange_strong(cache, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *cache;
}

void remember_parsed(const std::string& path, std::string text, const state_identity& identity,
                     const std::shared_ptr<const state>& value) {
    parsed_state& cache = parsed_cache();
    std::unique_lock<std::mutex> hold(cache.busy, std::try_to_lock);
    if (!hold.owns_lock()) return;
    cache.path = path;
    cache.text = std::move(text);
    cache.identity = identity;
    cache.value = value;
}

// The state file is replaced whole by rename, so a reader needs no lock.
// no_file: something is there that is no regular file.
std::shared_ptr<const state> read_state(const std::string& root, std::string& error, bool& no_file, uint64_t& saves) {
    std::string text;
    error.clear();
    no_file = false;
    saves = 0;
    const std::string path = state_path(root);
    parsed_state& cache = parsed_cache();
    // A program that sends many requests (mdadm asks GET_DISK_INFO of every
    // descriptor number) meets the same state again and again: the one it
    // parsed last is kept, and used while the file is the very same one.
    // A thread that finds another one at it parses alone.
    if (const auto now = identify_state(root)) {
        std::unique_lock<std::mutex> hold(cache.busy, std::try_to_lock);
        if (hold.owns_lock() && cache.path == path && cache.identity == *now && cache.value) {
            saves = now->saves;
            return cache.value;
        }
    }
    struct stat opened;
    if (!read_whole_file(path, text, uint64_t{scenario_max_mib} << 20, &opened)) {
        no_file = errno == not_regular || errno == EISDIR;
        if (errno == not_regular) error = state_path(root) + ": not a regular file";
        else if (errno == EFBIG)
            error = state_path(root) + ": longer than " + std::to_string(scenario_max_mib) + " MiB, too long for a state";
        else if (errno != ENOENT) error = state_path(root) + ": " + std::strerror(errno);
        return nullptr;
    }
    // A file without a count (one made before counts were kept) is known by its text.
    const first_line line = first_line_of(text);
    saves = line.saves;
    const state_identity identity = identity_of(opened, line);
    {
        std::unique_lock<std::mutex> hold(cache.busy, std::try_to_lock);
        if (hold.owns_lock() && cache.path == path && cache.text == text && cache.value) {
            cache.identity = identity;
            return cache.value;
        }
    }
    auto parsed = parse_scenario(text, path, error);
    if (!parsed) return nullptr;
    // The state file holds the driver's state alone.
    if (!parsed->dirs.empty() || !parsed->nodes.empty() || !parsed->devices.empty()) {
        error = path + ": holds nodes, devices or directories, which the driver's state has not";
        return nullptr;
    }
    auto value = std::make_shared<const state>(std::move(parsed->driver));
    remember_parsed(path, std::move(text), identity, value);
    return value;
}

}  // namespace

std::optional<state_identity> identify_state(const std::string& root) {
    const int fd = open(state_path(root).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st;
    char head[first_line_max];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        do n = pread(fd, head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
    close(fd);
    const first_line line = n > 0 ? first_line_of(std::string_view(head, static_cast<size_t>(n))) : first_line{};
    if (line.saves == 0) return std::nullopt;
    return identity_of(st, line);
}

std::string state_file_text(const state& s, uint64_t saves) {
    std::string text = std::string(saves_mark) + std::to_string(saves);
    // Kept in the wall clock's time, which a look compares without the state.
    if (const auto due = next_due(s)) text += std::string(due_mark) + std::to_string(std::max<uint64_t>(wall_time(s, *due), 1));
    return text + "\n" + format_state(s);
}

std::shared_ptr<const state> load_state(const std::string& root, std::string& error) {
    bool no_file;
    uint64_t saves;
    return read_state(root, error, no_file, saves);
}

std::shared_ptr<const state> load_state(const std::string& root) {
    std::string error;
    auto s = load_state(root, error);
    if (!error.empty()) dprintf(2, "mdsim: %s\n", error.c_str());
    return s;
}

void locked_state::load_state_file() {
    met_ = read_state(root_, load_error_, unreadable_, saves_);
    if (lock_.held() && error_.empty()) finish_pending();
}

// The superblocks of a change whose process was killed after it kept the
// state and before it wrote them all: written now, before anything under
// the lock reads them. A change killed before it kept the state left
// counts that the state does not have: nothing of it is written.
void locked_state::finish_pending() {
    const std::string path = pending_superblocks_path(root_);
    std::string text;
    if (!read_whole_file(path, text)) {
        if (errno != ENOENT)
            unfinished_ = path + ": " + (errno == not_regular ? "not a regular file" : std::strerror(errno));
        return;
    }
    if (!met_) return;  // nothing to say what they hold: left for a state that can be read
    superblock_writes writes;
    std::string problem;
    const auto now = static_cast<uint64_t>(time(nullptr));
    for (size_t at = 0; at < text.size() && problem.empty();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        int number = -1;
        unsigned long long events = 0;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (sscanf(line.c_str(), "%d %llu", &number, &events) != 2) continue;
        const array* a = met_->find(number);
        if (a == nullptr || a->events != events) continue;
        array copy = *a;
        problem = writes.prepare(root_, copy, false, now);
    }
    if (problem.empty()) problem = writes.write();
    if (problem.empty() && unlink(path.c_str()) != 0 && errno != ENOENT) problem = path + ": " + std::strerror(errno);
    if (!problem.empty()) unfinished_ = problem;
}

// Saves in the order that leaves a change whole or absent: first all that
// can fail (the superblocks encoded and their room claimed, the list of the
// arrays they belong to, the new state's file), then the state renamed into
// place, which keeps the change, then the superblocks, then the list
// removed. A process killed between the last two leaves the list for the
// next holder of the lock (finish_pending).
bool locked_state::save(const state& before, const state& next) {
    if (!lock_.held()) return false;
    const std::string failed = state_path(root_) + ": cannot save the state: ";
    if (!unfinished_.empty()) {
        error_ = failed + "the superblocks of the last change are unwritten: " + unfinished_;
        return false;
    }
    state s = next;
    // A flapping device that joined an array fails again its period from now.
    note_joined(before, s, machine_time(s, now_ms()));
    std::vector<int> changed;
    keep_numbers(before, s);
    move_events(before, s, changed);
    const std::string pending_path = pending_superblocks_path(root_);
    const std::string suffix = ".new." + std::to_string(getpid());
    // Made afresh, never opened through what lies there: a FIFO would wait.
    file_replacement file(state_path(root_), state_path(root_) + suffix, 0644);
    if (file.open_error() != 0) {
        error_ = failed + std::strerror(file.open_error());
        return false;
    }
    superblock_writes writes;
    std::string pending;
    const auto now = static_cast<uint64_t>(time(nullptr));
    for (const int number : changed) {
        array& a = *s.find(number);
        if (const std::string problem = writes.prepare(root_, a, false, now); !problem.empty()) {
            error_ = failed + problem;
            return false;
        }
        pending += std::to_string(number) + " " + std::to_string(a.events) + "\n";
    }
    std::optional<file_replacement> list;
    if (!pending.empty()) list.emplace(pending_path, pending_path + suffix, 0644);
    int err = list ? list->commit(pending) : 0;
    std::string text;
    struct stat written;
    if (err == 0) {
        text = state_file_text(s, saves_ + 1);
        err = file.commit(text, -1, &written);
        if (err == 0) ++saves_;
        if (err != 0 && !pending.empty()) unlink(pending_path.c_str());
    }
    if (err != 0) {
        error_ = failed + std::strerror(err);
        return false;
    }
    // Kept. Superblocks that cannot be written now are the next holder's.
    if (!pending.empty()) {
        unfinished_ = writes.write();
        if (unfinished_.empty()) unlink(pending_path.c_str());
    }
    // Readers that find the text out of date render their own and call for a refresh.
    write_mdstat_text(root_, s);
    // This process's next request meets the state it kept, unparsed.
    const state_identity identity = identity_of(written, first_line_of(text));
    remember_parsed(state_path(root_), std::move(text), identity, std::make_shared<const state>(std::move(s)));
    return true;
}

namespace {

// A change, and its entry in the timeline when there is one.
bool change_and_record(const std::string& root, const std::function<bool(state&)>& change, std::string& error,
                       timeline_entry* entry) {
    locked_state locked(root);
    settle_due(locked);
    state* s = locked.get();
    if (s == nullptr) {
        error = !locked.load_error().empty() ? locked.load_error()
                                             : state_path(root) + ": " + std::strerror(ENOENT);
        return false;
    }
    const state before = *s;
    if (change(*s)) ++s->generation;
    const bool saved = locked.save(before, *s);
    if (!saved) error = locked.error();
    if (entry != nullptr && !saved) entry->answer = answer_text(EIO);
    // Recorded under the lock, so that the timeline keeps the changes' order.
    if (entry != nullptr) record_change(root, *entry, getpid(), before, saved ? *s : before);
    return saved;
}

}  // namespace

bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error) {
    return change_and_record(root, change, error, nullptr);
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error,
                  timeline_entry& entry) {
    return change_and_record(root, change, error, &entry);
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change) {
    std::string error;
    return change_state(root, change, error);
}

}  // namespace mdsim
