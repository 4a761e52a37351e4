/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A multipath machine made, one path failed and restored, with the status
 * file a program in the machine reads after each step. Build it with
 *     cc fail-and-restore.c $(pkg-config --cflags --libs zelmo-mdsim)
 */
#include <stdio.h>
#include <stdlib.h>
#include <zelmo-mdsim/mdsim.h>

static const char scenario[] =
    "node /dev/md0 9 0\n"
    "node /dev/sda1 8 1\n"
    "node /dev/sdb1 8 17\n"
    "array md0 multipath metadata=0.90 blocks=16320\n"
    "member sda1\n"
    "member sdb1\n";

/* The machine's status file, as cat shows it inside the machine. */
static int show(struct mdsim_machine *m, const char *after) {
    char *const cat[] = {"cat", "/proc/mdstat", NULL};
    int status = 0;
    printf("--- %s\n", after);
    fflush(stdout);
    if (mdsim_run(m, cat, &status) != MDSIM_OK || status != 0) return -1;
    return 0;
}

int main(void) {
    struct mdsim_machine *m = mdsim_new();
    if (m == NULL) return 1;
    int ok = mdsim_make(m, scenario, NULL) == MDSIM_OK && show(m, "made") == 0 &&
             mdsim_fail(m, "md0", "sda1") == MDSIM_OK && show(m, "sda1 failed") == 0 &&
             mdsim_restore(m, "md0", "sda1") == MDSIM_OK && show(m, "sda1 restored") == 0;
    /* The last path stays: the driver never fails it. */
    if (ok && mdsim_fail(m, "md0", "sda1") == MDSIM_OK && mdsim_fail(m, "md0", "sdb1") != MDSIM_OK)
        printf("--- refused: %s\n", mdsim_error(m));
    else
        ok = 0;
    if (!ok) fprintf(stderr, "fail-and-restore: %s\n", mdsim_error(m));
    mdsim_free(m); /* the machine's directory goes with it */
    return ok ? 0 : 1;
}
