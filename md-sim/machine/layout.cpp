// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/layout.h"

#include <cstring>

#include "machine/device_files.h"

namespace mdsim {

// Puts ROOT in front of the names the header defines, unchanged and with no separator added, as
// those names bring their own leading slash. path_below_into does so in the caller's buffer, and
// the other functions build strings; a device's file takes its last part from device_name_of.
bool path_below_into(const char* root, std::string_view below, char* out, size_t size) {
    const size_t length = std::strlen(root);
    // The 1 is the terminator: /m with /mdsim needs 2 + 6 + 1 = 9 bytes, and a smaller out is left
    // untouched.
    if (length + below.size() + 1 > size) return false;
    std::memcpy(out, root, length);
    std::memcpy(out + length, below.data(), below.size());
    out[length + below.size()] = '\0';
    return true;
}

std::string raw_mdstat_path(const std::string& root) { return root + std::string(raw_mdstat_file); }
std::string state_path(const std::string& root) { return root + std::string(state_file); }
std::string log_path(const std::string& root) { return root + std::string(log_file); }
std::string lock_dir(const std::string& root) { return root + std::string(driver_dir); }
std::string mdstat_text_path(const std::string& root) { return root + std::string(mdstat_text_file); }
std::string view_stamp_path(const std::string& root) { return root + std::string(view_stamp_file); }
std::string pending_superblocks_path(const std::string& root) { return root + std::string(pending_superblocks_file); }

std::string device_file_below_root(const device_id& device) {
    return std::string(devices_dir) + "/" + device_name_of(device);
}

std::string device_file(const std::string& root, const device_id& device) {
    return root + device_file_below_root(device);
}

}  // namespace mdsim
