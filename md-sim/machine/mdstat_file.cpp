// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/mdstat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "machine/behaviours.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/root_files.h"
#include "machine/state_store.h"
#include "model/machine_clock.h"
#include "model/mdstat_text.h"

namespace mdsim {

namespace {

// Version of the raw file: any rewrite changes one of these.
uint64_t raw_version(const struct stat& st) {
    uint64_t v = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000007ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    v = v * 31 + static_cast<uint64_t>(st.st_size);
    v = v * 31 + static_cast<uint64_t>(st.st_ino);
    return v;
}

}  // namespace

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
    if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole_file(raw, view.text)) {
        view.version = raw_version(st) * 31 + generation;
        return view;
    }
    if (!s) {
        view.error = ENOENT;
        return view;
    }
    view.text = render_mdstat(*s);
    view.version = generation;
    view.failure_due = failure_due(*s, machine_time(*s, now_ms()));
    return view;
}

uint64_t mdstat_version(const std::string& root, uint64_t* due) {
    // Asked many times a second while a program waits: a damaged state is
    // reported by the reads, not here.
    std::string damage;
    const auto s = load_state(root, damage);
    if (due != nullptr) {
        // In the wall clock's time, which the waiter compares.
        const auto next = s ? next_due(*s) : std::nullopt;
        *due = next ? wall_time(*s, *next) : UINT64_MAX;
    }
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
    const int fd = open_below(root.c_str(), mdstat_text_file, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    // One write, so that a reader sees old or new bytes at each place; the
    // cut last, so that the file is never shorter than the new text.
    const bool ok = write_all_at(fd, text, 0) && ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool refresh_mdstat_text(const std::string& root, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    const state* s = locked.met();
    return s != nullptr && locked.error().empty() && write_mdstat_text(root, *s);
}

}  // namespace mdsim
