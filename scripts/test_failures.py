#!/usr/bin/env python3
"""Prints, for every test that failed in the last ctest run, the lines that say why.

ctest prints a failing test's output where the test ends, in the middle of a long run; this
brings the reasons to the end of the log, one line each, where a reader of its last lines finds
them. Usage: test_failures.py BUILD_DIR
"""
import re
import sys
from pathlib import Path

# Where a reason starts: a GoogleTest assertion, a failed node:test case, a sanitizer report.
START = re.compile(r": Failure$|^\s*not ok \d+ - |ERROR: (Address|Leak)Sanitizer|runtime error:|tesvani ended")
PER_TEST = 3
WIDTH = 400


def reasons_of(output: str) -> list[str]:
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        if not START.search(line):
            continue
        parts = [line.strip()]
        in_error = False
        for follow in lines[i + 1 : i + 40]:
            text = follow.strip()
            if START.search(follow) or text.startswith("[ RUN") or text.startswith("[  FAILED"):
                break
            if line.endswith(": Failure"):
                parts.append(text)
                if len(parts) > 5:
                    break
                continue
            # node:test's YAML block: the error's text, what was compared, where in the test file.
            if re.match(r"^[a-zA-Z_]+:", text):
                in_error = text.startswith("error:")
                if re.match(r"^(error|expected|actual):", text) and text != "error: |-":
                    parts.append(text)
            elif in_error and text:
                parts.append(text)
            elif ".test.mjs:" in text and not any(".test.mjs:" in p for p in parts[1:]):
                parts.append(text)
        reason = " | ".join(parts)
        if not re.search(r"error: '\d+ subtests? failed'", reason):
            found.append(reason[:WIDTH])
    return found[:PER_TEST]


def main() -> int:
    log = Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    try:
        text = log.read_text(encoding="utf-8", errors="replace")
    except OSError as error:
        print(f"no test log to read: {error}")
        return 0
    failed = []
    for section in re.split(r"^(?=\d+/\d+ Testing: )", text, flags=re.M):
        name = re.search(r"^\d+/\d+ Test: (.*)$", section, flags=re.M)
        if name and "Test Passed." not in section:
            failed.append((name.group(1).strip(), reasons_of(section.split("Output:", 1)[-1])))
    if failed:
        print("==== why the failing tests failed ====")
    for name, reasons in failed:
        for reason in reasons or ["no failure line found; its output is above"]:
            print(f"{name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
