"""The workloads of make bench: each statement with the inputs and the functions of
either side, the extension's and bench/pure_fusion.py's."""

from dataclasses import dataclass, fields, is_dataclass

import dorla.fusion as ext

import pure_fusion as py
from workloads import inspection_results, judge_part, line_part, roi_params, z_values


@dataclass
class Workload:
    label: str
    stmt: str
    inputs: dict
    target: float


FUNCTIONS = ("fuse", "part_score", "z_of", "std_from_params")


def namespaces(inputs: dict, ext_extra: dict | None = None, py_extra: dict | None = None) -> tuple[dict, dict]:
    """The statement's globals for each side: the same inputs, each side's functions."""
    ext_ns = {name: getattr(ext, name) for name in FUNCTIONS} | inputs | (ext_extra or {})
    py_ns = {name: getattr(py, name) for name in FUNCTIONS} | inputs | (py_extra or {})
    return ext_ns, py_ns


def comparable(value):
    """A value both sides can be compared by: records by their fields, in order."""
    if is_dataclass(value) and not isinstance(value, type):
        return tuple(comparable(getattr(value, f.name)) for f in fields(value))
    return value


def workloads() -> list[tuple[Workload, dict, dict]]:
    """The main table: each workload with its two namespaces."""
    items20, items2000 = inspection_results(20), inspection_results(2000)
    plain, _ = roi_params(0)
    stored, _ = roi_params(64)
    _, threshold = roi_params(0)
    rows = [
        Workload("fuse, 20 ROIs", "fuse(items)", {"items": items20}, 2.5),
        Workload("fuse, 2,000 ROIs", "fuse(items)", {"items": items2000}, 2.5),
        Workload("part_score, 20 z, max", "part_score(zs)", {"zs": z_values(20)}, 12),
        Workload("part_score, 1,000 z, topk k=5", "part_score(zs, 'topk', 5)", {"zs": z_values(1000)}, 25),
        Workload("z_of, back-calculated", "z_of(score, params, threshold)",
                 {"score": 0.37, "params": plain, "threshold": threshold}, 4),
        Workload("z_of, 64 good scores", "z_of(score, params, threshold)",
                 {"score": 0.37, "params": stored, "threshold": threshold}, 25),
        Workload("std_from_params, 64 good scores", "std_from_params(params, threshold)",
                 {"params": stored, "threshold": threshold}, 25),
    ]
    built = [(row, *namespaces(row.inputs)) for row in rows]
    details = Workload("as_details, 20-ROI record", "record.as_details()", {}, 3)
    try:
        ext_record = ext.fuse(items20)
    except Exception as error:  # reported as unavailable below
        ext_record = error
    ext_ns, py_ns = namespaces({}, {"record": ext_record}, {"record": py.fuse(items20)})
    built.insert(2, (details, ext_ns, py_ns))
    return built


PART_LABEL = "a whole part, 20 ROIs: 20 z_of (40 stored scores each), fuse with a barcode, as_details"


def part_workload() -> tuple[str, dict, dict]:
    """One part as a line runs it: the statement and its two namespaces."""
    scored, barcode = line_part()
    ext_ns, py_ns = namespaces({"scored": scored, "barcode": barcode, "judge_part": judge_part})
    return "judge_part(scored, barcode, z_of, fuse)", ext_ns, py_ns
