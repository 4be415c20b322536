"""One side of one `make bench-ir` row in this process, for callgrind to count.

    ir_run.py --list [--floor DIR]             the rows as JSON, each checked natively
    ir_run.py ROW SIDE CALLS [--floor DIR]     the counted run of one side

Every counted run has the same setup, whatever its side or CALLS: all rows and all
sides are built, the side's statement is compiled into a loop as timeit does it and
warmed up by WARM_UP calls. Then, with the collector off as timeit has it, the loop
runs CALLS times inside contextvars.Context.run, the C function callgrind is told to
count (--toggle-collect): the import, the setup and the shutdown are not counted. The
run with 0 calls counts what the Context.run and the loop's entry cost; the difference
of the two runs is CALLS statements and loop iterations.
"""

import contextvars
import gc
import itertools
import json
import sys
import time

import ir_rows

WARM_UP = 20  # calls before counting: caches, specialisations and free lists settle

LOOP = "pass"  # the statement of the loop-overhead row


def timed_loop(stmt: str, ns: dict):
    """timeit's loop, `for _ in repeat(None, n): stmt`, with the statement's names looked up in ns."""
    source = f"def _timed(_n, _repeat=_repeat):\n    for _ in _repeat(None, _n):\n        {stmt}\n"
    globals_ = dict(ns, _repeat=itertools.repeat)
    exec(compile(source, "<bench-ir>", "exec"), globals_)
    return globals_["_timed"]


def seconds_per_call(stmt: str, ns: dict) -> float:
    """A rough native time, for scheduling the longest counted runs first."""
    loop = timed_loop(stmt, ns)
    start = time.perf_counter()
    loop(3)
    return (time.perf_counter() - start) / 3


def listing(floor) -> list[dict]:
    listed = []
    for row in ir_rows.rows(floor):
        problem = ir_rows.problem(row)
        listed.append({
            "label": row.label,
            "index": len(listed),
            "calls": row.calls,
            "warm_up": WARM_UP,
            "sides": list(row.statements),
            "problem": problem,
            "seconds": {} if problem else {side: seconds_per_call(*row.statements[side]) for side in row.statements},
        })
    return listed


def counted_run(all_rows: list, row: str, side: str, calls: int) -> None:
    stmt, ns = (LOOP, {}) if row == "loop" else all_rows[int(row)].statements[side]
    loop = timed_loop(stmt, ns)
    loop(WARM_UP)
    gc.collect()
    gc.disable()
    contextvars.copy_context().run(loop, calls)


def load_floor(folder: str):
    sys.path.insert(0, folder)
    import floor

    return floor


def main(argv: list[str]) -> int:
    # By hand rather than with argparse: its import would cost every counted run a second.
    floor = None
    if "--floor" in argv:
        at = argv.index("--floor")
        floor, argv = load_floor(argv[at + 1]), argv[:at] + argv[at + 2:]
    if argv == ["--list"]:
        json.dump(listing(floor), sys.stdout)
        return 0
    if len(argv) != 3 or argv[1] not in ir_rows.SIDES:
        print(__doc__, file=sys.stderr)
        return 2
    row, side, calls = argv
    counted_run(ir_rows.rows(floor), row, side, int(calls))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
