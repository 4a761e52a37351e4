// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's own writes and removals below a machine's directory ROOT,
// which is the user's and may hold anything: a path below ROOT ("/mdsim/log")
// is reached from ROOT's own descriptor one component at a time, never
// through a symbolic link, and the file itself is opened with O_NOFOLLOW, so
// that nothing the driver writes or removes lies outside ROOT. Links the
// driver makes (nodes) stay for programs to follow. Raw system calls: the
// preload may be the caller. Calls layout.h and file_io.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mdsim {

// The directory dir below root ("" for root itself, else "/a/b"), opened
// O_RDONLY|O_DIRECTORY; its missing components made (0755) when make. The
// descriptor, or -1 with errno: ELOOP where a symbolic link is in the way,
// ENOTDIR where another file is. *stopped, when given, is then the length of
// the part of dir that names the component found so.
int open_dir_below(const char* root, std::string_view dir, bool make, size_t* stopped = nullptr);
// The directory holding path, as open_dir_below; name is path's last part.
int open_parent_below(const char* root, std::string_view path, bool make, std::string_view& name,
                      size_t* stopped = nullptr);
// The file at path, opened with flags | O_NOFOLLOW | O_CLOEXEC; -1 with errno.
int open_below(const char* root, std::string_view path, int flags, mode_t mode);
// mkdir, unlink (flags: 0 or AT_REMOVEDIR), symlink and rename below root:
// 0, or -1 with errno. A link at path is removed itself, never followed.
int mkdir_below(const char* root, std::string_view path, mode_t mode);
int unlink_below(const char* root, std::string_view path, int flags);
int symlink_below(const char* target, const char* root, std::string_view path);
// Appends text to the regular file at path, made when missing (0644):
// anything else there is left alone. With a bound, a file grown past it is
// replaced by its newest bound / 2 bytes or fewer, from the start of a line.
void append_below(const char* root, std::string_view path, std::string_view text, uint64_t bound = 0);
// The directory at path and all it holds, never descending a link.
int remove_tree_below(const char* root, std::string_view path);
// The regular file at path replaced whole by text with exactly mode: written
// beside it (path + ".new") and renamed onto it. 0, or the errno.
int replace_below(const char* root, std::string_view path, std::string_view text, mode_t mode);

// The same calls for many paths of one tree, in path order: the
// directories that lead to the last path stay open, so that each is walked
// once for all the files it holds. Made and used by one thread.
class tree_writer {
public:
    explicit tree_writer(const char* root) : root_(root) {}
    ~tree_writer();
    tree_writer(const tree_writer&) = delete;
    tree_writer& operator=(const tree_writer&) = delete;
    // As mkdir_below, unlink_below (of a file) and symlink_below.
    int mkdir(std::string_view path, mode_t mode);
    int unlink(std::string_view path);
    int symlink(const char* target, std::string_view path);
    // As replace_below: 0, or the errno.
    int replace(std::string_view path, std::string_view text, mode_t mode);

private:
    // The directory holding path, opened; name its last part. -1 with errno.
    int parent_of(std::string_view path, char (&name)[256]);
    const char* root_;
    std::vector<std::pair<std::string, int>> open_;  // "", "/a", "/a/b": each below the one before
};

// The regular file at path rewritten in place with text and given exactly mode, made when
// missing: its inode stays, so that a mount of it shows the new text. A reader may see part of
// the old text beside the new while it is written. 0, or the errno.
int rewrite_below(const char* root, std::string_view path, std::string_view text, mode_t mode);

// Why the machine at root cannot be used: a directory the driver writes in
// (ROOT/sys, ROOT/proc, ROOT/run, ROOT/mdsim, ROOT/mdsim/devices) that is
// no directory, or a file it writes (ROOT/mdsim/log, state, mdstat,
// view-stamp, view-groups, ROOT/proc/partitions, diskstats) that is a symbolic link. "ROOT/sys: not a directory made by mdsim (a symbolic link)";
// empty when there is nothing of the kind.
std::string machine_damage(const std::string& root);
// The message for path below root that a call above failed on with err
// (ELOOP or ENOTDIR), where a directory (directory) or a file was wanted;
// strerror(err) after "path: " for any other error.
std::string refusal(const std::string& root, std::string_view path, int err, bool directory);

}  // namespace mdsim
