// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's text files as `mdsim record` reads them: a whole file, one
// sysfs attribute, a number in them. Calls machine/file_io.h and the system.
#pragma once

#include <string>
#include <string_view>

namespace mdsim::recording {

// The whole of the file at path; false when it cannot be opened (errno says why).
bool read_text(const std::string& path, std::string& text);
// One sysfs attribute, without its newline; empty when missing.
std::string attribute(const std::string& path);
// TEXT, all of it, as a decimal number.
bool to_int(std::string_view text, long long& value);

}  // namespace mdsim::recording
