#include "user_loader.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t stack_size = 1 << 20;
constexpr unsigned long page = 4096;

unsigned long page_down(unsigned long a)
{
	return a & ~(page - 1);
}

unsigned long page_up(unsigned long a)
{
	return page_down(a + page - 1);
}

// This process's own auxiliary vector, as the kernel gave it.
std::vector<std::pair<unsigned long, unsigned long>> own_auxv()
{
	std::ifstream in("/proc/self/auxv", std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
				std::istreambuf_iterator<char>());
	std::vector<std::pair<unsigned long, unsigned long>> auxv;
	for (size_t i = 0; i + 2 * sizeof(unsigned long) <= bytes.size();
	     i += 2 * sizeof(unsigned long)) {
		unsigned long entry[2];
		memcpy(entry, bytes.data() + i, sizeof(entry));
		if (entry[0] == AT_NULL)
			break;
		auxv.emplace_back(entry[0], entry[1]);
	}
	return auxv;
}

// Fills the stack from its top down: strings, then the vectors the
// x86-64 process entry expects at the stack pointer.
class stack_builder {
public:
	stack_builder(char *base, size_t size) : base(base), top(base + size) {}

	unsigned long put(const void *data, size_t size)
	{
		top = (char *)((unsigned long)(top - size) & ~15ul);
		memcpy(top, data, size);
		return (unsigned long)top;
	}

	unsigned long put_string(const std::string &s) { return put(s.c_str(), s.size() + 1); }

	unsigned long put_words(const std::vector<unsigned long> &words)
	{
		top = (char *)((unsigned long)(top - words.size() * sizeof(unsigned long)) & ~15ul);
		memcpy(top, words.data(), words.size() * sizeof(unsigned long));
		return (unsigned long)top;
	}

	bool overflowed() const { return top < base; }

private:
	char *base, *top;
};

} // namespace

std::string user_load_prepare(user_load *load, const std::string &path,
			      const std::vector<std::string> &argv,
			      const std::vector<std::string> &env)
{
	std::string why = elf_file_read(path, &load->elf);
	if (!why.empty())
		return why;
	const elf_file &elf = load->elf;
	if (elf.header.e_type != ET_EXEC)
		return path + " is not a fixed-address executable";
	load->image_start = ~0ul;
	const Elf64_Phdr *first_load = nullptr;
	for (const Elf64_Phdr &p : elf.segments) {
		if (p.p_type != PT_LOAD)
			continue;
		if (!first_load)
			first_load = &p;
		if (p.p_filesz > p.p_memsz || !elf_file_bytes(elf, p.p_offset, p.p_filesz))
			return path + ": a segment lies outside the file";
		load->image_start = std::min(load->image_start, page_down(p.p_vaddr));
		load->image_end = std::max(load->image_end, page_up(p.p_vaddr + p.p_memsz));
	}
	if (load->image_start >= load->image_end)
		return path + ": nothing to load";

	load->stack_size = stack_size;
	load->stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (load->stack == MAP_FAILED)
		return std::string("mmap stack: ") + strerror(errno);
	stack_builder sb((char *)load->stack, stack_size);

	unsigned char random[16];
	for (size_t i = 0; i < sizeof(random); i++)
		random[i] = (unsigned char)(i * 37 + 11);
	unsigned long random_at = sb.put(random, sizeof(random));
	unsigned long execfn_at = sb.put_string(path);
	unsigned long phdr_at;
	if (load->phdr_copy_elsewhere)
		phdr_at = sb.put(elf.segments.data(), elf.segments.size() * sizeof(Elf64_Phdr));
	else
		phdr_at = first_load->p_vaddr - first_load->p_offset + elf.header.e_phoff;
	std::vector<unsigned long> argv_at, env_at;
	for (const std::string &a : argv)
		argv_at.push_back(sb.put_string(a));
	for (const std::string &e : env)
		env_at.push_back(sb.put_string(e));

	// What a native exec would say about this image, then the lies.
	auto auxv = own_auxv();
	auto set = [&auxv](unsigned long type, unsigned long value) {
		for (auto &entry : auxv)
			if (entry.first == type) {
				entry.second = value;
				return;
			}
		auxv.emplace_back(type, value);
	};
	set(AT_PHDR, phdr_at);
	set(AT_PHENT, sizeof(Elf64_Phdr));
	set(AT_PHNUM, elf.segments.size());
	set(AT_ENTRY, elf.header.e_entry);
	set(AT_BASE, 0);
	set(AT_FLAGS, 0);
	set(AT_EXECFN, execfn_at);
	set(AT_RANDOM, random_at);
	std::erase_if(auxv, [](auto &entry) { return entry.first == AT_EXECFD; });
	for (auto [type, value] : load->auxv_set)
		set(type, value);
	for (unsigned long type : load->auxv_drop)
		std::erase_if(auxv, [type](auto &entry) { return entry.first == type; });

	std::vector<unsigned long> words;
	words.push_back(argv.size());
	words.insert(words.end(), argv_at.begin(), argv_at.end());
	words.push_back(0);
	words.insert(words.end(), env_at.begin(), env_at.end());
	words.push_back(0);
	for (auto [type, value] : auxv) {
		words.push_back(type);
		words.push_back(value);
	}
	words.push_back(AT_NULL);
	words.push_back(0);
	load->stack_pointer = sb.put_words(words);
	if (sb.overflowed())
		return "the initial stack does not fit";
	return "";
}

void user_load_start(const void *context)
{
	const user_load *load = (const user_load *)context;
	const elf_file &elf = load->elf;
	size_t span = load->image_end - load->image_start;
	void *at = mmap((void *)load->image_start, span, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (at == MAP_FAILED)
		return;
	if (at != (void *)load->image_start) {
		errno = EEXIST;
		return;
	}
	for (const Elf64_Phdr &p : elf.segments)
		if (p.p_type == PT_LOAD)
			memcpy((void *)p.p_vaddr, elf.bytes.data() + p.p_offset, p.p_filesz);
	for (const Elf64_Phdr &p : elf.segments) {
		if (p.p_type != PT_LOAD)
			continue;
		int prot = (p.p_flags & PF_R ? PROT_READ : 0) |
			   (p.p_flags & PF_W ? PROT_WRITE : 0) | (p.p_flags & PF_X ? PROT_EXEC : 0);
		unsigned long start = page_down(p.p_vaddr);
		if (mprotect((void *)start, page_up(p.p_vaddr + p.p_memsz) - start, prot) < 0)
			return;
	}
	// The x86-64 process entry: the stack pointer at argc, and rdx the
	// exit routine to register (none).
	asm volatile("mov %[sp], %%rsp\n\t"
		     "xor %%edx, %%edx\n\t"
		     "jmp *%[entry]"
		     :
		     : [sp] "S"(load->stack_pointer), [entry] "a"(elf.header.e_entry)
		     : "memory");
	__builtin_unreachable();
}

void user_load_cleanup(user_load *load)
{
	if (load->stack != MAP_FAILED)
		munmap(load->stack, load->stack_size);
	load->stack = MAP_FAILED;
}
