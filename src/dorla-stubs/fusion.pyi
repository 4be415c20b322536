# Type stubs for the native extension dorla.fusion, on CPython 3.11 to 3.15.
#
# `dorla` is shared with the larger inspection package, so these stubs ship as
# a stub-only namespace package (`dorla-stubs/`, no `__init__.pyi`) rather than
# as `dorla/fusion.pyi` with a `py.typed` marker in the shared directory.
#
# The types are narrower than what the functions accept at run time, on purpose:
# the run time reads any mode but "topk" as "max", truncates a float `topk`, and
# converts numeric strings; the stubs turn those into errors a checker reports.
import math as math
from collections.abc import Iterable as Iterable, Mapping
from dataclasses import dataclass as dataclass
from typing import (
    Any as Any,
    Final,
    Literal,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    type_check_only,
)

# The private names below exist for the type checker only, not in the module: to
# name one in an annotation, import it under `if TYPE_CHECKING:`.
_Mode: TypeAlias = Literal["max", "topk"]

@type_check_only
class _Verdict(Protocol):
    """A verdict: its `value` is "OK" for a pass (an Enum member or any object with `value`)."""

    @property
    def value(self) -> object: ...

@type_check_only
class _ScoredResult(Protocol):
    """A result `fuse` reads: `details` holds the ROI's z under "z", or is None."""

    @property
    def details(self) -> Mapping[str, object] | None: ...

@type_check_only
class _JudgedResult(_ScoredResult, Protocol):
    """A result that also carries its own verdict, used when it has no usable z."""

    @property
    def verdict(self) -> _Verdict | None: ...

# A result either has a verdict or has none at all; a checker cannot tell an
# absent attribute from a mistyped one, so a result with `details` always passes.
_RoiResult: TypeAlias = _ScoredResult | _JudgedResult

@type_check_only
class _FusedDetails(TypedDict):
    part_score: float
    z: dict[str, float]
    hard_fails: list[str]

DEFAULT_PART_THRESHOLD: Final[float]
MODES: Final[tuple[Literal["max"], Literal["topk"]]]
DEFAULT_TOPK: Final[int]
__test__: dict[str, Any]

def std_from_params(params: Mapping[str, Any], threshold: SupportsFloat) -> float | None: ...
def z_of(score: SupportsFloat, params: Mapping[str, Any], threshold: SupportsFloat) -> float | None: ...
def part_score(zs: Iterable[SupportsFloat], mode: _Mode = "max", topk: SupportsIndex = 3) -> float: ...
@dataclass
class Fused:
    verdict_ng: bool
    score: float
    zs: dict[str, float]
    hard_fails: list[str]
    def as_details(self) -> _FusedDetails: ...

def fuse(
    items: Iterable[tuple[str, _RoiResult]],
    *,
    threshold: SupportsFloat = 3.0,
    mode: _Mode = "max",
    topk: SupportsIndex = 3,
) -> Fused: ...
