"""The rows of `make bench-ir`: each workload of `make bench` as one statement per side.

The module and the pure-Python side run the statements `make bench` times; the floor
(bench/floor.c, a bare C module that does only the protocol operations) runs its own
call on the same inputs, where it has a function for the workload.
"""

import builtins
from dataclasses import dataclass

import dorla.fusion as ext

from cases import PART_LABEL, comparable, part_workload, workloads

SIDES = ("module", "pure", "floor")

# K, the calls of the counted run, per workload: enough that one-off costs (a first
# resize, a specialisation) are a small share, few enough that the pure-Python side
# stays within a few seconds under callgrind. A K twice as large moves a count per
# call by a few instructions at most.
CALLS = {
    "fuse, 20 ROIs": 200,
    "fuse, 2,000 ROIs": 10,
    "as_details, 20-ROI record": 200,
    "part_score, 20 z, max": 500,
    "part_score, 1,000 z, topk k=5": 20,
    "z_of, back-calculated": 500,
    "z_of, 64 good scores": 200,
    "std_from_params, 64 good scores": 200,
    PART_LABEL: 20,
}
DEFAULT_CALLS = 50

# The floor's call for each workload it has a function for (its fuse takes the record
# class, its as_details the rounding function; its part_score is "max" only).
FLOOR_STATEMENTS = {
    "fuse, 20 ROIs": "fuse(items, Fused)",
    "fuse, 2,000 ROIs": "fuse(items, Fused)",
    "as_details, 20-ROI record": "as_details(record, round)",
    "part_score, 20 z, max": "part_score(zs)",
    "z_of, back-calculated": "z_of(score, params, threshold)",
    "z_of, 64 good scores": "z_of(score, params, threshold)",
}

FLOOR_FUNCTIONS = ("fuse", "part_score", "z_of", "as_details")


@dataclass
class Row:
    label: str
    calls: int
    statements: dict[str, tuple[str, dict]]  # side -> (statement, its globals)


def floor_namespace(ext_ns: dict, floor) -> dict:
    """The module side's inputs (the module's record and class too), the floor's functions."""
    return ext_ns | {name: getattr(floor, name) for name in FLOOR_FUNCTIONS} | {"Fused": ext.Fused,
                                                                              "round": builtins.round}


def rows(floor=None) -> list[Row]:
    """Every workload in `make bench` order, the whole part last; floor is the floor
    module, or None when it is not built."""
    built = [(row.label, row.stmt, ext_ns, py_ns) for row, ext_ns, py_ns in workloads()]
    built.append((PART_LABEL, *part_workload()))
    result = []
    for label, stmt, ext_ns, py_ns in built:
        statements = {"module": (stmt, ext_ns), "pure": (stmt, py_ns)}
        if floor is not None and label in FLOOR_STATEMENTS:
            statements["floor"] = (FLOOR_STATEMENTS[label], floor_namespace(ext_ns, floor))
        result.append(Row(label, CALLS.get(label, DEFAULT_CALLS), statements))
    return result


def problem(row: Row) -> str | None:
    """None when the pure side and the floor give the module's result (the floor adds
    as the running interpreter's sum does, as the module does), else why the row
    cannot be counted."""
    outcomes = {}
    for side, (stmt, ns) in row.statements.items():
        try:
            outcomes[side] = comparable(eval(stmt, dict(ns)))
        except Exception as error:
            return f"{side} not available: {type(error).__name__}: {error}"
    differing = [side for side, outcome in outcomes.items() if outcome != outcomes["module"]]
    return f"RESULTS DIFFER: {', '.join(differing)} against the module" if differing else None
