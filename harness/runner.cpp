// Running one test: the test child in its own process group, the
// grandchild for fixture tests, the timeout, and the accounting.
#include "harness.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string_view>

namespace plex_harness {

namespace {

constexpr bool is_passed(int result)
{
	return result != FAIL && result <= SKIP;
}

int pidfd_open(pid_t pid)
{
	return (int)syscall(SYS_pidfd_open, pid, 0);
}

// Whether a stream holds output not yet written: what __fpending tells,
// read from the stream's public buffer pointers in place, so that a test
// process, which lives for one test, need not fault in another page of
// the C library's code for it. (Standard output is byte-oriented from the
// TAP header on; a wide-oriented stream, which keeps a buffer of its own,
// is asked the long way.)
bool pending(FILE *stream)
{
	if (stream->_mode > 0)
		return __fpending(stream) != 0;
	return stream->_IO_write_ptr > stream->_IO_write_base;
}

// Flushes only what is pending. An fflush of an empty stream still writes
// the stream's lock and state, and after a fork every page written costs
// a copy-on-write fault; the runner flushes around every fork.
void flush_streams()
{
	if (pending(stdout))
		fflush(stdout);
	if (pending(stderr))
		fflush(stderr);
}

// errno as the caller left it, put back (only if changed) on return.
struct errno_kept {
	int saved = errno;
	~errno_kept()
	{
		if (errno != saved)
			errno = saved;
	}
};

// The runner's own lines, gathered in one buffer and written with one
// write: a test's summary and result lines go out together with the next
// test's first line, just before its fork, or with whatever the program
// prints next (harness_flush_output). Between two forks the runner thus
// leaves stdio's state alone and makes a single call: every page the
// runner writes after a fork is a page the kernel must copy, and every
// call costs more than the work it does. Whatever stdio still holds is
// written first, so the order of the output is kept.
class runner_output {
public:
	void append(std::string_view text)
	{
		if (text.size() > sizeof(buf) - len) {
			write_out();
			if (text.size() > sizeof(buf)) {
				write_all(text);
				return;
			}
		}
		memcpy(buf + len, text.data(), text.size());
		len += text.size();
	}

	void append_number(unsigned n)
	{
		char digits[16], *p = digits + sizeof(digits);
		do
			*--p = char('0' + n % 10);
		while (n /= 10);
		append({p, size_t(digits + sizeof(digits) - p)});
	}

	// A caller's format, for the generic result operation.
	void vadd(const char *fmt, va_list ap)
	{
		va_list again;
		va_copy(again, ap);
		int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
		if (n >= 0 && size_t(n) < sizeof(buf) - len) {
			len += n;
		} else if (n >= 0) {
			write_out();
			vfprintf(stdout, fmt, again);
			fflush(stdout);
		}
		va_end(again);
	}

	void write_out()
	{
		write_all({buf, len});
		len = 0;
	}

private:
	static void write_all(std::string_view text)
	{
		errno_kept kept;
		if (pending(stdout))
			fflush(stdout);
		while (!text.empty()) {
			ssize_t n = write(fileno(stdout), text.data(), text.size());
			if (n > 0)
				text.remove_prefix(n);
			else if (n == 0 || errno != EINTR)
				break;
		}
	}

	size_t len = 0; // first: a short text then dirties one page only
	char buf[8192];
};

// Everything the runner writes from one test to the next, in shared
// memory: a private page written after a fork is copied (or at least
// faulted in again) at every test, a shared page is not. The test
// processes never write here. While the tests run, the runner counts its
// results here as well, and tap_counters, cleared, waits for them: the
// test child then finds nothing to clear in its copy either.
struct runner_state {
	runner_output output;
	char name[1024];
	struct tap_counters counts;
	bool holding; // counts, not tap_counters, are the process's
	unsigned char *records;
	size_t records_used;
};

runner_state &runner()
{
	static runner_state *state = new (harness_shared_alloc(sizeof(runner_state), "runner"))
		runner_state {};
	return *state;
}

struct tap_counters &counters()
{
	runner_state &r = runner();
	return r.holding ? r.counts : tap_counters;
}

uint32_t test_count(const struct tap_counters &c)
{
	return c.pass + c.fail + c.xfail + c.xpass + c.skip + c.error;
}

// Counts the result and adds its TAP line; add_reason adds the text after
// the directive, if there is one.
template <typename Reason>
void add_result(int code, const char *name, bool has_reason, Reason &&add_reason)
{
	std::string_view word = "ok", directive = "";
	struct tap_counters &c = counters();
	switch (code) {
	case PASS:
		c.pass++;
		break;
	case XFAIL:
		c.xfail++;
		directive = " # XFAIL ";
		break;
	case XPASS:
		c.xpass++;
		directive = " # XPASS ";
		break;
	case SKIP:
		c.skip++;
		directive = " # SKIP ";
		break;
	default:
		c.fail++;
		word = "not ok";
		break;
	}
	if ((code == PASS || directive.empty()) && has_reason)
		directive = " #  ";
	runner_output &output = runner().output;
	output.append(word);
	output.append(" ");
	output.append_number(test_count(c));
	output.append(" ");
	output.append(name);
	output.append(directive);
	if (has_reason)
		add_reason();
	output.append("\n");
}

// How the test child ended, as the classification table reads it.
void classify(harness_test *test, int status)
{
	if (WIFSIGNALED(status)) {
		int sig = WTERMSIG(status);
		if (sig == SIGABRT) {
			test->result = FAIL;
			fprintf(stderr, "# %s: Test terminated by assertion\n", test->name);
		} else if (sig == test->expected_signal) {
			test->result = PASS;
		} else {
			test->result = FAIL;
			fprintf(stderr, "# %s: Test terminated unexpectedly by signal %d\n",
				test->name, sig);
		}
		return;
	}
	if (!WIFEXITED(status)) {
		test->result = FAIL;
		fprintf(stderr, "# %s: Test ended in some other way [%u]\n", test->name,
			(unsigned)status);
		return;
	}
	int code = WEXITSTATUS(status);
	if (code == XFAIL || code == XPASS || code == SKIP) {
		test->result = code;
	} else if (test->expected_signal != -1) {
		test->result = FAIL;
		fprintf(stderr, "# %s: Test exited normally instead of by signal (code: %d)\n",
			test->name, code);
	} else if (code == PASS) {
		test->result = PASS;
	} else {
		test->result = FAIL;
		fprintf(stderr, "# %s: Test failed\n", test->name);
	}
}

// After SIGKILL to a timed-out test's group: collect the child and wait,
// for a bounded time, until every process of its group is gone. Dying
// processes may still hold a device or pinned memory for a while, and the
// next test must not find them busy. The runner is a child subreaper, so
// the group's orphans are ours to reap. Returns 0 or the error of the
// child's wait.
int collect_killed_group(pid_t child, int *status)
{
	constexpr int limit_ms = 10000, step_ms = 5;
	int err = -1;
	for (int waited = 0; waited < limit_ms; waited += step_ms) {
		if (err == -1) {
			pid_t got = waitpid(child, status, WNOHANG);
			if (got == child)
				err = 0;
			else if (got < 0 && errno != EINTR)
				err = errno;
		}
		while (waitpid(-child, nullptr, WNOHANG) > 0)
			;
		if (err != -1 && kill(-child, 0) < 0 && errno == ESRCH)
			return err;
		usleep(step_ms * 1000);
	}
	return err == -1 ? 0 : err;
}

// Collects the ended test child. Processes tests leave behind are the
// runner's children too (it is a subreaper); those that have ended are
// collected on the way, so that none pile up, at no extra call when there
// are none. Returns what waiting for the child itself returns.
pid_t collect_child(pid_t child, int *status)
{
	for (;;) {
		int other;
		pid_t got = waitpid(-1, &other, WNOHANG);
		if (got == child) {
			*status = other;
			return got;
		}
		if (got <= 0)
			return waitpid(child, status, WNOHANG);
	}
}

// Waits for the test child; false when the machinery failed, in which
// case the result is already FAIL and the message printed.
bool wait_for_child(harness_test *test, pid_t child, int *status)
{
	test->pid = child;
	*status = 1 << 8; // exited with status 1
	int pidfd = pidfd_open(child);
	if (pidfd < 0) {
		test->result = FAIL;
		fprintf(stderr, "# %s: unable to open pidfd\n", test->name);
		return false;
	}
	struct pollfd pfd = {pidfd, POLLIN, 0};
	int ready = poll(&pfd, 1, test->timeout * 1000);
	close(pidfd);
	if (ready < 0) {
		test->result = FAIL;
		fprintf(stderr, "# %s: unable to wait on child pidfd\n", test->name);
		return false;
	}
	if (ready == 0) {
		kill(-child, SIGKILL);
		int err = collect_killed_group(child, status);
		if (err && err != EINTR) {
			errno = err;
			fprintf(stderr, "# %s: Failed to wait for PID %d (errno: %d)\n", test->name,
				child, errno);
		} else {
			fprintf(stderr, "# %s: Test terminated by timeout\n", test->name);
		}
		test->result = FAIL;
		return false;
	}
	if (collect_child(child, status) < 0 && errno != EINTR) {
		test->result = FAIL;
		fprintf(stderr, "# %s: Failed to wait for PID %d (errno: %d)\n", test->name, child,
			errno);
		return false;
	}
	return true;
}

// snapshot is the runner's copy of the record, taken just before the fork.
[[noreturn]] void run_in_child(harness_test *record, harness_test *snapshot,
			       const harness_variant *variant)
{
	setpgid(0, 0);
	tap_reset_counters();
	// A plain test (no teardown guard) runs on the snapshot, which is in
	// this process's own memory: what it, or a process it forks, writes
	// there stays with it. A fixture test's record is meant to be shared
	// with its grandchild.
	harness_test *test = snapshot->teardown_guard ? record : snapshot;
	test->run(test, variant);
	if (is_passed(test->result) && (tap_counters.fail || tap_counters.error)) {
		tap_note("Illegal usage of low-level plex APIs in harness test\n");
		test->result = FAIL;
	}
	flush_streams();
	_exit(test->result);
}

const harness_xfail *find_xfail(const harness_variant *variant, const harness_test *test)
{
	for (const harness_xfail *x = variant->xfails; x; x = x->next)
		if (x->test == test)
			return x;
	return nullptr;
}

} // namespace

// Memory the runner, the test child and the grandchild all see: fixture
// test records and the results area. It is carved from one large
// mapping, reserved but not backed until used, rather than mapped piece
// by piece: every mapping adds to the cost of each fork, and a program
// with a thousand fixture tests would pay for a thousand of them.
void *harness_shared_alloc(size_t size, const char *what)
{
	static constexpr size_t region_size = 1 << 20, align = 64;
	static unsigned char *region;
	static size_t used = region_size;
	size = (size + align - 1) & ~(align - 1);
	if (used + size > region_size) {
		size_t len = size > region_size ? size : region_size;
		void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE,
				 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (mem == MAP_FAILED) {
			// Nothing can run a test whose state nobody else can see.
			fprintf(stderr, "# %s: cannot map shared memory: %s\n", what,
				strerror(errno));
			_exit(FAIL);
		}
		region = static_cast<unsigned char *>(mem);
		used = 0;
	}
	void *p = region + used;
	used += size;
	return p;
}

namespace {

// A fixture test runs on a record of its own for each run, a copy of the
// registered one in shared memory: a process that an earlier run left
// behind still holds its own run's record, so what it writes there (a
// result, the teardown claim) cannot reach a later run, of another
// variant or of the same test. The records are carved from mappings of
// their own, kept for the whole program: a failure that such a process
// reports late names its run by its record (see late_ledger).
harness_test *new_run_record(const harness_test *test, const harness_variant *variant)
{
	static constexpr size_t region_size = 1 << 20;
	static constexpr size_t slot = (sizeof(harness_test) + 63) & ~size_t(63);
	runner_state &r = runner();
	if (!r.records || r.records_used + slot > region_size) {
		void *mem = mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
				 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (mem == MAP_FAILED)
			return nullptr;
		r.records = static_cast<unsigned char *>(mem);
		r.records_used = 0;
	}
	auto *record = new (r.records + r.records_used) harness_test(*test);
	record->variant = variant;
	r.records_used += slot;
	return record;
}

// Late failures. A check that fails in a process an earlier run left
// behind, after that run's test child has taken the result for its exit
// status (the run's record is then closed), changes a record nobody reads
// again. Such a check enters its run's record here, once per run, and the
// runner tells each one it finds, after the test then running has ended or
// at the program's end, on standard error:
//
//	# A process of an earlier run of left.first.behind failed
//
// The process's own report stands above it; the earlier run's TAP line
// stays as it was given, the program's verdict is FAILED and the earlier
// run no longer counts as passed. The ledger is shared memory the runner
// maps before its first test; a check and the child's close are ordered
// by sequentially consistent accesses, so a failure is seen either in the
// result the child exits with or here.
constexpr size_t late_capacity = 127;
struct late_ledger {
	uint32_t count; // runs entered, named or not
	harness_test *runs[late_capacity];
};
late_ledger *ledger;
uint32_t late_named;        // entries the runner has told
harness_late_count late {}; // what it has found

constexpr const char late_format[] = "# A process of an earlier run of %s failed\n";

void close_run(harness_test *record)
{
	__atomic_store_n(&record->run_closed, 1, __ATOMIC_SEQ_CST);
}

// Tells the late failures entered since the last look. current is the
// record of the run just ended: a process of its own that failed after
// the child closed it failed that run, which is not reported yet.
void notice_late_failures(harness_test *current, harness_test *test)
{
	if (!ledger)
		return;
	uint32_t entered = __atomic_load_n(&ledger->count, __ATOMIC_SEQ_CST);
	for (; late_named < entered && late_named < late_capacity; late_named++) {
		harness_test *run = __atomic_load_n(&ledger->runs[late_named], __ATOMIC_ACQUIRE);
		if (!run)
			break; // entered, not written yet: the next look finds it
		if (run == current) {
			test->result = FAIL;
			fprintf(stderr, "# %s: Test failed\n", test->name);
			continue;
		}
		char name[1024];
		test_full_name(run->fixture, run->variant, run, name);
		fprintf(stderr, late_format, name);
		late.runs++;
		late.passed += run->counted_passed;
	}
}

} // namespace

void harness_note_failure(harness_test *test)
{
	__atomic_store_n(&test->result, FAIL, __ATOMIC_SEQ_CST);
	test->failure_pending = 1;
	if (!ledger || !__atomic_load_n(&test->run_closed, __ATOMIC_SEQ_CST) ||
	    __atomic_test_and_set(&test->late_noted, __ATOMIC_SEQ_CST))
		return;
	uint32_t at = __atomic_fetch_add(&ledger->count, 1, __ATOMIC_SEQ_CST);
	if (at < late_capacity)
		__atomic_store_n(&ledger->runs[at], test, __ATOMIC_RELEASE);
}

harness_late_count harness_late_failures(void)
{
	notice_late_failures(nullptr, nullptr);
	harness_late_count found = late;
	// Beyond what the ledger can name, a run still fails the program.
	uint32_t entered = ledger ? __atomic_load_n(&ledger->count, __ATOMIC_SEQ_CST) : 0;
	if (entered > late_capacity)
		found.runs += entered - late_capacity;
	return found;
}

harness_test *harness_new_plain_test(const char *name,
				     void (*run)(harness_test *, const harness_variant *),
				     int32_t expected_signal, int32_t timeout)
{
	return harness_new_fixture_test(name, &global, run, nullptr, nullptr, expected_signal,
					timeout);
}

harness_test *harness_new_fixture_test(const char *name, harness_fixture *fixture,
				       void (*run)(harness_test *, const harness_variant *),
				       void (*guard)(bool, harness_test *, void *, const void *),
				       void (*body)(harness_test *, void *, const void *),
				       int32_t expected_signal, int32_t timeout)
{
	harness_test *test = new (harness_shared_alloc(sizeof(harness_test), name)) harness_test {};
	test->name = name;
	test->run = run;
	test->fixture = fixture;
	test->teardown_guard = guard;
	test->body = body;
	test->expected_signal = expected_signal;
	test->result = PASS;
	test->timeout = timeout;
	return test;
}

void run_test(harness_fixture *fixture, const harness_variant *variant, harness_test *test)
{
	// Processes a test leaves behind become ours, so that a timed-out
	// test's whole group can be waited for.
	static bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
	(void)subreaper;
	if (!ledger)
		ledger = new (harness_shared_alloc(sizeof(late_ledger), "late failures"))
			late_ledger {};
	test->result = PASS;
	test->failure_pending = 0;
	test->teardown_claimed = nullptr;
	memset(test->results, 0, sizeof(*test->results));

	// Not on the stack: the runner's frames are written again after the
	// fork, and the shallower they are, the fewer pages that touches.
	runner_state &r = runner();
	runner_output &output = r.output;
	char *name = r.name;
	test_full_name(fixture, variant, test, name);
	output.append("#  RUN           ");
	output.append(name);
	output.append(" ...\n");
	output.write_out();
	flush_streams();

	harness_test snapshot = *test;
	harness_test *record = test->teardown_guard ? new_run_record(test, variant) : test;
	pid_t child = record ? fork() : -1;
	if (child == 0)
		run_in_child(record, &snapshot, variant);
	if (child < 0) {
		tap_note("ERROR SPAWNING TEST CHILD\n");
		test->result = FAIL;
	} else {
		int status;
		if (wait_for_child(test, child, &status))
			classify(test, status);
		if (record != test)
			close_run(record);
		notice_late_failures(record, test);
	}

	output.append("#          ");
	output.append(is_passed(test->result) ? "  OK" : "FAIL");
	output.append("  ");
	output.append(name);
	output.append("\n");

	std::string_view reason = test->results->reason;
	if (const harness_xfail *xfail = find_xfail(variant, test)) {
		test->result = is_passed(test->result) ? XPASS : XFAIL;
		if (reason.empty() && xfail->reason)
			reason = xfail->reason;
		if (reason.empty())
			reason = "unknown";
	} else if (reason.empty() && test->result != PASS && test->result != FAIL) {
		reason = "unknown";
	}
	add_result(test->result, name, !reason.empty(), [&] { output.append(reason); });
	if (record && record != test)
		record->counted_passed = is_passed(test->result);
}

void harness_flush_output(void)
{
	runner().output.write_out();
}

void harness_hold_counters(void)
{
	runner_state &r = runner();
	r.counts = tap_counters;
	tap_counters = {};
	r.holding = true;
}

void harness_release_counters(void)
{
	runner_state &r = runner();
	if (!r.holding)
		return;
	tap_counters = r.counts;
	r.holding = false;
}

bool harness_claim_teardown(harness_test *test)
{
	return !__atomic_test_and_set(test->teardown_claimed, __ATOMIC_SEQ_CST);
}

void run_fixture_test(harness_test *test, const harness_variant *variant,
		      const harness_fixture_ops *ops, void *data)
{
	// The flag is a byte of this run's record, in shared memory: the
	// grandchild and any process it forks see it, and no other run does.
	unsigned char *claimed = &test->teardown_flag;
	test->teardown_claimed = claimed;
	*claimed = 1; // no teardown before setup has finished
	test->fixture_data = data;
	test->variant_data = variant->data;

	flush_streams();
	pid_t grandchild = fork();
	if (grandchild == 0) {
		ops->setup(test, data, variant->data);
		if (test->result == PASS) {
			__atomic_clear(claimed, __ATOMIC_SEQ_CST);
			ops->body(test, data, variant->data);
			ops->teardown_guard(false, test, data, variant->data);
		}
		flush_streams();
		_exit(0);
	}

	int status = 0;
	if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) {
		tap_note("ERROR SPAWNING TEST GRANDCHILD\n");
		test->result = FAIL;
		status = 0;
	}
	ops->teardown_guard(true, test, data, variant->data);
	test->teardown_claimed = nullptr;
	// From here on the result is this process's exit status: a process of
	// the run that fails later is told to the runner instead.
	close_run(test);

	if (WIFSIGNALED(status)) {
		flush_streams();
		signal(WTERMSIG(status), SIG_DFL);
		kill(getpid(), WTERMSIG(status));
	} else if (WEXITSTATUS(status) != 0) {
		test->result = WEXITSTATUS(status);
	}
}

void report_test_result(int code, const char *name, const char *fmt, ...)
{
	errno_kept kept;
	va_list ap;
	va_start(ap, fmt);
	runner_output &output = runner().output;
	add_result(code, name, fmt != nullptr, [&] {
		if (errno != kept.saved)
			errno = kept.saved;
		output.vadd(fmt, ap);
	});
	va_end(ap);
	output.write_out();
}

} // namespace plex_harness
