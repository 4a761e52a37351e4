// SPDX-License-Identifier: GPL-2.0-or-later
// fts walks of the machine's directories: libc's fts walks the real directories below the machine's
// directory, and the entries it gives the program carry the machine's names and show nodes as
// devices. Each takes libc's own call. May call debug.h, guard.h, nodes.h, root.h, routing.h and
// the system.
#pragma once

#include <fts.h>

namespace mdsim::emulation {

using fts_compar = int (*)(const FTSENT**, const FTSENT**);
using fts64_compar = int (*)(const FTSENT64**, const FTSENT64**);
FTS* fts_open(char* const* argv, int options, fts_compar compar, FTS* (*next)(char* const*, int, fts_compar));
FTSENT* fts_read(FTS* sp, FTSENT* (*next)(FTS*));
FTSENT* fts_children(FTS* sp, int options, FTSENT* (*next)(FTS*, int));
int fts_close(FTS* sp, int (*next)(FTS*));
FTS64* fts_open(char* const* argv, int options, fts64_compar compar, FTS64* (*next)(char* const*, int, fts64_compar));
FTSENT64* fts_read(FTS64* sp, FTSENT64* (*next)(FTS64*));
FTSENT64* fts_children(FTS64* sp, int options, FTSENT64* (*next)(FTS64*, int));
int fts_close(FTS64* sp, int (*next)(FTS64*));

}  // namespace mdsim::emulation
