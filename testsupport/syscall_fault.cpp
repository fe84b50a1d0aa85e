// syscall-fault: run a program with chosen system calls failing.
//
//   syscall-fault --fail NR=ERRNO [--fail NR:ARG=VALUE=ERRNO ...] -- PROGRAM [ARGS...]
//
// A seccomp filter makes system call NR fail with ERRNO, or only those
// calls whose argument number ARG (0-5) equals VALUE. Numbers may be
// decimal or 0x-hex; NR must be a system call of this architecture. The
// filter is inherited across fork and exec, so the whole program sees the
// same kernel.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "syscall_numbers.h"

#include <vector>

#include <plex/version.h>

namespace {

// A number that is no system call would make a rule that never fires,
// and a test that believes it injected a fault.
bool is_syscall(unsigned long long nr)
{
	for (const auto &e : syscall_table)
		if (e.nr == nr)
			return true;
	return false;
}

struct fault_rule {
	unsigned nr;
	int arg; // -1: every call
	unsigned long long value;
	unsigned err;
};

bool parse_number(const char *text, char **end, unsigned long long *out)
{
	errno = 0;
	*out = strtoull(text, end, 0);
	return errno == 0 && *end != text;
}

bool parse_rule(const char *text, fault_rule *rule)
{
	char *end;
	unsigned long long n;
	if (!parse_number(text, &end, &n) || !is_syscall(n))
		return false;
	rule->nr = (unsigned)n;
	rule->arg = -1;
	if (*end == ':') {
		if (!parse_number(end + 1, &end, &n) || n > 5 || *end != '=')
			return false;
		rule->arg = (int)n;
		if (!parse_number(end + 1, &end, &rule->value))
			return false;
	}
	if (*end != '=' || !parse_number(end + 1, &end, &n) || *end || n > 4095)
		return false;
	rule->err = (unsigned)n;
	return true;
}

constexpr unsigned arg_lo(int i)
{
	return offsetof(struct seccomp_data, args) + 8 * i;
}

std::vector<sock_filter> build_filter(const std::vector<fault_rule> &rules)
{
	std::vector<sock_filter> f;
	auto stmt = [&](unsigned short code, unsigned k) { f.push_back(BPF_STMT(code, k)); };
	auto jump = [&](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
		f.push_back(BPF_JUMP(code, k, jt, jf));
	};
	stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
	jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
	stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	for (const auto &r : rules) {
		// Each rule reloads what it compares, so rules stay independent.
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
		if (r.arg < 0) {
			jump(BPF_JMP | BPF_JEQ | BPF_K, r.nr, 0, 1);
			stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | r.err);
			continue;
		}
		jump(BPF_JMP | BPF_JEQ | BPF_K, r.nr, 0, 5);
		stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(r.arg));
		jump(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)r.value, 0, 3);
		stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(r.arg) + 4);
		jump(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)(r.value >> 32), 0, 1);
		stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | r.err);
	}
	stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	return f;
}

constexpr const char usage_text[] =
	"usage: syscall-fault --fail NR=ERRNO [--fail NR:ARG=VALUE=ERRNO ...] -- PROGRAM [ARGS...]\n";

constexpr const char help_text[] =
	"Runs PROGRAM with chosen system calls failing, for tests of how a\n"
	"program meets a kernel that refuses it something.\n"
	"\n"
	"  --fail NR=ERRNO            system call NR fails with ERRNO\n"
	"  --fail NR:ARG=VALUE=ERRNO  only the calls whose argument ARG (0-5)\n"
	"                             equals VALUE fail\n"
	"  -h, --help                 this text\n"
	"      --version              the version\n"
	"\n"
	"Numbers are decimal or 0x-hexadecimal; NR must be a system call of\n"
	"x86-64 and ERRNO at most 4095. The rules are a seccomp filter, kept\n"
	"across fork and exec, so every process of PROGRAM meets them.\n"
	"Exit status: PROGRAM's; 2 for a usage error, 127 when PROGRAM cannot\n"
	"be started.\n";

[[noreturn]] void usage_error(const char *fmt, const char *what)
{
	fputs("syscall-fault: ", stderr);
	fprintf(stderr, fmt, what);
	fputc('\n', stderr);
	fputs(usage_text, stderr);
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("syscall-fault %s\n", PLEX_VERSION);
		return 0;
	}
	if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(usage_text, stdout);
		fputs(help_text, stdout);
		return 0;
	}
	std::vector<fault_rule> rules;
	int i = 1;
	for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
		fault_rule rule;
		if (strcmp(argv[i], "--fail") != 0)
			usage_error("unknown argument '%s'", argv[i]);
		if (i + 1 >= argc)
			usage_error("%s needs a rule", argv[i]);
		if (!parse_rule(argv[i + 1], &rule))
			usage_error("'%s' is no rule NR=ERRNO or NR:ARG=VALUE=ERRNO of this "
				    "architecture",
				    argv[i + 1]);
		rules.push_back(rule);
	}
	if (rules.empty())
		usage_error("%s", "no --fail rule given");
	if (i + 1 >= argc)
		usage_error("%s", "no program given after --");

	auto filter = build_filter(rules);
	sock_fprog prog = {(unsigned short)filter.size(), filter.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0) {
		perror("syscall-fault: seccomp");
		return 2;
	}
	execvp(argv[i + 1], argv + i + 1);
	fprintf(stderr, "syscall-fault: exec %s: %s\n", argv[i + 1], strerror(errno));
	return 127;
}
