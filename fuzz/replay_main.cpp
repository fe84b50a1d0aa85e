// Without libFuzzer (the ordinary build), a fuzz target becomes a replay
// of its corpus: every file named, or found in a directory named, goes
// through the target once. Crashes the fuzzer found live in the corpus,
// so this is their regression test.
//
//	fuzz_NAME [--rounds N] FILE-OR-DIR...
//
// --rounds N goes through the inputs N times in one process, every other
// round backwards, as the fuzzer feeds one input after another: what one
// input leaves behind must not break the next.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "exit_guard.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return false;
	uint8_t chunk[4096];
	size_t n;
	out->clear();
	while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
		out->insert(out->end(), chunk, chunk + n);
	bool ok = !ferror(f);
	fclose(f);
	return ok;
}

int replay(const std::string &path)
{
	std::vector<uint8_t> data;
	if (!read_file(path, &data)) {
		fprintf(stderr, "replay: cannot read %s\n", path.c_str());
		return 1;
	}
	// An empty vector's data() may be null; the fuzzer never passes that.
	uint8_t empty = 0;
	LLVMFuzzerTestOneInput(data.empty() ? &empty : data.data(), data.size());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	int rounds = 1, first = 1;
	if (argc > 2 && strcmp(argv[1], "--rounds") == 0) {
		rounds = atoi(argv[2]);
		first = 3;
		if (rounds < 1) {
			fprintf(stderr, "replay: --rounds wants a positive number\n");
			return 2;
		}
	}
	std::vector<std::string> inputs;
	for (int i = first; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			fprintf(stderr, "replay: %s: %s\n", argv[i], strerror(errno));
			return 1;
		}
		if (!S_ISDIR(st.st_mode)) {
			inputs.push_back(argv[i]);
			continue;
		}
		DIR *d = opendir(argv[i]);
		if (!d)
			return 1;
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				inputs.push_back(std::string(argv[i]) + "/" + e->d_name);
		closedir(d);
	}
	int failed = 0, ran = 0;
	for (int r = 0; r < rounds; r++) {
		for (size_t k = 0; k < inputs.size(); k++) {
			failed |= replay(inputs[r % 2 ? inputs.size() - 1 - k : k]);
			ran++;
		}
	}
	printf("replayed %d inputs\n", ran);
	return failed;
}
