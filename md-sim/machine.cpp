#include "machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mdsim {

std::string raw_mdstat_path(const std::string& root) { return root + "/proc/mdstat"; }
std::string state_path(const std::string& root) { return root + "/mdsim/state"; }
std::string log_path(const std::string& root) { return root + "/mdsim/log"; }

namespace {

bool read_whole(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Version of the raw file: any rewrite changes one of these.
uint64_t raw_version(const struct stat& st) {
    uint64_t v = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000007ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    v = v * 31 + static_cast<uint64_t>(st.st_size);
    v = v * 31 + static_cast<uint64_t>(st.st_ino);
    return v | 1;
}

}  // namespace

mdstat_view view_mdstat(const std::string& root) {
    mdstat_view view;
    struct stat st;
    const std::string raw = raw_mdstat_path(root);
    if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(raw, view.text)) {
        view.version = raw_version(st);
        return view;
    }
    view.error = ENOENT;
    return view;
}

uint64_t mdstat_version(const std::string& root) {
    struct stat st;
    if (stat(raw_mdstat_path(root).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return raw_version(st);
    return 0;
}

int mdstat_open_error(const std::string& root) { return view_mdstat(root).error; }

request_outcome control_request(const std::string&, unsigned, unsigned long, uint64_t, void*, bool, pid_t) {
    return {-1, ENOTTY};
}

read_fault node_read_fault(const std::string&, unsigned, unsigned) { return read_fault::none; }

}  // namespace mdsim
