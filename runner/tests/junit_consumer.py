"""Reads a JUnit XML file with Debian's python3-junitparser and prints
every testcase as "suite | case | state | message"."""
import sys

from junitparser import Failure, JUnitXml, Skipped

xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print(f"suite {suite.name} tests={suite.tests} failures={suite.failures} skipped={suite.skipped}")
    for case in suite:
        state, message = "pass", ""
        for r in case.result:
            if isinstance(r, Failure):
                state, message = "fail", r.message or ""
            elif isinstance(r, Skipped):
                state, message = "skip", r.message or ""
        print(f"{suite.name} | {case.name} | {state} | {message}")
