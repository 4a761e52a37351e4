// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/fts_walks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"

namespace mdsim::emulation {

namespace {

// libc's fts walks the real directories below the machine's directory. The
// entry it returns last carries the machine's names (fts_path, and
// fts_accpath when it is the same) and shows node records as devices; the
// real names are put back before libc looks at its entries again.
struct fts_walk {
    // Null marks a free slot. walk_open claims one by exchanging null for the handle, and
    // walk_close stores null again.
    std::atomic<void*> fts{nullptr};
    // The machine's directory when the walk was opened. Its length is what show_entry takes off
    // the paths and restore_entry puts back, so it must not change during the walk.
    std::string root;
    void* shown = nullptr;  // the entry, or the first of the list, shown with the machine's names
    bool list = false;      // shown is fts_children's list
};
// At most 16 walks are followed at once in the process.
constexpr size_t fts_walk_slots = 16;
fts_walk fts_walks[fts_walk_slots];

// The slot that follows this handle, or nullptr for a walk that stays libc's own. A null handle is
// turned away first, since it would match a free slot.
fts_walk* walk_of(void* fts) {
    if (fts == nullptr) return nullptr;
    for (fts_walk& w : fts_walks)
        if (w.fts.load(std::memory_order_acquire) == fts) return &w;
    return nullptr;
}

// Moves the entry's pointers past the root inside libc's own path buffer; nothing is copied. With
// the root /tmp/m (n = 6), /tmp/m/sys/block of length 16 becomes /sys/block of length 10.
template <typename Fts, typename Ent>
void show_entry(const fts_walk& w, Fts* sp, Ent* p) {
    const size_t n = w.root.size();
    // Only a path in the walk's shared buffer and strictly below the root is changed. The root
    // itself would leave an empty name, and the test for the slash keeps /tmp/m2/x from passing as
    // a path below /tmp/m.
    if (p->fts_path != sp->fts_path || p->fts_pathlen <= n || strncmp(p->fts_path, w.root.c_str(), n) != 0 ||
        p->fts_path[n] != '/')
        return;
    // The node lookups need the real path, so this comes before fts_path is moved.
    if ((p->fts_info == FTS_F || p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE) && p->fts_statp != nullptr) {
        auto* st = reinterpret_cast<struct stat64*>(p->fts_statp);
        if (p->fts_info == FTS_SLNONE) stat_dangling_node(p->fts_path, st);
        adjust_if_node(p->fts_path, st);
        // fts has no code of its own for devices: it reports them as FTS_DEFAULT.
        if (S_ISBLK(p->fts_statp->st_mode) || S_ISCHR(p->fts_statp->st_mode)) p->fts_info = FTS_DEFAULT;
    }
    // Compared before fts_path moves, as the two would no longer be equal after it.
    if (p->fts_accpath == p->fts_path) p->fts_accpath += n;
    p->fts_path += n;
    p->fts_pathlen = static_cast<unsigned short>(p->fts_pathlen - n);
}

template <typename Fts, typename Ent>
void restore_entry(const fts_walk& w, Fts* sp, Ent* p) {
    const size_t n = w.root.size();
    // True for an entry show_entry left alone, which must not be moved back before the start of
    // the buffer.
    if (p->fts_path != sp->fts_path + n) return;
    if (p->fts_accpath == p->fts_path) p->fts_accpath -= n;
    p->fts_path -= n;
    p->fts_pathlen = static_cast<unsigned short>(p->fts_pathlen + n);
}

// Follows fts_link only for a list: an entry from fts_read may also have siblings linked to it,
// but they were never shown.
template <typename Fts, typename Ent>
void restore_all(fts_walk& w, Fts* sp) {
    for (auto* p = static_cast<Ent*>(w.shown); p != nullptr; p = w.list ? p->fts_link : nullptr)
        restore_entry(w, sp, p);
    w.shown = nullptr;
}

template <typename Fts, typename Ent, typename Next>
Fts* walk_open(char* const* argv, Next next) {
    if (inside() || argv == nullptr || machine_root() == nullptr) return next(argv);
    std::vector<std::string> moved;
    bool any = false;
    for (char* const* a = argv; *a != nullptr; ++a) {
        char real[real_path_max];
        const char* path = *a;
        const where w = route_at(AT_FDCWD, path, real);
        any = any || w == where::redirect;
        // real is reused for each argument, so its text is copied. A path that is not redirected
        // goes to libc as the program gave it.
        moved.emplace_back(w == where::redirect ? real : path);
    }
    if (!any) return next(argv);
    std::vector<char*> list;
    // Taken only once moved is complete, because a vector that grows moves its strings and would
    // leave these pointers dangling.
    for (auto& m : moved) list.push_back(m.data());
    list.push_back(nullptr);
    Fts* sp = next(list.data());
    if (sp == nullptr) return nullptr;
    for (fts_walk& w : fts_walks) {
        void* expected = nullptr;
        // The exchange lets only one thread have a free slot. The fields below can be filled after
        // it, as no other thread knows sp until it is returned.
        if (!w.fts.compare_exchange_strong(expected, sp)) continue;
        w.root = machine_root();
        w.shown = nullptr;
        debug("fts_open %s -> %s", argv[0], list[0]);
        return sp;
    }
    return sp;  // no room to follow it: the walk shows the real names
}

template <typename Fts, typename Ent, typename Next>
Ent* walk_read(Fts* sp, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp);
    // libc builds the next path from the fields of the last entry, so they must hold the real
    // values before the call.
    restore_all<Fts, Ent>(*w, sp);
    Ent* p = next(sp);
    // fts changes the working directory unless told not to.
    cwd_changed();
    if (p != nullptr) {
        show_entry(*w, sp, p);
        // Recorded even when show_entry changed nothing; restore_entry recognises such an entry.
        w->shown = p;
        w->list = false;
    }
    return p;
}

template <typename Fts, typename Ent, typename Next>
Ent* walk_children(Fts* sp, int options, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp, options);
    restore_all<Fts, Ent>(*w, sp);
    Ent* list = next(sp, options);
    cwd_changed();
    for (Ent* p = list; p != nullptr; p = p->fts_link) show_entry(*w, sp, p);
    w->shown = list;
    w->list = true;
    return list;
}

template <typename Fts, typename Ent, typename Next>
int walk_close(Fts* sp, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp);
    // The root is still needed here, and the entries still exist: next frees them.
    restore_all<Fts, Ent>(*w, sp);
    w->root.clear();
    // The slot is freed last, once its root is cleared, as another thread may claim it at once. It
    // is freed before libc frees sp, so that a new walk given the same address is not taken for
    // this one.
    w->fts.store(nullptr, std::memory_order_release);
    const int rc = next(sp);
    cwd_changed();
    return rc;
}

}  // namespace

// The options and the comparison are bound in the lambda, so walk_open deals with the paths alone.
FTS* fts_open(char* const* argv, int options, fts_compar compar, FTS* (*next)(char* const*, int, fts_compar)) {
    return walk_open<FTS, FTSENT>(argv, [&](char* const* a) { return next(a, options, compar); });
}
FTSENT* fts_read(FTS* sp, FTSENT* (*next)(FTS*)) { return walk_read<FTS, FTSENT>(sp, next); }
FTSENT* fts_children(FTS* sp, int options, FTSENT* (*next)(FTS*, int)) {
    return walk_children<FTS, FTSENT>(sp, options, next);
}
int fts_close(FTS* sp, int (*next)(FTS*)) { return walk_close<FTS, FTSENT>(sp, next); }

FTS64* fts_open(char* const* argv, int options, fts64_compar compar, FTS64* (*next)(char* const*, int, fts64_compar)) {
    return walk_open<FTS64, FTSENT64>(argv, [&](char* const* a) { return next(a, options, compar); });
}
FTSENT64* fts_read(FTS64* sp, FTSENT64* (*next)(FTS64*)) { return walk_read<FTS64, FTSENT64>(sp, next); }
FTSENT64* fts_children(FTS64* sp, int options, FTSENT64* (*next)(FTS64*, int)) {
    return walk_children<FTS64, FTSENT64>(sp, options, next);
}
int fts_close(FTS64* sp, int (*next)(FTS64*)) { return walk_close<FTS64, FTSENT64>(sp, next); }

}  // namespace mdsim::emulation
