"""The installed type stubs: mypy resolves them, accepts real client code, rejects misuse."""

import importlib.metadata
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")

# An inspection module reporting its z, and a line gathering one part's results.
CLIENT = '''
from dataclasses import dataclass, field
from typing import Any

import dorla.fusion
from dorla.fusion import DEFAULT_PART_THRESHOLD, MODES, Fused, fuse, part_score, std_from_params, z_of


@dataclass
class Verdict:
    value: str


@dataclass
class InspectionResult:
    verdict: Verdict
    details: dict[str, Any] = field(default_factory=dict)


def inspect_roi(score: float, params: dict[str, Any], threshold: float) -> InspectionResult:
    z = z_of(score, params, threshold)
    details: dict[str, Any] = {"score": score}
    if z is not None:
        details["z"] = z
    spread: float | None = std_from_params(params, threshold)
    details["std"] = spread
    return InspectionResult(Verdict("NG" if score > threshold else "OK"), details)


def judge(items: list[tuple[str, InspectionResult]]) -> tuple[bool, dict[str, Any]]:
    record: Fused = fuse(items, threshold=DEFAULT_PART_THRESHOLD, mode=MODES[1], topk=dorla.fusion.DEFAULT_TOPK)
    worst: float = part_score(record.zs.values(), "max")
    names: list[str] = record.hard_fails
    details = record.as_details()
    details["worst"] = worst
    return record.verdict_ng or bool(names), details


def judge_lazily(pairs: dict[str, InspectionResult]) -> Fused:
    return fuse(pairs.items())
'''

# Each misuse and the mypy error code it must raise.
MISUSES = {
    "threshold_positional": ("fuse([], 2.5)", "call-arg"),
    "unknown_keyword": ("fuse([], k=3)", "call-arg"),
    "threshold_as_text": ('fuse([], threshold="3.0")', "arg-type"),
    "z_may_be_none": ("z: float = z_of(1.0, {}, 2.0)", "assignment"),
    "params_not_a_mapping": ("std_from_params([1.0, 2.0], 3.0)", "arg-type"),
    "missing_field": ("Fused(True, 1.0, {})", "call-arg"),
    "no_such_field": ("fuse([]).verdict", "attr-defined"),
    "details_not_a_list": ("x: list[str] = fuse([]).as_details()", "assignment"),
    "rebinding_a_constant": ("dorla.fusion.DEFAULT_TOPK = 5", "misc"),
}

MISUSE_HEADER = "import dorla.fusion\nfrom dorla.fusion import Fused, fuse, std_from_params, z_of\n"


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """Runs mypy --strict once over the client and every misuse; output lines by file."""
    root = tmp_path_factory.mktemp("typing")
    (root / "client.py").write_text(textwrap.dedent(CLIENT))
    for name, (line, _) in MISUSES.items():
        (root / f"misuse_{name}.py").write_text(MISUSE_HEADER + line + "\n")
    files = ["client.py"] + [f"misuse_{name}.py" for name in MISUSES]
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(root / ".cache"), *files],
        cwd=root,
        capture_output=True,
        text=True,
    )
    assert not run.stderr.strip(), run.stderr
    by_file: dict[str, list[str]] = {}
    for line in run.stdout.splitlines():
        by_file.setdefault(line.split(":", 1)[0], []).append(line)
    return by_file


def test_client_type_checks_clean(mypy_report):
    assert mypy_report.get("client.py", []) == []


@pytest.mark.parametrize("name", MISUSES)
def test_misuse_is_reported(mypy_report, name):
    code = MISUSES[name][1]
    errors = [line for line in mypy_report.get(f"misuse_{name}.py", []) if ": error:" in line]
    assert errors and all(line.endswith(f"[{code}]") for line in errors), errors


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
