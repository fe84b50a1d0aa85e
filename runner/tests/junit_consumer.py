"""Reads a JUnit XML file with Debian's python3-junitparser and prints
every testcase as "suite | case | state | message", or with --times as
"suite | case | seconds" after each suite's "suite NAME time=SECONDS"."""
import sys

from junitparser import Error, Failure, JUnitXml, Skipped

times = sys.argv[1] == "--times"
xml = JUnitXml.fromfile(sys.argv[-1])
for suite in xml:
    if times:
        print(f"suite {suite.name} time={suite.time:.3f}")
    else:
        print(f"suite {suite.name} tests={suite.tests} failures={suite.failures} "
              f"errors={suite.errors} skipped={suite.skipped}")
    for case in suite:
        if times:
            print(f"{suite.name} | {case.name} | {case.time:.3f}")
            continue
        state, message = "pass", ""
        for r in case.result:
            if isinstance(r, Failure):
                state, message = "fail", r.message or ""
            elif isinstance(r, Error):
                state, message = "error", r.message or ""
            elif isinstance(r, Skipped):
                state, message = "skip", r.message or ""
        print(f"{suite.name} | {case.name} | {state} | {message}")
