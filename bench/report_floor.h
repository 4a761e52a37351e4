// SPDX-License-Identifier: GPL-2.0-or-later
/* The floor of a snapshot and report: the calls the status reader cannot do
 * without, and nothing else. */
#ifndef BENCH_REPORT_FLOOR_H
#define BENCH_REPORT_FLOOR_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device numbers of every member, as a snapshot finds them. */
struct floor_table {
    int major[256 * 32];
    int minor[256 * 32];
};

/* Rewinds the stream, reads it to its end in 160-byte freads and, for the
 * named form, stats the node of every member under /dev. */
void floor_snapshot(FILE* status_file, int named, struct floor_table* table);

/* Prints the report the status printer prints for the benchmarks' file. */
void floor_report(const struct floor_table* table);

#ifdef __cplusplus
}
#endif

#endif
