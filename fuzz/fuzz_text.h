// The input as a text of exactly its own length in a buffer of its own,
// so that reading one byte past the end is a sanitizer report.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string_view>

struct fuzz_text {
	char *buf;
	size_t len;
	fuzz_text(const uint8_t *data, size_t size)
		: buf((char *)malloc(size ? size : 1)),
		  len(size)
	{
		memcpy(buf, data, size);
	}
	~fuzz_text() { free(buf); }
	fuzz_text(const fuzz_text &) = delete;
	fuzz_text &operator=(const fuzz_text &) = delete;
	std::string_view view() const { return {buf, len}; }
	// Whether v lies inside the text.
	bool holds(std::string_view v) const
	{
		return v.data() >= buf && v.data() + v.size() <= buf + len;
	}
};
