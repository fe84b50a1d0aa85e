/*
 * Walks a program's header table with pread until it meets a usable PT_INTERP entry and returns
 * that entry's text; a read that falls short ends the walk and leaves the preset answer.
 */
#include "elf_interp.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

std::string elf_read_interp(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::string("(cannot open: ") + strerror(errno) + ")";
	std::string out = "(no PT_INTERP)";
	Elf64_Ehdr eh;
	// The loop below steps by sizeof(Elf64_Phdr), so a table with another entry size is turned
	// away here.
	if (pread(fd, &eh, sizeof(eh), 0) != sizeof(eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) ||
	    eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
		close(fd);
		return "(not a 64-bit ELF file)";
	}
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (pread(fd, &ph, sizeof(ph), eh.e_phoff + i * sizeof(ph)) != sizeof(ph))
			break;
		// The size comes from the file; the cap keeps it from demanding a huge buffer.
		if (ph.p_type != PT_INTERP || ph.p_filesz > PATH_MAX)
			continue;
		std::string s(ph.p_filesz, '\0');
		if (pread(fd, s.data(), s.size(), ph.p_offset) != (ssize_t)s.size())
			break;
		out = s.c_str(); // the text ends at its terminating zero
		break;
	}
	close(fd);
	return out;
}
