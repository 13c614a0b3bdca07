#!/usr/bin/env python3
"""The closing report of a test job, from the JUnit files ctest wrote (`ctest --output-junit
FILE`): first each failed test with the lines that say why (and where its files were, when
it said), then every skipped test and why, so that a green run which skipped something says
so. A CI run may keep only the end of a long output, so the failures are told again here,
short.

Three kinds of skip are found: a GoogleTest GTEST_SKIP (ctest reports it "not run"; the
reason is the message GoogleTest printed after "Skipped"), a test ctest itself did not run
(disabled, a skip return code: the reason is ctest's), and the unittest skips of a script run
as one ctest test, which it prints as "[  SKIPPED ] NAME: REASON" lines.

    scripts/test-report.py build/test-results.xml [build-sanitize/test-results.xml ...]

Exits with 1 when a test failed.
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


# A failure's own lines: GoogleTest's "FILE:LINE: Failure" and the lines after it, a black-box
# script's failures as it tells them, a sanitizer's report.
TOLD_AT_ONCE = re.compile(r"^(FAIL|ERROR) \(told at once\): ")
FAILURE_START = re.compile(r"(: Failure$|" + TOLD_AT_ONCE.pattern +
                           r"|^==\d+==ERROR: |runtime error: |^serve ended by signal )")
LINES_PER_FAILURE = 12
FAILURES_PER_TEST = 8
LINE_LENGTH = 2500


def told_at_once(lines, i):
    """A script's failure as it told it: the test's name, then the exception from its
    traceback (the part before it is where in the test the failure came)."""
    block = []
    for line in lines[i + 1:]:
        if not line.strip():
            break
        block.append(line)
    raised = [n for n, line in enumerate(block)
              if not line.startswith(" ") and not line.startswith("Traceback")]
    return [lines[i]] + (block[raised[0]:raised[0] + LINES_PER_FAILURE] if raised else block[-3:])


def failure_lines(output):
    """The lines of `output` that say why a test failed; the output's end when none does."""
    lines = output.splitlines()
    starts = [i for i, line in enumerate(lines) if FAILURE_START.search(line)]
    if not starts:
        picked = lines[-20:]
    else:
        # Each failure runs to the next one, to GoogleTest's next marker line or to the limit.
        picked = []
        for n, i in enumerate(starts[:FAILURES_PER_TEST]):
            end = min(starts[n + 1] if n + 1 < len(starts) else len(lines),
                      i + LINES_PER_FAILURE)
            if TOLD_AT_ONCE.match(lines[i]):
                picked += told_at_once(lines, i)
                continue
            block = [lines[i]]
            for line in lines[i + 1:end]:
                if line.startswith("[  ") or line.startswith("[--"):
                    break
                block.append(line)
            picked += block
        if len(starts) > FAILURES_PER_TEST:
            picked.append(f"... and {len(starts) - FAILURES_PER_TEST} more")
    return [line if len(line) <= LINE_LENGTH else line[:LINE_LENGTH] + " [cut]"
            for line in picked]


# Where a failed test's files were, as it said: a GoogleTest program's closing line on its
# run's folder (removed as the run ends, the names then all that is left; kept on request),
# a black-box script's kept scratch folder.
FILES_TOLD = re.compile(r"^(Test files (removed as the run ends|kept in) |.+: scratch folder /)")


def failed_tests(junit_path):
    failed = []
    for case in ElementTree.parse(junit_path).getroot().iter("testcase"):
        if case.get("status") == "fail":
            output = case.findtext("system-out") or ""
            lines = failure_lines(output)
            lines += [line if len(line) <= LINE_LENGTH else line[:LINE_LENGTH] + " [cut]"
                      for line in output.splitlines()
                      if FILES_TOLD.match(line) and line not in lines]
            failed.append((case.get("name"), lines))
    return failed


def main():
    files = sys.argv[1:]
    skipped = []
    failed = []
    for path in files:
        # With several runs, each name says which build folder it ran in.
        run = os.path.basename(os.path.dirname(os.path.abspath(path))) + ": " \
            if len(files) > 1 else ""
        skipped += [(run + name, reason) for name, reason in skipped_tests(path)]
        failed += [(run + name, lines) for name, lines in failed_tests(path)]
    for name, lines in failed:
        print(f"FAILED {name}:")
        for line in lines:
            print(f"    {line}")
    if failed:
        print(f"{len(failed)} test{'s' if len(failed) != 1 else ''} failed.")
    report_skipped(skipped)
    return 1 if failed else 0


def report_skipped(skipped):
    if not skipped:
        print("No test was skipped.")
        return
    print(f"{len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped (counted as passed):")
    for name, reason in skipped:
        print(f"  {name}: {reason}")


if __name__ == "__main__":
    sys.exit(main())
