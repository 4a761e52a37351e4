/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The test bed's C interface: simulated md machines made, driven and read
 * from a program. Every call but mdsim_new, mdsim_free and the accessors
 * returns MDSIM_OK or why not, with the message in mdsim_error(). Strings
 * returned through char ** are the caller's, freed with free(). */
#ifndef ZELMO_MDSIM_H
#define ZELMO_MDSIM_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum mdsim_status {
    MDSIM_OK = 0,
    MDSIM_FAILED = 1,       /* the work could not be done */
    MDSIM_BAD_ARGUMENT = 2, /* an argument it cannot take */
    MDSIM_BAD_SCENARIO = 3  /* the scenario's text is wrong: "ORIGIN:LINE: ..." */
};

/* How mdsim_spawn keeps the program on the machine. */
enum mdsim_isolation {
    MDSIM_NAMESPACES = 0,         /* the machine's namespaces, or the preload alone where none can be made */
    MDSIM_REQUIRE_NAMESPACES = 1, /* the machine's namespaces or nothing */
    MDSIM_PRELOAD_ONLY = 2        /* the preload alone */
};

struct mdsim_machine;

/* A handle without a machine; NULL when there is no memory. */
struct mdsim_machine *mdsim_new(void);
/* The handle freed; a machine mdsim_make made in a directory of its own is
 * removed with it unless mdsim_keep was called. NULL is taken. */
void mdsim_free(struct mdsim_machine *m);

/* A machine made from SCENARIO (the text of a scenario file) in ROOT, an
 * empty or missing directory; ROOT NULL: in a new directory below $TMPDIR
 * (or /tmp), removed by mdsim_free. */
int mdsim_make(struct mdsim_machine *m, const char *scenario, const char *root);
/* A machine made before (by mdsim create, or mdsim_make and mdsim_keep). */
int mdsim_open(struct mdsim_machine *m, const char *root);
/* The machine's directory removed now. */
int mdsim_destroy(struct mdsim_machine *m);
/* A machine made in a directory of its own left in place by mdsim_free. */
void mdsim_keep(struct mdsim_machine *m);

/* The machine's directory, absolute; "" without one. */
const char *mdsim_root(const struct mdsim_machine *m);
/* The message of the last call when it did not return MDSIM_OK, else "". */
const char *mdsim_error(const struct mdsim_machine *m);
/* The message of the last call, whatever it returned: of one that went
 * well, what else it did (mdsim_behave, mdsim_advance, the restore of a
 * flapping device), or "". */
const char *mdsim_message(const struct mdsim_machine *m);

/* DEVICE (a name, MAJOR:MINOR or a path of the machine) of ARRAY (mdN or
 * N) failed, restored or removed, as a failing, re-plugged or unplugged
 * disk; a recovery held on the machine finished. */
int mdsim_fail(struct mdsim_machine *m, const char *array, const char *device);
int mdsim_restore(struct mdsim_machine *m, const char *array, const char *device);
int mdsim_remove(struct mdsim_machine *m, const char *array, const char *device);
int mdsim_finish(struct mdsim_machine *m, const char *array);
/* A fault, in the words of mdsim inject: "request HOT_ADD_DISK EIO always",
 * "read sdb1 empty 1", "mdstat unreadable", "clear". */
int mdsim_inject(struct mdsim_machine *m, const char *words);

/* DEVICE given a behaviour over time, in the words of mdsim behave: "dead",
 * "flapping 10s", "slow 200ms", "fail-after 5"; "normal" takes it away. */
int mdsim_behave(struct mdsim_machine *m, const char *device, const char *words);
/* The machine's clock moved DURATION ahead ("90s", "5m"): what falls due
 * meanwhile happens now. */
int mdsim_advance(struct mdsim_machine *m, const char *duration);

/* The machine as a scenario, its /proc/mdstat, its timeline (an entry a
 * line, as mdsim log --all prints it; or a JSON object a line, as mdsim log
 * --json --all). */
int mdsim_state(struct mdsim_machine *m, char **text);
int mdsim_mdstat(struct mdsim_machine *m, char **text);
int mdsim_log(struct mdsim_machine *m, char **text);
int mdsim_log_json(struct mdsim_machine *m, char **text);

/* ARGV[0] (looked up in PATH) started in the machine, ARGV ending with
 * NULL; FDS its standard input, output and error (-1: the caller's own;
 * FDS NULL: all three). Its process id in *pid, for the caller to wait for. */
int mdsim_spawn(struct mdsim_machine *m, char *const argv[], const int fds[3], enum mdsim_isolation how, pid_t *pid);
/* ARGV run to its end with the caller's standard streams; its exit status
 * (or 128 + the signal that ended it) in *exit_status. */
int mdsim_run(struct mdsim_machine *m, char *const argv[], int *exit_status);

/* The library's version. */
const char *mdsim_version(void);

#ifdef __cplusplus
}
#endif

#endif
