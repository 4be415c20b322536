#!/usr/bin/env python3
"""make bench-ir: instructions per call of the module, its pure-Python equivalent and the floor.

Each side of each workload of `make bench` runs in a process of its own under
callgrind, once with 0 and once with K timed calls, with the same setup
(bench/ir_run.py); callgrind counts only the timed region, and the difference of the
two runs, over K, less the timed loop's own instructions per iteration, is the
statement's cost per call. Counts do not depend on the machine's load: the same
binary, inputs and seeds (PYTHONHASHSEED=0, no address randomisation) give the
same figures, run after run (--twice checks it).

Where the process's objects land can still move a count: it decides which entries of
the interpreter's type-attribute cache collide and whether a call empties a pool of
its small-object allocator and sets it up again, and it moves with the size of the
environment and the command line. So every pair of runs is taken at several paddings,
an environment variable of a different length each (the 0-call and the K-call run of
a pair, and the empty loop they are corrected by, at the same one), and each row shows
the median over the paddings and their range. A change to anything loaded, or another checkout's path, shifts
the layouts too: compare medians taken in the same checkout, and read a change within
the range as no change.

    bench/ir.py [--python PY] [--only TEXT]... [--calls K] [--paddings N] [--keep DIR] [--twice]

PY is an interpreter with dorla.fusion installed (the running one by default). The
floor, bench/floor.c, is built for PY into build/floor-X.Y with the C compiler (CC);
"-" in its column where it has no function for the workload.
"""

import argparse
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RUNNER = HERE / "ir_run.py"
FLOOR = HERE / "floor.c"

VALGRIND_MISSING = "valgrind is not installed; make bench-ir needs it (Debian/Ubuntu: apt-get install valgrind)"
SETARCH_MISSING = "setarch is not installed; make bench-ir needs it (Debian/Ubuntu: apt-get install util-linux)"

LOOP_CALLS = 10_000  # iterations of the empty loop whose cost each row's figure leaves out

# The counted region: a C function of the interpreter that the runner calls around its
# timed loop and nothing else calls (callgrind matches it by symbol name).
MARKER = "context_run*"

# The environment of every counted run: nothing else, so every run of one interpreter
# starts from the same state whatever shell or make launched it.
RUN_ENV = {"PYTHONHASHSEED": "0", "PYTHONDONTWRITEBYTECODE": "1"}

# The variable whose length sets a run's layout, and the lengths: no variable at all,
# then lengths a little over a kilobyte apart by uneven steps, so that the paddings do
# not all shift the stack and the heap by multiples of one alignment.
PADDING_VARIABLE = "DORLA_BENCH_IR_PADDING"
PADDING_STEP = 1_237
DEFAULT_PADDINGS = 5


def padding_length(padding: int) -> int:
    return padding * PADDING_STEP + (padding * padding * 37) % 509


def run_env(padding: int) -> dict[str, str]:
    return RUN_ENV | ({PADDING_VARIABLE: "x" * padding_length(padding)} if padding else {})


def missing_tools() -> str | None:
    """Why the counts cannot be taken here, or None."""
    if shutil.which("valgrind") is None:
        return VALGRIND_MISSING
    if shutil.which("setarch") is None:
        return SETARCH_MISSING
    # An interpreter run by an emulator reports the emulated machine, which the host's
    # setarch (and valgrind) cannot run: nothing here would count its instructions.
    machine = platform.machine()
    if subprocess.run(["setarch", machine, "true"], capture_output=True).returncode != 0:
        return f"setarch cannot run {machine} programs here (an emulated interpreter?): no counts to take"
    return None


@dataclass(frozen=True)
class Job:
    """One counted run: a side of a row (or the empty loop), with 0 or K calls."""

    row: str  # index in the runner's listing, or "loop"
    side: str
    calls: int
    padding: int = 0  # which length of the padding variable (padding_length)
    attempt: int = 0  # a second run of the same process, for --twice
    weight: float = field(default=0.0, compare=False)  # expected seconds, to start the longest first

    def name(self) -> str:
        return f"{self.row}-{self.side}-{self.calls}-p{self.padding}-{self.attempt}"


@dataclass
class Interpreter:
    python: str
    version: str  # major.minor
    full_version: str
    ext_suffix: str


@dataclass
class Outcome:
    counts: dict[Job, int] = field(default_factory=dict)
    failures: dict[Job, str] = field(default_factory=dict)


def describe(python: str) -> Interpreter:
    probe = ("import platform, sys, sysconfig; v = sys.version_info; "
             "print(f'{v[0]}.{v[1]}', platform.python_version(), sysconfig.get_config_var('EXT_SUFFIX'))")
    out = subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True).stdout.split()
    return Interpreter(python, out[0], out[1], out[2])


# The floor's build: as the module and any extension of a release interpreter are
# built, with NDEBUG (from 3.12 the C API's inline functions assert their argument
# types, and those checks would add a third to the floor's own cost: part_score of
# 20 floats, 560 Ir per call on 3.13 instead of 407), and with the module's rule that
# every operation of a double rounds.
FLOOR_FLAGS = ["-O2", "-DNDEBUG", "-ffp-contract=off", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror"]


def build_floor(interpreter: Interpreter) -> tuple[Path | None, str | None]:
    """The folder bench/floor.c is built into for this interpreter (built when stale), or why not."""
    target = ROOT / "build" / f"floor-{interpreter.version}"
    built, stamp = target / f"floor{interpreter.ext_suffix}", target / "command"
    include = subprocess.run([interpreter.python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    command = [*shlex.split(os.environ.get("CC", "cc")), *FLOOR_FLAGS, f"-I{include}", str(FLOOR), "-o", str(built), "-lm"]
    if (built.is_file() and stamp.is_file() and stamp.read_text() == shlex.join(command)
            and built.stat().st_mtime >= FLOOR.stat().st_mtime):
        return target, None
    target.mkdir(parents=True, exist_ok=True)
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError:
        return None, f"no C compiler: {command[0]} (CC=...)"
    if done.returncode != 0:
        return None, f"bench/floor.c did not build: {done.stderr.strip()}"
    stamp.write_text(shlex.join(command))
    return target, None


def listing(interpreter: Interpreter, floor: Path | None) -> list[dict]:
    command = [interpreter.python, str(RUNNER), "--list"] + (["--floor", str(floor)] if floor else [])
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"bench/ir_run.py --list failed:\n{done.stderr}")
    return json.loads(done.stdout)


def precompile(interpreter: Interpreter) -> None:
    """Every counted run then imports the bench modules from the same bytecode files."""
    subprocess.run([interpreter.python, "-m", "compileall", "-q", str(HERE)], check=True, capture_output=True)


def callgrind_command(job: Job, interpreter: Interpreter, floor: Path | None, out: Path, toggled: bool) -> list[str]:
    collect = ["--collect-atstart=no", f"--toggle-collect={MARKER}"] if toggled else ["--collect-atstart=yes"]
    # K at a fixed width: the runs of one side differ in its digits alone, so the setup
    # allocates the same sizes in the same order in both.
    return ["setarch", platform.machine(), "-R", "valgrind", "--tool=callgrind", *collect,
            f"--callgrind-out-file={out / (job.name() + '.callgrind')}",
            interpreter.python, str(RUNNER), job.row, job.side, f"{job.calls:07d}",
            *(["--floor", str(floor)] if floor else [])]


TOTALS = re.compile(r"^(?:totals|summary): (\d+)", re.MULTILINE)


def count(job: Job, interpreter: Interpreter, floor: Path | None, out: Path, toggled: bool) -> int | str:
    """The job's instruction count, or why there is none."""
    done = subprocess.run(callgrind_command(job, interpreter, floor, out, toggled),
                          env=run_env(job.padding), capture_output=True, text=True, cwd=ROOT)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"
    found = TOTALS.search((out / (job.name() + ".callgrind")).read_text())
    return int(found.group(1)) if found else "no totals in the callgrind output"


def run_all(jobs: list[Job], interpreter: Interpreter, floor: Path | None, out: Path, toggled: bool,
            workers: int) -> Outcome:
    outcome = Outcome()
    ordered = sorted(jobs, key=lambda job: -job.weight)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for job, result in zip(ordered, pool.map(lambda job: count(job, interpreter, floor, out, toggled), ordered)):
            if isinstance(result, int):
                outcome.counts[job] = result
            else:
                outcome.failures[job] = result
    return outcome


def jobs_for(rows: list[dict], paddings: int, attempts: int) -> list[Job]:
    """Every counted run, at each padding: the empty loop's two, and two for each side of each row."""
    jobs = []
    for attempt in range(attempts):
        for padding in range(paddings):
            jobs += [Job("loop", "module", calls, padding, attempt) for calls in (0, LOOP_CALLS)]
            for row in rows:
                for side in row["sides"]:
                    for calls in (0, row["calls"]):
                        # Under callgrind: a few seconds of start-up, the calls about 50 times slower.
                        weight = 3 + 50 * row["seconds"][side] * (calls + row["warm_up"])
                        jobs.append(Job(str(row["index"]), side, calls, padding, attempt, weight))
    return jobs


def per_call(outcome: Outcome, row: str, side: str, calls: int, padding: int = 0) -> float | None:
    zero = outcome.counts.get(Job(row, side, 0, padding))
    counted = outcome.counts.get(Job(row, side, calls, padding))
    return None if zero is None or counted is None else (counted - zero) / calls


@dataclass(frozen=True)
class Figure:
    """A side's instructions per call over the paddings: the median and the range."""

    median: float
    low: float
    high: float

    @classmethod
    def of(cls, values: list[float]) -> "Figure":
        return cls(statistics.median(values), min(values), max(values))


def loop_figure(outcome: Outcome, paddings: int) -> Figure | None:
    """The empty loop's own Ir per iteration; None when a padding is missing."""
    values = [per_call(outcome, "loop", "module", LOOP_CALLS, padding) for padding in range(paddings)]
    return None if None in values else Figure.of(values)


def side_figure(outcome: Outcome, row: str, side: str, calls: int, paddings: int) -> Figure | None:
    """Per call, less the loop at the same padding; None when a padding is missing."""
    values = []
    for padding in range(paddings):
        figure = per_call(outcome, row, side, calls, padding)
        loop = per_call(outcome, "loop", "module", LOOP_CALLS, padding)
        if figure is None or loop is None:
            return None
        values.append(figure - loop)
    return Figure.of(values)


def repeat_mismatches(outcome: Outcome) -> list[str]:
    """The processes whose second run counted differently from the first."""
    by_run: dict[tuple, dict[int, int]] = {}
    for job, n in outcome.counts.items():
        by_run.setdefault((job.row, job.side, job.calls, job.padding), {})[job.attempt] = n
    return [f"{row}/{side}/{calls}/padding {padding}: {runs[0]:,} then {runs[1]:,}"
            for (row, side, calls, padding), runs in sorted(by_run.items()) if len(set(runs.values())) > 1]


def format_count(value: float | None) -> str:
    return "-" if value is None else f"{value:,.0f}"


def format_range(figure: Figure | None) -> str:
    """The lowest and highest count, and how far apart they are (highest / lowest)."""
    if figure is None:
        return "-"
    apart = f" ({figure.high / figure.low:.2f}×)" if figure.low > 0 else ""
    return f"{figure.low:,.0f}–{figure.high:,.0f}{apart}"


def format_ratio(top: float | None, bottom: float | None, unit: str = "") -> str:
    if top is None or bottom is None or bottom <= 0:
        return "-"
    return f"{top / bottom:.1f}{unit}" if unit else f"{top / bottom:.2f}"


def print_table(rows: list[dict], outcome: Outcome, interpreter: Interpreter, paddings: int, toggled: bool,
                floor_note: str | None) -> bool:
    """The table; False when a row could not be counted or the floor is missing."""
    ok = True
    region = ("the timed loop alone" if toggled
              else "the whole process, as the interpreter has no symbol for the timed region")
    loop = loop_figure(outcome, paddings)
    lengths = ", ".join(str(padding_length(padding)) for padding in range(paddings))
    print(f"Instructions per call (callgrind Ir), CPython {interpreter.full_version} on {platform.machine()}.\n"
          f"Each side in its own process, (Ir of K calls - Ir of 0 calls) / K, counting {region}, "
          f"less the loop's own {loop.median:,.1f} Ir per iteration ({format_range(loop)}),\n"
          f"at {paddings} paddings ({PADDING_VARIABLE} of {lengths} characters): "
          f"the median over the paddings and the range.\n")
    if floor_note:
        print(f"(FLOOR MISSING: {floor_note})\n")
        ok = False
    print("| workload | K | module | module range | pure | pure range | floor | floor range "
          "| pure / module | module / floor |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        index = str(row["index"])
        failed = [f"{job.side}: {why}" for job, why in outcome.failures.items() if job.row in (index, "loop")]
        problem = row["problem"] or (f"FAILED {'; '.join(failed)}" if failed else None)
        if problem:
            ok = False
            print(f"| {row['label']} | {row['calls']} | {problem} | | | | | | | |")
            continue
        figures = {side: side_figure(outcome, index, side, row["calls"], paddings) for side in row["sides"]}
        module, pure, floor = figures["module"], figures["pure"], figures.get("floor")
        cells = [row["label"], str(row["calls"])]
        for figure in (module, pure, floor):
            cells += [format_count(figure and figure.median), format_range(figure)]
        cells += [format_ratio(pure.median, module.median, "×"),
                  format_ratio(module.median, floor and floor.median)]
        print("| " + " | ".join(cells) + " |", flush=True)
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter with dorla.fusion installed")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="only the workloads whose label contains TEXT (repeatable)")
    parser.add_argument("--calls", type=int, help="K for every workload instead of each one's own")
    parser.add_argument("--paddings", type=int, default=DEFAULT_PADDINGS, metavar="N",
                        help=f"layouts to count each row in (default {DEFAULT_PADDINGS}; 1: the unpadded one only)")
    parser.add_argument("--no-floor", action="store_true", help="leave the floor out")
    parser.add_argument("--keep", help="keep the callgrind output files in this folder (for callgrind_annotate)")
    parser.add_argument("--twice", action="store_true", help="run every process twice and check the counts repeat")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="processes at a time")
    args = parser.parse_args()

    if args.paddings < 1:
        parser.error("--paddings must be at least 1")
    problem = missing_tools()
    if problem:
        print(problem, file=sys.stderr)
        return 2
    started = time.monotonic()
    interpreter = describe(args.python)
    floor, floor_note = None, None
    if not args.no_floor:
        floor, floor_note = build_floor(interpreter)
    precompile(interpreter)
    rows = listing(interpreter, floor)
    chosen = [row for row in rows if not args.only or any(text in row["label"] for text in args.only)]
    if not chosen:
        print(f"no workload matches {args.only}; the workloads: {[row['label'] for row in rows]}", file=sys.stderr)
        return 2
    for row in chosen:
        row["calls"] = args.calls or row["calls"]
    jobs = jobs_for([row for row in chosen if not row["problem"]], args.paddings, 2 if args.twice else 1)

    out = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="dorla-bench-ir-"))
    out.mkdir(parents=True, exist_ok=True)
    try:
        toggled = True
        outcome = run_all(jobs, interpreter, floor, out, toggled, args.jobs)
        if outcome.counts.get(Job("loop", "module", LOOP_CALLS)) == 0:
            toggled = False  # no symbol for the marker: whole-process counts, still differenced
            outcome = run_all(jobs, interpreter, floor, out, toggled, args.jobs)
    finally:
        if not args.keep:
            shutil.rmtree(out, ignore_errors=True)
    if loop_figure(outcome, args.paddings) is None:
        print(f"the empty loop could not be counted: {'; '.join(outcome.failures.values())}", file=sys.stderr)
        return 1
    ok = print_table(chosen, outcome, interpreter, args.paddings, toggled, floor_note)
    if args.twice:
        mismatches = repeat_mismatches(outcome)
        print("\nEvery process counted the same in both of its runs." if not mismatches
              else "\nCOUNTS DIFFER between two runs of the same process:\n" + "\n".join(mismatches))
        ok = ok and not mismatches
    print(f"\n{len(jobs)} processes in {time.monotonic() - started:.1f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
