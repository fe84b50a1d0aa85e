// One lock for the whole machine, taken by every program and test of the
// suite for as long as it has a machine-wide setting changed (huge-page
// pools, SysV limits, THP settings, tracefs state, a device's binding):
// from before it saves the setting until after it has put it back. Two
// runs on one machine then never interleave their changes and restores.
//
// It is an flock(2) lock on MACHINE_LOCK_PATH (PLEX_MACHINE_LOCK in the
// environment names another file). The kernel drops it when the last
// descriptor of its open file closes, so every ending, a signal or
// SIGKILL included, releases it. A process that holds it for its
// children (a test that runs our programs) leaves the descriptor open
// across exec and names it in PLEX_MACHINE_LOCK_FD: a child that finds
// the same open file there holds the lock already and never waits for
// its own parent.
//
// C-shaped and libc only, so that any program of the suite can link it.
#pragma once

#define MACHINE_LOCK_PATH "/run/lock/plex-machine.lock"
#define MACHINE_LOCK_PATH_ENV "PLEX_MACHINE_LOCK"
#define MACHINE_LOCK_FD_ENV "PLEX_MACHINE_LOCK_FD"
#define MACHINE_LOCK_WAIT_ENV "PLEX_MACHINE_LOCK_WAIT"

enum machine_lock_result {
	MACHINE_LOCK_TAKEN,     // ours now
	MACHINE_LOCK_INHERITED, // held by a parent that passed it down
	MACHINE_LOCK_TIMED_OUT, // another process kept it for the whole wait
	MACHINE_LOCK_FAILED,    // the lock file cannot be used; see err
};

struct machine_lock {
	int fd;         // -1 until taken or inherited
	bool inherited; // then never unlocked here: it is the parent's
	long holder;    // the process that held it while we waited, 0 if unknown
	int err;        // errno of MACHINE_LOCK_FAILED
};

#define MACHINE_LOCK_INIT       \
	{                       \
		-1, false, 0, 0 \
	}

// Called once if the lock is busy, before the wait.
typedef void (*machine_lock_waiting_fn)(void *ctx, const char *path, long holder);

// The lock file in use: PLEX_MACHINE_LOCK if set, else MACHINE_LOCK_PATH.
const char *machine_lock_path(void);

// How long a program waits for the lock: PLEX_MACHINE_LOCK_WAIT seconds
// if set to a number, else long enough for another run's programs to
// finish and short of the runner's time limit for one of ours (300 s).
unsigned machine_lock_wait_s(void);

// Takes the lock, waiting up to wait_s seconds for another holder to let
// go. With for_children, the lock's descriptor stays open across exec
// and PLEX_MACHINE_LOCK_FD names it. Calling it again on a held lock
// returns at once.
machine_lock_result machine_lock_take(machine_lock *lock, unsigned wait_s, bool for_children,
				      machine_lock_waiting_fn waiting, void *ctx);

// Lets go of a lock of our own (an inherited one stays the parent's).
void machine_lock_release(machine_lock *lock);
