// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/sysfs_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include "machine/behaviours.h"
#include "machine/device_files.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/root_files.h"
#include "machine/state_store.h"
#include "machine/view_sync.h"
#include "model/driver_rules.h"
#include "model/md_abi.h"
#include "model/state.h"
#include "model/sysfs_text.h"

namespace mdsim {

namespace {

namespace fs = std::filesystem;

// What the state file is: its identity with the count of saves, or, for one
// made before counts were kept, what stat says of it (replaced at every save).
std::string identity_text(const std::string& root) {
    char text[160];
    if (const auto id = identify_state(root)) {
        std::snprintf(text, sizeof text, "%llu %llu %llu %llu save %llu", static_cast<unsigned long long>(id->dev),
                      static_cast<unsigned long long>(id->ino), static_cast<unsigned long long>(id->mtime),
                      static_cast<unsigned long long>(id->size), static_cast<unsigned long long>(id->saves));
        return text;
    }
    struct stat st;
    if (stat(state_path(root).c_str(), &st) != 0) return "none";
    std::snprintf(text, sizeof text, "%llu %llu %lld.%09ld %lld", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<long long>(st.st_size));
    return text;
}

// The identity of the state last found matching the files, in this process:
// a digest of the machine and its identity text, in an atomic (no object to
// construct, which the preload may need before its constructors ran).
std::atomic<uint64_t> seen_identity{0};

uint64_t identity_digest(const std::string& root, const std::string& identity) {
    return text_digest(root + '\n' + identity);
}

// When a failure falls due on the state of seen_identity: the files made of
// it are stale from then on, whatever the state file says. The stamp keeps
// it after the identity ("\ndue MS"), so that no process parses the state
// to know it.
std::atomic<uint64_t> seen_due{UINT64_MAX};

std::string stamp_text(const std::string& identity, const state& s) {
    const auto due = next_due(s);
    return due ? identity + "\ndue " + std::to_string(*due) : identity;
}

// Whether the stamp was written for identity; its due time into due.
bool stamp_matches(const std::string& stamp, const std::string& identity, uint64_t& due) {
    due = UINT64_MAX;
    if (!stamp.starts_with(identity)) return false;
    const std::string_view rest = std::string_view(stamp).substr(identity.size());
    return rest.empty() || (rest.starts_with("\ndue ") && parse_decimal(rest.substr(5), due));
}

}  // namespace

bool view_stale(const std::string& root) {
    const std::string identity = identity_text(root);
    if (seen_identity.load() == identity_digest(root, identity)) return seen_due.load() <= now_ms();
    std::string stamp;
    uint64_t due = UINT64_MAX;
    const bool current = read_whole_file(view_stamp_path(root), stamp) && stamp_matches(stamp, identity, due);
    if (current) {
        seen_due.store(due);
        seen_identity.store(identity_digest(root, identity));
    }
    return !current || due <= now_ms();
}

namespace {

// The machine's block devices but its arrays, as /proc/partitions lists
// them: by number, each with the first node /dev names it by and its size.
// mdadm's "DEVICE partitions" (its default) looks for members there.
std::vector<partition_line> machine_disks(const std::string& root) {
    std::map<std::pair<unsigned, unsigned>, partition_line> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root + std::string(machine_dev_tree), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const auto node = read_node_link(it->path().c_str());
        if (!node || node->type != 'b' || node->major == md_major) continue;
        const auto key = std::make_pair(node->major, node->minor);
        struct stat st;
        if (found.count(key) != 0 || ::stat(it->path().c_str(), &st) != 0) continue;
        found[key] = {node->major, node->minor, static_cast<uint64_t>(st.st_size) / 1024, it->path().filename().string()};
    }
    std::vector<partition_line> disks;
    for (auto& [key, line] : found) disks.push_back(line);
    return disks;
}

}  // namespace

bool refresh_view(const std::string& root, machine_lock& lock, int wait) {
    // Another process may have made them while this one waited.
    if (!view_stale(root)) return true;
    // Without the lock (a state that cannot be locked) the files are made
    // all the same: the stamp says for which state they are.
    // Nothing is made in a machine whose directories are not its own.
    if (!machine_damage(root).empty()) return false;
    mkdir_below(root.c_str(), mdadm_run_dir, 0755);
    settle_due(root, lock, wait);
    const std::string identity = identity_text(root);
    std::string error;
    const std::shared_ptr<const state> found = load_state(root, error);
    const state s_none;
    const state& s = found ? *found : s_none;
    mkdir_below(root.c_str(), proc_dir, 0755);
    bool ok = sync_view(root, s);
    const std::string partitions = render_partitions(s, machine_disks(root));
    // The procfs files are rewritten in place: a machine's namespace mounts them
    // over the host's, and a mount holds the inode.
    ok = (file_holds(root + std::string(partitions_file), partitions, 0444) ||
          rewrite_below(root.c_str(), partitions_file, partitions, 0444) == 0) &&
         ok;
    const std::string diskstats = render_diskstats(s);
    ok = (file_holds(root + std::string(diskstats_file), diskstats, 0444) ||
          rewrite_below(root.c_str(), diskstats_file, diskstats, 0444) == 0) &&
         ok;
    if (ok && replace_below(root.c_str(), view_stamp_file, stamp_text(identity, s), 0644) == 0) {
        const auto due = next_due(s);
        seen_due.store(due ? *due : UINT64_MAX);
        seen_identity.store(identity_digest(root, identity));
    }
    return ok;
}

bool in_view(std::string_view root, std::string_view real) {
    if (!real.starts_with(root)) return false;
    real.remove_prefix(root.size());
    return real == sys_dir || (real.starts_with(sys_dir) && real.substr(sys_dir.size()).starts_with("/")) ||
           real == partitions_file || real == diskstats_file;
}

int write_view_attribute(const std::string& root, const std::string& path, std::string_view text) {
    int error = 0;
    const device_namer namer = [&](unsigned major, unsigned minor) { return device_name(root, major, minor); };
    const bool saved = change_state(root, [&](state& s) {
        const answer out = write_attribute(s, path, text, namer);
        error = out.result == 0 ? 0 : out.error;
        return out.event;
    });
    return saved ? error : (error != 0 ? error : EIO);
}

}  // namespace mdsim
