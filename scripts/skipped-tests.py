#!/usr/bin/env python3
"""Names every test a ctest run skipped, and why, from the JUnit file ctest wrote
(`ctest --output-junit FILE`), so that a green run which skipped something says so.

Three kinds of skip are found: a GoogleTest GTEST_SKIP (ctest reports it "not run"; the
reason is the message GoogleTest printed after "Skipped"), a test ctest itself did not run
(disabled, a skip return code: the reason is ctest's), and the unittest skips of a script run
as one ctest test, which it prints as "[  SKIPPED ] NAME: REASON" lines.

    scripts/skipped-tests.py build/test-results.xml [build-sanitize/test-results.xml ...]
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SCRIPT_SKIP = re.compile(r"^\[  SKIPPED \] (.+?): (.*)$")


def gtest_reason(output):
    """The message between GoogleTest's "FILE:LINE: Skipped" line and its SKIPPED line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                reason.append(text.strip())
            return " ".join(r for r in reason if r)
    return ""


def skipped_tests(junit_path):
    skipped = []
    for case in ElementTree.parse(junit_path).getroot().iter("testcase"):
        name = case.get("name")
        output = case.findtext("system-out") or ""
        status = case.get("status")
        if status in ("notrun", "disabled"):
            marker = case.find("skipped")
            ctest_reason = marker.get("message") if marker is not None else "disabled"
            reason = gtest_reason(output) if ctest_reason == "SKIP_REGULAR_EXPRESSION_MATCHED" \
                else ""
            skipped.append((name, reason or ctest_reason))
            continue
        for line in output.splitlines():
            if match := SCRIPT_SKIP.match(line):
                skipped.append((f"{name}: {match.group(1)}", match.group(2)))
    return skipped


def main():
    files = sys.argv[1:]
    skipped = []
    for path in files:
        # With several runs, each name says which build folder it ran in.
        run = os.path.basename(os.path.dirname(os.path.abspath(path))) + ": " \
            if len(files) > 1 else ""
        skipped += [(run + name, reason) for name, reason in skipped_tests(path)]
    if not skipped:
        print("No test was skipped.")
        return
    print(f"{len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped (counted as passed):")
    for name, reason in skipped:
        print(f"  {name}: {reason}")


if __name__ == "__main__":
    main()
