"""The installed type stubs: mypy resolves them, accepts real client code, rejects misuse."""

import importlib.metadata
import subprocess
import sys

import pytest

from tests.support import typecheck

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
# The client and the stubs are checked as mypy 1.20 on reads them (narrowing by `in` a
# tuple of literals, stubtest's view of typing.Any); free-threaded 3.13, which takes
# wheels only, can have no newer mypy than 1.18 (none of its compiled runtime's
# releases has a wheel for it).
MYPY_VERSION = tuple(int(part) for part in importlib.metadata.version("mypy").split(".")[:2])
if MYPY_VERSION < (1, 20):
    pytest.skip(f"mypy {importlib.metadata.version('mypy')} is older than 1.20, which these checks are written for",
                allow_module_level=True)

pytestmark = pytest.mark.slow  # mypy and its stubtest

# An inspection module reporting its z, and a line gathering one part's results.
CLIENT = """
import enum
from dataclasses import dataclass, field
from decimal import Decimal
from types import SimpleNamespace
from typing import Any

import dorla.fusion
from dorla.fusion import DEFAULT_PART_THRESHOLD, MODES, Fused, fuse, part_score, std_from_params, z_of


class Verdict(enum.Enum):
    OK = "OK"
    NG = "NG"


@dataclass
class InspectionResult:
    verdict: Verdict
    details: dict[str, Any] = field(default_factory=dict)


@dataclass
class PlainVerdict:
    value: str


@dataclass
class ReaderResult:
    verdict: PlainVerdict | None
    details: dict[str, str] | None = None


@dataclass
class ScoreOnly:
    details: dict[str, float]


class Float32:
    # What a NumPy scalar offers the float conversion.
    def __float__(self) -> float:
        return 1.5


class Int64:
    def __index__(self) -> int:
        return 2


def inspect_roi(score: float, params: dict[str, Any], threshold: float) -> InspectionResult:
    z = z_of(score, params, threshold)
    details: dict[str, Any] = {"score": score}
    if z is not None:
        details["z"] = z
    spread: float | None = std_from_params(params, threshold)
    details["std"] = spread
    return InspectionResult(Verdict.NG if score > threshold else Verdict.OK, details)


def numbers_that_convert(params: dict[str, Any]) -> list[float | None]:
    return [
        z_of(Float32(), params, Float32()),
        z_of(Decimal("41.7"), params, 45),
        z_of(True, params, 45.0),
        std_from_params(params, Decimal("45")),
        part_score([Float32(), Decimal("1.5"), 2, 0.5], "topk", Int64()),
        fuse([], threshold=Float32(), topk=Int64()).score,
    ]


def judge(items: list[tuple[str, InspectionResult]]) -> tuple[bool, dict[str, Any]]:
    record: Fused = fuse(items, threshold=DEFAULT_PART_THRESHOLD, mode=MODES[1], topk=dorla.fusion.DEFAULT_TOPK)
    worst: float = part_score(record.zs.values(), "max")
    names: list[str] = record.hard_fails
    rendered = record.as_details()
    score: float = rendered["part_score"]
    zs: dict[str, float] = rendered["z"]
    details: dict[str, Any] = dict(rendered)
    details["worst"] = max(worst, score, *zs.values())
    return record.verdict_ng or bool(names), details


def judge_mixed(reader: ReaderResult, scored: ScoreOnly, loose: SimpleNamespace) -> bool:
    every: list[tuple[str, InspectionResult | ReaderResult | ScoreOnly | SimpleNamespace]] = [
        ("barcode", reader), ("edge", scored), ("lens", loose)
    ]
    return fuse(every, mode="max").verdict_ng


def judge_with_configured_mode(items: list[tuple[str, InspectionResult]], mode: str) -> Fused:
    if mode not in MODES:
        raise ValueError(f"unknown mode {mode!r}")
    return fuse(items, mode=mode)


def judge_lazily(pairs: dict[str, InspectionResult]) -> Fused:
    return fuse(pairs.items())
"""

# Each misuse and the mypy error code it must raise.
MISUSES = {
    # mypy files too many positional arguments under "call-arg" from 2.0, under "misc"
    # before (the newest mypy the package index has for some platforms).
    "threshold_positional": ("fuse([], 2.5)", ("call-arg", "misc")),
    "unknown_keyword": ("fuse([], k=3)", "call-arg"),
    "threshold_as_text": ('fuse([], threshold="3.0")', "arg-type"),
    "z_may_be_none": ("z: float = z_of(1.0, {}, 2.0)", "assignment"),
    "params_not_a_mapping": ("std_from_params([1.0, 2.0], 3.0)", "arg-type"),
    "missing_field": ("Fused(True, 1.0, {})", "call-arg"),
    "no_such_field": ("fuse([]).verdict", "attr-defined"),
    "details_not_a_list": ("x: list[str] = fuse([]).as_details()", "assignment"),
    "rebinding_a_constant": ("dorla.fusion.DEFAULT_TOPK = 5", "misc"),
    # Each of these runs silently as "max" at run time.
    "mode_misspelt": ('fuse([], mode="top-k")', "arg-type"),
    "mode_in_capitals": ('fuse([], mode="MAX")', "arg-type"),
    "mode_unknown_to_part_score": ('part_score([1.0], "mean")', "arg-type"),
    "mode_from_unchecked_text": ('mode: str = "topk"\nfuse([], mode=mode)', "arg-type"),
    # Truncated to 2 at run time.
    "topk_as_float": ("fuse([], mode='topk', topk=2.5)", "arg-type"),
    # These fail only at run time, with AttributeError.
    "result_is_none": ('fuse([("a", None)])', "list-item"),
    "result_is_a_bare_z": ('fuse([("a", 1.5)])', "list-item"),
    "details_is_a_list": ('class R:\n    details = [1.0]\nfuse([("a", R())])', "list-item"),
    # Numeric text converts at run time, but is not a documented input.
    "score_as_text": ('z_of("1.5", {}, 2.0)', "arg-type"),
    "misspelt_details_key": ('fuse([]).as_details()["zs"]', "typeddict-item"),
    "details_value_type": ('s: str = fuse([]).as_details()["part_score"]', "assignment"),
}

MISUSE_HEADER = "import dorla.fusion\nfrom dorla.fusion import Fused, fuse, part_score, std_from_params, z_of\n"


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict once over the client and every misuse; output lines by file."""
    return typecheck.report(tmp_path_factory.mktemp("typing"), CLIENT, MISUSES, MISUSE_HEADER)


def test_client_type_checks_clean(mypy_report):
    assert mypy_report.get("client.py", []) == []


@pytest.mark.parametrize("name", MISUSES)
def test_misuse_is_reported(mypy_report, name):
    typecheck.assert_misuse_reported(mypy_report, name, MISUSES[name][1])


def test_stubs_match_the_built_module(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "dorla.fusion"], cwd=tmp_path, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubs_ship_as_a_stub_only_package():
    # No marker in the shared dorla/ directory; the stub sits in dorla-stubs/ without __init__.pyi.
    files = {str(path) for path in importlib.metadata.files("dorla-fusion") or []}
    assert "dorla-stubs/fusion.pyi" in files
    assert not {"dorla/py.typed", "dorla/__init__.py", "dorla-stubs/__init__.pyi"} & files
