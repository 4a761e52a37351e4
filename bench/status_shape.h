// SPDX-License-Identifier: GPL-2.0-or-later
/* The status file of the benchmarks: 256 arrays of 32 members each, in the
 * device-number form ("[dev 08:1f][31]") or the named form ("sdabf1[31]",
 * with a block node under /dev). The generator writes it and the floor
 * programs know it from here, so that both print the same report. */
#ifndef BENCH_STATUS_SHAPE_H
#define BENCH_STATUS_SHAPE_H

enum { shape_arrays = 256, shape_members = 32, shape_nodes = shape_arrays * shape_members };

/* Member k = array * 32 + slot. */
static inline int shape_major(int k) { return 8 + k / 256; }
static inline int shape_minor(int k) { return k % 256; }
/* Every seventh member carries the failed marker. */
static inline int shape_failed(int k) { return k % 7 == 3; }
/* "sd", three letters and "1", as in sdabf1; 7 bytes with the terminator.
 * Spelt out by hand: the floor must not pay for a format. */
static inline void shape_name(int k, char name[7]) {
    name[0] = 's';
    name[1] = 'd';
    name[2] = (char)('a' + k / 676 % 26);
    name[3] = (char)('a' + k / 26 % 26);
    name[4] = (char)('a' + k % 26);
    name[5] = '1';
    name[6] = '\0';
}

#endif
