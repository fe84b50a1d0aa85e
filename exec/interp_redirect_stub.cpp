// interp_redirect_stub: an empty program that exists for its headers.
//
// Its program interpreter is "$ORIGIN/redirect_interp", which a loader
// under test resolves against the stub's own directory. The path is given
// here rather than to the linker, whose command line would have to carry a
// "$" through make and the shell; the linker is told to add no interpreter
// of its own, and interp_redirect_stub.ld puts this one at 0x1000.

[[gnu::used, gnu::section(".interp"),
  gnu::aligned(1)]] static const char interp_path[] = "$ORIGIN/redirect_interp";

int main()
{
	return 0;
}
