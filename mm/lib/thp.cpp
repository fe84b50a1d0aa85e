/*
 * Reads, writes and restores the transparent huge page tunables. A thp_settings record holds one
 * whole configuration; each_setting turns it into (path, text) pairs, which thp_settings_write
 * writes at once and thp_settings_save hands to the restoration journal. Push and pop write the
 * top record of a small static stack, and the saved record is kept apart from that stack. The
 * read-ahead path is shared by reading, writing and saving, so it has to be set before the save
 * for that file to be journaled.
 */
#include "mm/thp.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "mm/files.h"
#include "mm/hugetlb.h"
#include "mm/parse.h"
#include "restore.h"

// A record stores the index into this table, so the order must agree with the constants that
// thp_enabled compares it with. The nullptr ends the search in table_index.
const char *const thp_enabled_strings[] = {
	"never", "always", "inherit", "madvise", nullptr,
};
const char *const thp_defrag_strings[] = {
	"always", "defer", "defer+madvise", "madvise", "never", nullptr,
};
const char *const shmem_enabled_strings[] = {
	"never", "always", "within_size", "advise", "inherit", "deny", "force", nullptr,
};

namespace {

constexpr const char *thp_dir = "/sys/kernel/mm/transparent_hugepage/";
constexpr int stack_depth = 4;

thp_settings stack[stack_depth];
int depth;
thp_settings saved;
bool saved_valid;
// Empty means that no read-ahead file is read or written.
char read_ahead_path[PATH_MAX];

// Reports on stderr and leaves through exit, so handlers registered with atexit still run.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	exit(1);
}

// The full path of a THP file, or the end of the program.
void thp_path(char *buf, const char *name)
{
	// buf has to hold PATH_MAX bytes. snprintf returns the length it needed, so a result of
	// PATH_MAX or more means that the path was cut.
	int n = snprintf(buf, PATH_MAX, "%s%s", thp_dir, name);
	if (n >= PATH_MAX)
		fail("%s: Pathname is too long\n", name);
}

void order_file(char *buf, size_t size, int order, const char *file)
{
	// With 4 kB pages, order 9 gives 4 << 9 = 2048, hence hugepages-2048kB/enabled.
	snprintf(buf, size, "hugepages-%ukB/%s", (mm_page_size() / 1024) << order, file);
}

int table_index(const char *const *table, std::string_view word)
{
	for (int i = 0; table[i]; i++)
		if (word == table[i])
			return i;
	return -1;
}

// Every (path, text) pair of a record, in field order: what writing it
// means, whether the text is written now or journaled for later.
template <typename Emit> void each_setting(const thp_settings *s, Emit &&emit)
{
	// 21 bytes hold the 20 digits of the largest uint64_t and the terminator. Both buffers are
	// reused for the next pair, so emit must use or copy the text before it returns.
	char path[PATH_MAX], num[21];
	auto text = [&](const char *name, const char *value) {
		thp_path(path, name);
		emit(path, value);
	};
	auto number = [&](const char *name, uint64_t value) {
		snprintf(num, sizeof(num), "%lu", value);
		text(name, num);
	};
	text("enabled", thp_enabled_strings[s->thp_enabled]);
	text("defrag", thp_defrag_strings[s->thp_defrag]);
	text("shmem_enabled", shmem_enabled_strings[s->shmem_enabled]);
	number("use_zero_page", s->use_zero_page);
	number("khugepaged/defrag", s->khugepaged_defrag);
	number("khugepaged/alloc_sleep_millisecs", s->alloc_sleep_millisecs);
	number("khugepaged/scan_sleep_millisecs", s->scan_sleep_millisecs);
	number("khugepaged/max_ptes_none", s->max_ptes_none);
	number("khugepaged/max_ptes_swap", s->max_ptes_swap);
	number("khugepaged/max_ptes_shared", s->max_ptes_shared);
	number("khugepaged/pages_to_scan", s->pages_to_scan);
	if (read_ahead_path[0]) {
		// This path is already complete, so it goes to emit directly instead of through number,
		// which would put the THP directory in front.
		snprintf(num, sizeof(num), "%lu", s->read_ahead_kb);
		emit(read_ahead_path, num);
	}
	char name[64];
	// Support is probed again on each call, and an order without a readable file is skipped
	// whatever the record holds for it.
	uint64_t orders = thp_orders_supported();
	for (int k = 0; k < thp_nr_orders; k++) {
		if (!(orders & (1ull << k)))
			continue;
		order_file(name, sizeof(name), k, "enabled");
		text(name, thp_enabled_strings[s->hugepages[k]]);
	}
	orders = thp_shmem_orders_supported();
	for (int k = 0; k < thp_nr_orders; k++) {
		if (!(orders & (1ull << k)))
			continue;
		order_file(name, sizeof(name), k, "shmem_enabled");
		text(name, shmem_enabled_strings[s->shmem_hugepages[k]]);
	}
}

} // namespace

int thp_read_string(const char *name, const char *const *table)
{
	char path[PATH_MAX], buf[256];
	thp_path(path, name);
	if (!read_file(path, buf, sizeof(buf)))
		fail("%s: %s\n", path, strerror(errno));
	std::string_view word;
	// The kernel lists the choices with the active one in brackets: "always [madvise] never" gives
	// the word madvise, which is index 3 in thp_enabled_strings.
	if (!mm_parse_bracket_word(buf, &word))
		fail("%s: Parse failure\n", path);
	int i = table_index(table, word);
	if (i < 0)
		fail("Failed to parse %s\n", name);
	return i;
}

void thp_write_string(const char *name, const char *text)
{
	char path[PATH_MAX];
	thp_path(path, name);
	// The length passed counts the terminator, which file_write_text does not write. A length of
	// 1, an empty text, ends the program.
	file_write_text(path, text, strlen(text) + 1, false);
}

uint64_t thp_read_num(const char *name)
{
	char path[PATH_MAX];
	thp_path(path, name);
	return file_read_ulong(path);
}

void thp_write_num(const char *name, uint64_t value)
{
	char path[PATH_MAX];
	thp_path(path, name);
	file_write_ulong(path, value);
}

void thp_settings_read(thp_settings *s)
{
	*s = {};
	s->thp_enabled = thp_read_string("enabled", thp_enabled_strings);
	s->thp_defrag = thp_read_string("defrag", thp_defrag_strings);
	s->shmem_enabled = thp_read_string("shmem_enabled", shmem_enabled_strings);
	s->use_zero_page = thp_read_num("use_zero_page") != 0;
	s->khugepaged_defrag = thp_read_num("khugepaged/defrag") != 0;
	s->alloc_sleep_millisecs = thp_read_num("khugepaged/alloc_sleep_millisecs");
	s->scan_sleep_millisecs = thp_read_num("khugepaged/scan_sleep_millisecs");
	s->max_ptes_none = thp_read_num("khugepaged/max_ptes_none");
	s->max_ptes_swap = thp_read_num("khugepaged/max_ptes_swap");
	s->max_ptes_shared = thp_read_num("khugepaged/max_ptes_shared");
	s->pages_to_scan = thp_read_num("khugepaged/pages_to_scan");
	if (read_ahead_path[0])
		s->read_ahead_kb = file_read_ulong(read_ahead_path);
	char name[64];
	uint64_t orders = thp_orders_supported();
	for (int k = 0; k < thp_nr_orders; k++) {
		if (!(orders & (1ull << k)))
			continue;
		order_file(name, sizeof(name), k, "enabled");
		s->hugepages[k] = thp_read_string(name, thp_enabled_strings);
	}
	orders = thp_shmem_orders_supported();
	for (int k = 0; k < thp_nr_orders; k++) {
		if (!(orders & (1ull << k)))
			continue;
		order_file(name, sizeof(name), k, "shmem_enabled");
		s->shmem_hugepages[k] = thp_read_string(name, shmem_enabled_strings);
	}
}

void thp_settings_write(const thp_settings *s)
{
	each_setting(s, [](const char *path, const char *text) {
		file_write_text(path, text, strlen(text) + 1, false);
	});
}

thp_settings *thp_settings_current(void)
{
	if (!depth)
		fail("Fail: No settings set\n");
	return &stack[depth - 1];
}

void thp_settings_push(const thp_settings *s)
{
	if (depth == stack_depth)
		fail("Fail: Settings stack exceeded\n");
	// The record is copied, so the caller may change its own afterwards. The stack holds four; a
	// fifth push ends the program before anything is written.
	stack[depth++] = *s;
	thp_settings_write(thp_settings_current());
}

void thp_settings_pop(void)
{
	if (!depth)
		fail("Fail: Settings stack empty\n");
	// What gets written is the record underneath, so one has to remain after the decrement: at
	// depth 1 thp_settings_current ends the program. The bottom record is undone by
	// thp_settings_restore instead.
	depth--;
	thp_settings_write(thp_settings_current());
}

void thp_settings_save(void)
{
	// Just the first save counts. A later one would take settings the program has changed for the
	// originals and journal them a second time.
	if (saved_valid || !thp_available())
		return;
	thp_settings_read(&saved);
	each_setting(&saved, [](const char *path, const char *text) {
		// The journal takes the bare length and writes exactly that many bytes, so the terminator
		// is not counted here, unlike for file_write_text.
		restore_save(RESTORE_THP, path, text, strlen(text), false);
	});
	saved_valid = true;
}

void thp_settings_restore(void)
{
	// Without a save there is nothing to put back, for instance on a kernel without THP. The flag
	// stays set, so a second call replays the same entries.
	if (saved_valid)
		restore_replay(RESTORE_THP);
}

// A null path switches the read-ahead file off. A record read while no path was set holds 0 for
// read_ahead_kb, and writing it after a path is set would write that 0.
void thp_read_ahead_path_set(const char *path)
{
	if (!path) {
		read_ahead_path[0] = '\0';
		return;
	}
	snprintf(read_ahead_path, sizeof(read_ahead_path), "%s", path);
}

uint64_t thp_orders_probe(bool shmem)
{
	uint64_t orders = 0;
	char name[64], path[PATH_MAX], buf[256];
	for (int k = 0; k < thp_nr_orders; k++) {
		order_file(name, sizeof(name), k, shmem ? "shmem_enabled" : "enabled");
		thp_path(path, name);
		// An order counts as supported when its file can be read and is not empty. Bit k stands
		// for order k: files for orders 4 and 9 give 0x210.
		if (read_file(path, buf, sizeof(buf)))
			orders |= 1ull << k;
	}
	return orders;
}

uint64_t thp_orders_supported(void)
{
	return thp_orders_probe(false);
}
uint64_t thp_shmem_orders_supported(void)
{
	return thp_orders_probe(true);
}

bool thp_available(void)
{
	return access(thp_dir, F_OK) == 0;
}

bool thp_enabled(void)
{
	// Asked first because thp_read_string ends the program when the file is missing.
	if (!thp_available())
		return false;
	int mode = thp_read_string("enabled", thp_enabled_strings);
	return mode == THP_ALWAYS || mode == THP_MADVISE;
}

bool thp_zero_page_enabled(void)
{
	char path[PATH_MAX], buf[21];
	thp_path(path, "use_zero_page");
	uint64_t v = 0;
	// A file that is missing or does not parse counts as disabled.
	return read_file(path, buf, sizeof(buf)) && mm_parse_ulong(buf, &v) && v == 1;
}

// Returns 0 when the size cannot be read instead of ending the program, so a caller has to check
// the result before dividing by it.
uint64_t thp_pmd_size(void)
{
	char path[PATH_MAX], buf[21];
	thp_path(path, "hpage_pmd_size");
	uint64_t v = 0;
	if (!read_file(path, buf, sizeof(buf)) || !mm_parse_ulong(buf, &v))
		return 0;
	return v;
}
