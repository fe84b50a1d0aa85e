// The restoration journal: every system setting the library changes is
// saved here, before it is changed, as the exact bytes that put it back.
//
// Restoration has to work from a signal handler that may interrupt the
// program anywhere, even inside printf or malloc, so nothing it needs may
// be computed at that moment. Each entry is therefore formatted when the
// setting is saved: a path and the text to write, in static storage. The
// journal only grows; an entry is filled in completely before the count
// that publishes it is raised, so the handler sees whole entries or none.
// Replaying it uses open, write and close and nothing else, which are
// async-signal-safe; the handler then leaves with _exit.
//
// The normal exit path replays the same entries, so both ways of ending
// write identical bytes, and reports a write that failed once every entry
// has been tried: one refused setting never keeps the others from being
// put back.
#pragma once

#include <stddef.h>

enum restore_group : unsigned {
	RESTORE_THP = 1u << 0,
	RESTORE_POOLS = 1u << 1,
	RESTORE_SHM_LIMITS = 1u << 2,
	RESTORE_ALL = RESTORE_THP | RESTORE_POOLS | RESTORE_SHM_LIMITS,
};

// Saves one setting; the program bails out when the journal is full or
// the path does not fit, since the setting could not be put back.
void restore_save(restore_group group, const char *path, const char *text, size_t len,
		  bool tolerate_einval);

// Writes back every saved setting of the groups in mask, in the order they
// were saved; ends the program through tap_bail_out if one could not be
// written (after trying all of them).
void restore_replay(unsigned mask);

// The same for a signal handler: no output, no allocation, no locks.
void restore_replay_quietly(unsigned mask);
