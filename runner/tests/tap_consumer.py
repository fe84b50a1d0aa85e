"""Reads a TAP stream with Debian's python3-tap and prints what it made of
it, one line per element, so that a test can compare."""
import sys

from tap.parser import Parser

for line in Parser().parse_text(sys.stdin.read()):
    if line.category == "test":
        state = "skip" if line.skip else ("ok" if line.ok else "not ok")
        comment = f" # {line.directive.text}" if line.directive.text else ""
        print(f"test {line.number} {state} {line.description}{comment}")
    elif line.category == "plan":
        print(f"plan {line.expected_tests}")
    elif line.category == "version":
        print(f"version {line.version}")
    elif line.category == "bail":
        print(f"bail {line.reason}")
    elif line.category == "unknown":
        print("unknown")
