// Another run's holder of a lock file (the machine-wide lock, on a file of
// the test's own): a process that keeps an flock(2) lock until it is let
// go, and a look at whether someone else waits for it.
#pragma once

#include <sys/types.h>

#include <string>

struct lock_holder {
	pid_t pid = -1; // -1 when the lock could not be taken
	// Held until let go, or for hold_ms at the most when that is given.
	explicit lock_holder(const std::string &path, int hold_ms = 0);
	~lock_holder();
	lock_holder(const lock_holder &) = delete;
	lock_holder &operator=(const lock_holder &) = delete;
	// Ends the holder, which frees the lock.
	void let_go();
};

// True when a process other than holder and us has the file open and
// sleeps between its tries: a waiter past its note.
bool lock_has_waiter(const std::string &path, pid_t holder);

// Waits (up to a minute: a program may be slow to start on a busy
// machine) for a waiter, then lets the holder go.
void lock_let_go_once_waited_for(lock_holder &h, const std::string &path);

// True when nobody holds the lock now.
bool lock_is_free(const std::string &path);
