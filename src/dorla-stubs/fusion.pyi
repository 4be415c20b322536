# Type stubs for the native extension dorla.fusion.
#
# `dorla` is shared with the larger inspection package, so these stubs ship as
# a stub-only namespace package (`dorla-stubs/`, no `__init__.pyi`) rather than
# as `dorla/fusion.pyi` with a `py.typed` marker in the shared directory.
import math as math
from collections.abc import Iterable as Iterable, Mapping
from dataclasses import dataclass as dataclass
from typing import Any as Any, Final

DEFAULT_PART_THRESHOLD: Final[float]
MODES: Final[tuple[str, str]]
DEFAULT_TOPK: Final[int]
__test__: dict[str, Any]

def std_from_params(params: Mapping[str, Any], threshold: float) -> float | None: ...
def z_of(score: float, params: Mapping[str, Any], threshold: float) -> float | None: ...
def part_score(zs: Iterable[float], mode: str = "max", topk: int = 3) -> float: ...
@dataclass
class Fused:
    verdict_ng: bool
    score: float
    zs: dict[str, float]
    hard_fails: list[str]
    def as_details(self) -> dict[str, Any]: ...

def fuse(
    items: Iterable[tuple[str, Any]], *, threshold: float = 3.0, mode: str = "max", topk: int = 3
) -> Fused: ...
