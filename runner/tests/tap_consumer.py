"""Reads a TAP stream with Debian's python3-tap and prints what it made of
it, one line per element, so that a test can compare. A result's YAML
block shows as "| message"; the nested failures ("# not ok ..." lines)
that came before a result, since the one before it, as "| nested
failures: ...", which is where a nested block belongs."""
import re
import sys

from tap.parser import Parser

nested = []
for line in Parser().parse_text(sys.stdin.read()):
    if line.category == "test":
        state = "skip" if line.skip else ("ok" if line.ok else "not ok")
        comment = f" # {line.directive.text}" if line.directive.text else ""
        text = f"test {line.number} {state} {line.description}{comment}"
        if line.yaml_block:
            text += f" | {line.yaml_block.get('message')}"
        if nested:
            text += " | nested failures: " + ", ".join(nested)
        print(text)
        nested = []
    elif line.category == "diagnostic":
        m = re.match(r"^# not ok \d+ (.*)$", line.text)
        if m:
            nested.append(m.group(1))
    elif line.category == "plan":
        print(f"plan {line.expected_tests}")
    elif line.category == "version":
        print(f"version {line.version}")
    elif line.category == "bail":
        print(f"bail {line.reason}")
    elif line.category == "unknown":
        print("unknown")
