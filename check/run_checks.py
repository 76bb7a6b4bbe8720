#!/usr/bin/env python3
"""End-to-end checks of build/unit_test and of the suite's own programs.

Each check runs a built program and compares its exit status, output and
coverage data with what they must be. Runs of the program write their
coverage data to a scratch directory (GCOV_PREFIX), except the one check of
the default location, so the data under build/ is left as the user's runs
made it. The last line printed is "N passed, N failed" (", N skipped" when
a check cannot run on this machine); the exit status is 0 when none failed.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
PROGRAM = BUILD / "unit_test"
FIXTURES = BUILD / "check"
EXPECTED = Path(__file__).resolve().parent / "expected"

# The seven assertions of "Test case 1": line, macro, expression, passes.
ASSERTIONS = [
    (16, "CHECK", "check_almost_equal(1.00, 1.01, 0.1)", True),
    (17, "CHECK", "check_almost_equal(1.00, 3.01, 0.01)", False),
    (18, "CHECK", "check_almost_equal(1.00, 1.01, 0.001)", False),
    (19, "REQUIRE", "true", True),
    (30, "CHECK", "check_almost_equalV(v1, v2, 0.001)", True),
    (31, "CHECK", "check_almost_equalV(v1, v2, 0.0001)", False),
    (32, "CHECK", "check_almost_equalV(v1, v2, 0.00001)", False),
]
FAILURES = [a for a in ASSERTIONS if not a[3]]
FULL_TOTALS = ["test cases: 1 | 1 failed", "assertions: 7 | 3 passed | 4 failed"]

ASSERT_MESSAGE = (
    "utils_test.h:16: bool check_almost_equalV(const Vector&, const Vector&, T) "
    "[with Vector = std::vector<double>; T = double]: "
    "Assertion `v1.size() == v2.size()' failed."
)


class Skip(Exception):
    """A check that cannot run on this machine."""


CHECKS = []


def check(name):
    def register(fn):
        CHECKS.append((name, fn))
        return fn
    return register


SCRATCH = []  # the run's scratch directory, removed at the end


def scratch():
    return Path(tempfile.mkdtemp(dir=SCRATCH[0]))


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GCOV_")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(argv, *, gcov_prefix=None, env=None, cwd=None):
    """Runs a program; its coverage data goes under gcov_prefix, or to a
    fresh scratch directory when none is given and env does not say."""
    if env is None:
        env = clean_env(GCOV_PREFIX=gcov_prefix or scratch())
    return subprocess.run([str(a) for a in argv], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def expect(cond, message):
    if not cond:
        raise AssertionError(message)


def expect_status(proc, status):
    expect(proc.returncode == status,
           f"exit status {proc.returncode}, expected {status}\n"
           f"--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}")


def expect_in(text, pieces, where):
    for piece in pieces:
        expect(piece in text, f"{where} lacks {piece!r}:\n{text}")


def expect_not_in(text, pieces, where):
    for piece in pieces:
        expect(piece not in text, f"{where} holds {piece!r}:\n{text}")


# --- The report -------------------------------------------------------------

def normalise_version(text):
    return re.sub(r"Catch v\d+\.\d+\.\d+", "Catch v<version>", text)


@check("console report of a run without arguments, as kept in check/expected")
def console_report():
    proc = run([PROGRAM])
    expect_status(proc, 4)
    expected = (EXPECTED / "console.txt").read_text()
    got = normalise_version(proc.stdout)
    expect(got == normalise_version(expected),
           "report differs from check/expected/console.txt:\n" + got)
    expect(proc.stderr == "", f"unexpected standard error:\n{proc.stderr}")


# Command line in, exit status and key output out. Unless a row names
# standard error, it must stay empty.
CLI_CASES = [
    ("no arguments", [], 4, FULL_TOTALS, [], []),
    ("selected by name", ["Test case 1"], 4, FULL_TOTALS, [], []),
    ("selected by tag", ["[test1]"], 4, FULL_TOTALS, [], []),
    ("selected by wildcard name", ["Test*"], 4, FULL_TOTALS, [], []),
    ("first section only", ["-c", "Check almost equal"], 2,
     ["1_test.cpp:17: FAILED", "1_test.cpp:18: FAILED",
      "assertions: 4 | 2 passed | 2 failed"], ["1_test.cpp:31"], []),
    ("second section only", ["-c", "Check almost equal on vectors"], 2,
     ["1_test.cpp:31: FAILED", "1_test.cpp:32: FAILED",
      "assertions: 3 | 1 passed | 2 failed"], ["1_test.cpp:17"], []),
    ("a name that matches nothing", ["nothing"], 0,
     ["No test cases matched 'nothing'", "No tests ran"], ["assertions:"], []),
    ("abort at the first failure (-a)", ["-a"], 1,
     ["1_test.cpp:17: FAILED", "assertions: 2 | 1 passed | 1 failed"],
     ["1_test.cpp:18"], []),
    ("abort after two failures (-x 2)", ["-x", "2"], 2,
     ["1_test.cpp:18: FAILED", "assertions: 3 | 1 passed | 2 failed"],
     ["1_test.cpp:31"], []),
    ("passing assertions shown (-s)", ["-s"], 4,
     ["1_test.cpp:16: PASSED", "1_test.cpp:19: PASSED",
      "1_test.cpp:30: PASSED"] + FULL_TOTALS, [], []),
    ("help (-h)", ["-h"], 0, ["usage:", "--list-tests"], ["assertions:"], []),
    ("list of tests", ["--list-tests"], 1,
     ["Test case 1", "[test1]", "1 test case"], ["assertions:"], []),
    ("list of tags", ["--list-tags"], 1, ["[test1]", "1 tag"], [], []),
    ("list of reporters", ["--list-reporters"], 4,
     ["compact:", "console:", "junit:", "xml:"], [], []),
    ("unknown option", ["--nope"], 255, [], ["assertions:"],
     ["Unrecognised token: --nope"]),
    ("unknown reporter", ["-r", "nope"], 255, [], ["assertions:"],
     ["Unrecognized reporter, 'nope'"]),
]


def cli_check(args, status, present, absent, errors):
    def body():
        proc = run([PROGRAM, *args])
        expect_status(proc, status)
        expect_in(proc.stdout, present, "standard output")
        expect_not_in(proc.stdout, absent, "standard output")
        if errors:
            expect_in(proc.stderr, errors, "standard error")
        else:
            expect(proc.stderr == "", f"unexpected standard error:\n{proc.stderr}")
    return body


for _name, *_row in CLI_CASES:
    check(f"command line: {_name}")(cli_check(*_row))


# Each reporter's -s report, reduced to (line, macro or None, text, passes).
def console_assertions(out):
    found = re.findall(r"^1_test\.cpp:(\d+): (PASSED|FAILED):\n  (CHECK|REQUIRE)\( (.*) \)$",
                       out, re.M)
    return [(int(l), m, t, r == "PASSED") for l, r, m, t in found]


def compact_assertions(out):
    found = re.findall(r"^1_test\.cpp:(\d+): (passed|failed): (.*?)(?: for: \w+)?$", out, re.M)
    return [(int(l), None, t, r == "passed") for l, r, t in found]


def xml_assertions(out):
    root = ET.fromstring(out)
    case = root.find("./Group/TestCase")
    expect(case is not None, "no TestCase element")
    expect((case.get("name"), case.get("tags"), case.get("filename"), case.get("line"))
           == ("Test case 1", "[test1]", "1_test.cpp", "11"),
           f"test case registered as {case.attrib}")
    sections = [(s.get("name"), s.get("filename"), s.get("line"))
                for s in case.findall("Section")]
    expect(sections == [("Check almost equal", "1_test.cpp", "15"),
                        ("Check almost equal on vectors", "1_test.cpp", "22")],
           f"sections {sections}")
    totals = root.find("OverallResults")
    expect((totals.get("successes"), totals.get("failures")) == ("3", "4"),
           f"totals {totals.attrib}")
    result = []
    for e in case.iter("Expression"):
        expect(e.get("filename") == "1_test.cpp", f"expression in {e.get('filename')}")
        expect(e.findtext("Expanded").strip() in ("true", "false"), "odd expansion")
        result.append((int(e.get("line")), e.get("type"), e.findtext("Original").strip(),
                       e.get("success") == "true"))
    return result


def junit_assertions(out):
    root = ET.fromstring(out)
    suite = root.find("testsuite")
    expect((suite.get("tests"), suite.get("failures"), suite.get("errors"))
           == ("7", "4", "0"), f"totals {suite.attrib}")
    names = [c.get("name") for c in suite.findall("testcase")]
    expect(names == ["Test case 1/Check almost equal",
                     "Test case 1/Check almost equal on vectors"], f"test cases {names}")
    result = []
    for f in suite.iter("failure"):
        where = re.search(r"at 1_test\.cpp:(\d+)", f.text or "")
        expect(where, f"failure without a position: {f.text!r}")
        expect(f"{f.get('type')}( {f.get('message')} )" in f.text, "failure text")
        result.append((int(where.group(1)), f.get("type"), f.get("message"), False))
    return result


# reporter, extractor, whether the macro name is reported, whether passes are
REPORTERS = [
    ("console", console_assertions, True, True),
    ("compact", compact_assertions, False, True),
    ("xml", xml_assertions, True, True),
    ("junit", junit_assertions, True, False),
]


def reporter_check(reporter, extract, has_macro, has_passes):
    def body():
        proc = run([PROGRAM, "-r", reporter, "-s"])
        expect_status(proc, 4)
        expected = [(line, macro if has_macro else None, text, passes)
                    for line, macro, text, passes in ASSERTIONS
                    if has_passes or not passes]
        got = extract(proc.stdout)
        expect(got == expected, f"assertions reported:\n{got}\nexpected:\n{expected}")
    return body


for _row in REPORTERS:
    check(f"reporter {_row[0]}: the seven assertions")(reporter_check(*_row))


def without_timings(text):
    return re.sub(r'(time|timestamp)="[^"]*"', r'\1=""', text)


def output_file_check(reporter):
    def body():
        out = scratch() / "report"
        to_stdout = run([PROGRAM, "-r", reporter])
        to_file = run([PROGRAM, "-r", reporter, "-o", out])
        expect_status(to_file, 4)
        expect(to_file.stdout == "", f"standard output not empty:\n{to_file.stdout}")
        expect(out.exists(), "no report file")
        expect(without_timings(out.read_text()) == without_timings(to_stdout.stdout),
               f"report file differs from standard output:\n{out.read_text()}")
    return body


for _row in REPORTERS:
    check(f"reporter {_row[0]}: -o writes the report to the file")(output_file_check(_row[0]))


# --- Coverage data ----------------------------------------------------------

def gcov(data_dir, source):
    """gcov's JSON for one unit whose data files are in data_dir."""
    unit = Path(source).stem
    if not (data_dir / f"{unit}.gcno").exists():
        shutil.copy(BUILD / f"{unit}.gcno", data_dir)
    proc = subprocess.run(["gcov", "--json-format", "--stdout", "-o", str(data_dir),
                           str(ROOT / "test" / source)],
                          capture_output=True, text=True, cwd=data_dir, timeout=60)
    expect(proc.returncode == 0, f"gcov failed:\n{proc.stderr}")
    return json.loads(proc.stdout.splitlines()[0])


def line_counts(report, file):
    files = {f["file"]: f for f in report["files"]}
    expect(file in files, f"gcov names no {file!r}: {sorted(files)}")
    return {l["line_number"]: l["count"] for l in files[file]["lines"]}


def function_count(report, name):
    counts = [fn["execution_count"] for f in report["files"] for fn in f["functions"]
              if fn["name"] == name]
    expect(len(counts) == 1, f"{name} found {len(counts)} times")
    return counts[0]


def strip_count():
    return len(BUILD.parts) - 1  # every component below /


def relocated(prefix):
    return clean_env(GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP=strip_count())


def expect_counts(data_dir, runs):
    """The counts of `runs` complete runs, merged in data_dir."""
    test = gcov(data_dir, "1_test.cpp")
    body = line_counts(test, "1_test.cpp")
    # once per entry of the body (two a run), once per section
    expected = {13: 2 * runs, 16: runs, 19: runs, 24: runs, 32: runs}
    got = {line: body.get(line) for line in expected}
    expect(got == expected, f"1_test.cpp counts {got}, expected {expected}")
    # the element loop stops at the first pair over: 5 + 3 + 1 visits
    helper = line_counts(test, "utils_test.h")
    expect(helper.get(16) == 3 * runs and helper.get(20) == 9 * runs,
           f"utils_test.h counts at 16 and 20: {helper.get(16)}, {helper.get(20)}")
    main = gcov(data_dir, "main_test.cpp")
    expect(function_count(main, "main") == runs, "main_test counts")


@check("coverage: both data files written under build/")
def coverage_default_location():
    before = time.time_ns()
    proc = run([PROGRAM], env=clean_env())
    expect_status(proc, 4)
    for name in ("1_test.gcda", "main_test.gcda"):
        path = BUILD / name
        expect(path.exists(), f"no {path}")
        expect(path.stat().st_mtime_ns >= before - 10**9, f"{path} not rewritten")


@check("coverage: relocated data of two runs merge, read back with gcov")
def coverage_merge():
    data = scratch() / "new" / "dir"
    for runs in (1, 2):
        expect_status(run([PROGRAM], env=relocated(data)), 4)
        expect(sorted(p.name for p in data.iterdir() if p.suffix == ".gcda")
               == ["1_test.gcda", "main_test.gcda"], f"files in {data}")
        expect_counts(data, runs)


@check("coverage: twelve runs at once lose no counts")
def coverage_concurrent():
    data = scratch()
    env = relocated(data)
    procs = [subprocess.Popen([str(PROGRAM)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for _ in range(12)]
    statuses = [p.wait(timeout=60) for p in procs]
    errors = [p.stderr.read() for p in procs]
    expect(statuses == [4] * 12, f"exit statuses {statuses}")
    expect(errors == [b""] * 12, f"standard error {errors}")
    expect_counts(data, 12)


@check("coverage: unwritable data still exits 4; messages go to GCOV_ERROR_FILE")
def coverage_unwritable():
    base = scratch()
    (base / "file").write_text("")
    prefix = base / "file" / "under"  # a directory below a plain file
    failure = f"profiling:{prefix}:Cannot create directory"
    proc = run([PROGRAM], env=clean_env(GCOV_PREFIX=prefix))
    expect_status(proc, 4)
    expect_in(proc.stderr, [failure, "1_test.gcda", "main_test.gcda"], "standard error")
    # gcc's run-time sends its messages there, but for the per-file "Skip"
    # lines, which it always writes to standard error
    log = base / "gcov.log"
    proc = run([PROGRAM], env=clean_env(GCOV_PREFIX=prefix, GCOV_ERROR_FILE=log))
    expect_status(proc, 4)
    expect_not_in(proc.stderr, [failure], "standard error")
    expect(log.exists(), f"no {log}")
    expect_in(log.read_text(), [failure], str(log))
    expect(not prefix.exists(), f"{prefix} created")


@check("coverage: 1_test.gcda is written before main_test.gcda")
def coverage_order():
    if not shutil.which("strace"):
        raise Skip("strace is not installed (scripts/install-deps check)")
    data = scratch()
    trace = data / "trace"
    proc = run(["strace", "-f", "-e", "trace=openat", "-o", trace, PROGRAM],
               env=relocated(data))
    if proc.returncode != 4 and "ptrace" in proc.stderr:
        raise Skip("strace cannot trace here: " + proc.stderr.strip().splitlines()[0])
    expect_status(proc, 4)
    opened = re.findall(r'"[^"]*/(\w+\.gcda)"', trace.read_text())
    expect(opened and opened[0] == "1_test.gcda" and opened[-1] == "main_test.gcda"
           and set(opened) == {"1_test.gcda", "main_test.gcda"},
           f"data files opened in the order {opened}")


# --- The suite's own programs -----------------------------------------------

def helpers_check(binary):
    def body():
        proc = run([FIXTURES / binary])
        expect_status(proc, 0)
        expect_in(proc.stdout, ["All tests passed"], "standard output")
    return body


for _binary in ("helpers_test", "helpers_test_ndebug"):
    check(f"helpers: {_binary}")(helpers_check(_binary))


@check("fatal signal: different lengths during a run end the process by SIGABRT")
def fatal_signal():
    data = scratch()
    proc = run([FIXTURES / "abort_fixture", "[sizes]"], gcov_prefix=data)
    expect_status(proc, -signal.SIGABRT)
    expect_in(proc.stdout, ["FAILED:", "SIGABRT - Abort (abnormal termination) signal",
                            "assertions: 1 | 1 failed"], "standard output")
    expect_in(proc.stderr, ["abort_fixture: " + ASSERT_MESSAGE], "standard error")
    written = list(data.rglob("*.gcda"))
    expect(written == [], f"coverage data written: {written}")
    # the same fixture, run to a normal exit, does write its data
    proc = run([FIXTURES / "abort_fixture", "[control]"], gcov_prefix=data)
    expect_status(proc, 0)
    expect([p.name for p in data.rglob("*.gcda")] == ["abort_fixture.gcda"],
           "no coverage data after a normal exit")


@check("registration error: a reserved tag gives exit status 1")
def registration_error():
    proc = run([FIXTURES / "badtag_fixture"])
    expect_status(proc, 1)
    expect_in(proc.stderr, ["Errors occurred during startup!",
                            "Tag name: [!foo] is not allowed."], "standard error")


# --- The build --------------------------------------------------------------

def compile_units(path):
    """(name, comp_dir, producer) of each compile unit, from the debug info."""
    proc = subprocess.run(["readelf", "--debug-dump=info", "--dwarf-depth=1", str(path)],
                          capture_output=True, text=True, timeout=120)
    expect(proc.returncode == 0, f"readelf failed:\n{proc.stderr}")
    units = []
    for block in proc.stdout.split("Compilation Unit @")[1:]:
        fields = dict(re.findall(r"DW_AT_(name|comp_dir|producer)\s*:(?: \([^)]*\):)? (.*)",
                                 block))
        units.append((fields.get("name"), fields.get("comp_dir"), fields.get("producer", "")))
    return units


@check("build: units compiled from test/, unoptimised and instrumented, main_test first")
def build_flags():
    if not shutil.which("readelf"):
        raise Skip("readelf is not installed")
    units = compile_units(PROGRAM)
    if not units:
        raise Skip("the program has no debug information (CXXFLAGS without -g)")
    own = [u for u in units if u[0] in ("main_test.cpp", "1_test.cpp")]
    expect([u[0] for u in own] == ["main_test.cpp", "1_test.cpp"],
           f"compile units of the program: {[u[0] for u in units]}")
    for name, comp_dir, producer in own:
        expect(comp_dir == str(ROOT / "test"), f"{name} compiled in {comp_dir}")
        levels = re.findall(r"(?:^| )-O(\S*)", producer)
        expect(levels and levels[-1] == "0", f"{name} optimisation: {producer}")
        expect_in(producer, ["-fprofile-arcs", "-ftest-coverage"], f"{name} flags")


def build_catch2_header():
    """The catch2/catch.hpp that the build's flags (build/flags) resolve."""
    cxx, *flags = shlex.split((BUILD / "flags").read_text())
    proc = subprocess.run([cxx, *flags, "-x", "c++", "-M", "-"],
                          input="#include <catch2/catch.hpp>\n",
                          capture_output=True, text=True, timeout=60)
    expect(proc.returncode == 0, f"the build's flags find no catch2/catch.hpp:\n{proc.stderr}")
    return Path(re.search(r"(\S+/catch2/catch\.hpp)", proc.stdout).group(1))


CATCH2_3_STOP = ("Catch2 3 is installed, but this program needs a Catch2 2.x single header "
                 "catch2/catch.hpp: set CATCH2_INCLUDE=DIR, where DIR/catch2/catch.hpp is one")


@check("build: where the system's catch2 is Catch2 3, make and install-deps stop and "
       "say why; CATCH2_INCLUDE gets past them")
def catch2_3_layout():
    system = Path("/usr/include/catch2")
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skip("needs root and unshare, for a private mount namespace")
    if not system.is_dir():
        raise Skip(f"no {system} to turn into a Catch2 3 layout")
    work = scratch()
    include = work / "include"
    (include / "catch2").mkdir(parents=True)
    shutil.copy(build_catch2_header(), include / "catch2" / "catch.hpp")
    repo = work / "repo"
    for part in ("scripts", "test"):
        shutil.copytree(ROOT / part, repo / part)
    shutil.copy(ROOT / "Makefile", repo)
    # Only Catch2 3's headers under the system's catch2 directory, in this
    # process's own view of the file system.
    layout = (f"mount -t tmpfs tmpfs {system} || exit 125; "
              f": > {system}/catch_all.hpp && : > {system}/catch_test_macros.hpp && "
              'exec "$@"')
    env = {k: v for k, v in os.environ.items()
           if k not in ("CATCH2_INCLUDE", "CPPFLAGS", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    given = f"CATCH2_INCLUDE={include}"
    cases = [  # command, with CATCH2_INCLUDE in the environment, exit status, error
        (["make"], False, 2, CATCH2_3_STOP),
        (["scripts/install-deps"], False, 1, CATCH2_3_STOP),
        (["make", given, "build/1_test.o"], False, 0, ""),
        (["scripts/install-deps"], True, 0, ""),
    ]
    for command, in_env, status, error in cases:
        run_env = dict(env, CATCH2_INCLUDE=str(include)) if in_env else env
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", layout,
                               "sh", *command], env=run_env, cwd=repo,
                              capture_output=True, text=True, timeout=300)
        if proc.returncode == 125:
            raise Skip("cannot mount in a private namespace: " + proc.stderr.strip())
        where = (given + " " if in_env else "") + " ".join(command)
        expect(proc.returncode == status, f"{where}: exit status {proc.returncode}, "
               f"expected {status}\n--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}")
        expect(error in proc.stderr, f"{where}: standard error lacks {error!r}:\n{proc.stderr}")
        expect("installing" not in proc.stdout, f"{where} installed packages:\n{proc.stdout}")
    expect((repo / "build" / "1_test.o").exists(), "1_test.o not built")


# --- Runner -----------------------------------------------------------------

def main():
    for path in (PROGRAM, *(FIXTURES / b for b in ("helpers_test", "helpers_test_ndebug",
                                                   "abort_fixture", "badtag_fixture"))):
        if not path.exists():
            print(f"{path} is missing: run `make check`", file=sys.stderr)
            return 2
    SCRATCH.append(tempfile.mkdtemp(prefix="unit_test-check-"))
    try:
        return run_all()
    finally:
        shutil.rmtree(SCRATCH[0], ignore_errors=True)


def run_all():
    passed = failed = skipped = 0
    for name, fn in CHECKS:
        try:
            fn()
        except Skip as why:
            skipped += 1
            print(f"skip  {name}: {why}")
        except Exception as error:  # a broken check is a failed one
            failed += 1
            detail = str(error) if isinstance(error, AssertionError) else traceback.format_exc()
            print(f"FAIL  {name}\n      " + detail.rstrip().replace("\n", "\n      "))
        else:
            passed += 1
            print(f"ok    {name}")
    summary = f"{passed} passed, {failed} failed"
    print(summary + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
