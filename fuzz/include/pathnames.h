// SPDX-License-Identifier: GPL-2.0-or-later
// The fixed paths as the status reader's harness sees them: this header is
// found before include/pathnames.h only when md/mdstat.cpp is compiled into
// the harness, so the status file and /dev become files of the harness's own
// temporary directory. The programs never see this header.
#pragma once

namespace paths {

inline char mdstat[4096] = "";
inline char dev_dir[4096] = "";
inline constexpr char run_dir[] = "/var/run/zelmo";
inline constexpr char array_node_format[] = "/var/run/zelmo/md%d";
inline constexpr char dropin_dir[] = "/etc/vantor.d";
inline constexpr char locale_dir[] = "/usr/share/locale";

}  // namespace paths
