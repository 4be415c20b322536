"""make bench: dorla.fusion against its plain-Python equivalent, as ratios from one run.

Every workload is timed in alternating rounds of the extension and of bench/pure_fusion.py
in this one process; the figures are the ratios python median / extension median, which
hold up on a shared, noisy machine where absolute times do not.
"""

import argparse
import math
import platform
import sys
from dataclasses import dataclass

from cases import PART_LABEL, comparable, namespaces, part_workload, workloads
from import_time import import_times
from rounding_probe import load_probe
from threads import ROIS, cores, gil_enabled, scaling
from timing import Pair, compare
from workloads import inspection_results, z_values


@dataclass
class Settings:
    rounds: int
    round_seconds: float
    import_runs: int
    thread_rounds: int
    thread_seconds: float


FULL = Settings(rounds=21, round_seconds=0.02, import_runs=30, thread_rounds=7, thread_seconds=0.25)
QUICK = Settings(rounds=7, round_seconds=0.005, import_runs=8, thread_rounds=1, thread_seconds=0.05)

def check_same(stmt: str, ext_ns: dict, py_ns: dict) -> str | None:
    """None when both sides give the same result, else why the row cannot be timed."""
    try:
        got = eval(stmt, dict(ext_ns))
    except Exception as error:
        return f"extension not available: {type(error).__name__}: {error}"
    expected = eval(stmt, dict(py_ns))
    if comparable(got) != comparable(expected):
        return "RESULTS DIFFER: the extension and the Python equivalent disagree"
    return None


def format_seconds(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main_table(settings: Settings, only: str) -> bool:
    """Prints the ratio table; False when a row could not be timed."""
    print("| workload | extension | python | python / extension | target |")
    print("|---|---:|---:|---:|---|")
    ok = True
    for row, ext_ns, py_ns in workloads():
        if only not in row.label:
            continue
        problem = check_same(row.stmt, ext_ns, py_ns)
        if problem:
            ok = False
            print(f"| {row.label} | – | – | {problem} | ≥ {row.target:g}× |")
            continue
        pair = compare(row.stmt, ext_ns, py_ns, settings.rounds, settings.round_seconds)
        verdict = "met" if pair.ratio >= row.target else "MISSED"
        print(f"| {row.label} | {format_seconds(pair.ext)} | {format_seconds(pair.py)} "
              f"| **{pair.ratio:.1f}×** | ≥ {row.target:g}× {verdict} |", flush=True)
    return ok


def part_table(settings: Settings, only: str) -> bool:
    """One part as a line runs it, in parts per second on this machine; False when it could not be timed."""
    if only not in PART_LABEL:
        return True
    stmt, ext_ns, py_ns = part_workload()
    print("\nA whole part as a line runs it (the same glue code on both sides)\n")
    print("| workload | extension | python | python / extension |")
    print("|---|---:|---:|---:|")
    problem = check_same(stmt, ext_ns, py_ns)
    if problem:
        print(f"| {PART_LABEL} | – | – | {problem} |")
        return False
    pair = compare(stmt, ext_ns, py_ns, settings.rounds, settings.round_seconds)
    print(f"| {PART_LABEL} | {1 / pair.ext:,.0f} parts/s | {1 / pair.py:,.0f} parts/s | **{pair.ratio:.1f}×** |",
          flush=True)
    return True


def scaling_table(title: str, unit: str, sizes: list[int], build, stmt: str, settings: Settings) -> bool:
    """Per-item cost by input size, each relative to its cost at 1,000 items; False when a size could not be timed."""
    print(f"\n{title}\n")
    print(f"| {unit}s | extension per {unit} | relative | python per {unit} | relative | python / extension |")
    print("|---:|---:|---:|---:|---:|---:|")
    per_item: dict[int, Pair] = {}
    for size in sizes:
        ext_ns, py_ns = namespaces(build(size))
        problem = check_same(stmt, ext_ns, py_ns)
        if problem:
            print(f"| {size:,} | {problem} | | | | |")
            return False
        pair = compare(stmt, ext_ns, py_ns, settings.rounds, settings.round_seconds)
        per_item[size] = Pair(pair.ext / size, pair.py / size)
    base = per_item[1000]
    for size, pair in per_item.items():
        print(f"| {size:,} | {format_seconds(pair.ext)} | {pair.ext / base.ext:.2f} "
              f"| {format_seconds(pair.py)} | {pair.py / base.py:.2f} | {pair.ratio:.1f}× |")
    return True


def rounding_table(settings: Settings) -> bool:
    """round(x, 4) per value: the built-in called from C against round_to_4; False when the probe did not build."""
    print("\nRounding to 4 places, 1,000 z values (what as_details does per value)\n")
    probe, problem = load_probe()
    if probe is None:
        print(f"(SKIPPED: {problem})")
        return False
    values = z_values(1000)
    probe_ns = {"values": values, "probe": probe}
    assert probe.with_round(values) == probe.with_round_to_4(values) == [round(v, 4) for v in values]
    fast_ns = probe_ns | {"rounding": probe.with_round_to_4}
    print("| per value | round_to_4 | other | other / round_to_4 |")
    print("|---|---:|---:|---:|")
    for label, other in (("built-in round called from C", probe.with_round),
                         ("[round(v, 4) for v in values]", lambda values: [round(v, 4) for v in values])):
        pair = compare("rounding(values)", fast_ns, probe_ns | {"rounding": other},
                       settings.rounds, settings.round_seconds)
        print(f"| {label} | {format_seconds(pair.ext / 1000)} | {format_seconds(pair.py / 1000)} "
              f"| **{pair.ratio:.1f}×** |")
    return True


def thread_table(settings: Settings) -> None:
    """Parts per second by 1 to 8 threads on parts of their own, as ratios to one thread."""
    print(f"\nThreads fusing parts of their own (fuse, {ROIS} ROIs a part; median of {settings.thread_rounds} "
          f"rounds, {cores()} cores available)\n")
    rates = scaling(settings.thread_rounds, settings.thread_seconds)
    ext_one, py_one = rates[1]
    print("| threads | extension parts/s | relative to 1 thread | python parts/s | relative to 1 thread |")
    print("|---:|---:|---:|---:|---:|")
    for threads, (ext, py) in rates.items():
        print(f"| {threads} | {ext:,.0f} | **{ext / ext_one:.2f}×** | {py:,.0f} | {py / py_one:.2f}× |", flush=True)
    if gil_enabled():
        print("\n(the GIL is on: one thread runs at a time, so more threads cannot fuse more parts per second)")
    else:
        print("\n(free-threaded, the GIL off: the goal is 8 threads at 6.4× one thread or more on an idle machine)")


def import_table(settings: Settings) -> None:
    print(f"\nImport time (fresh interpreter, median of {settings.import_runs} interleaved runs)\n")
    times = import_times(settings.import_runs)
    base = times["python -c pass"]
    print("| command | median | relative to python -c pass |")
    print("|---|---:|---:|")
    for label, seconds in times.items():
        print(f"| {label} | {format_seconds(seconds)} | {seconds / base:.2f}× |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds, for a smoke run")
    parser.add_argument("--only", default="", help="run only the main-table rows whose label contains this")
    args = parser.parse_args()
    settings = QUICK if args.quick else FULL
    print(f"dorla.fusion against plain Python — CPython {platform.python_version()} on {platform.machine()}, "
          f"{settings.rounds} alternating rounds per workload{' (quick)' if args.quick else ''}\n")
    ok = main_table(settings, args.only)
    ok = part_table(settings, args.only) and ok
    if not args.only:
        ok = scaling_table("Scaling of fuse (cost per ROI)", "ROI", [10, 100, 1000, 10_000],
                           lambda n: {"items": inspection_results(n)}, "fuse(items)", settings) and ok
        ok = scaling_table("Scaling of part_score, topk k=5 (cost per value)", "value",
                           [10, 100, 1000, 10_000, 100_000],
                           lambda n: {"zs": z_values(n)}, "part_score(zs, 'topk', 5)", settings) and ok
        ok = rounding_table(settings) and ok
        thread_table(settings)
        import_table(settings)
    if not ok:
        print("\nmake bench: a row or section above could not be measured", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
