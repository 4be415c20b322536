"""The candidate rules: a mode of `fuse`, and its k for "topk"."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal, TypeAlias

from dorla.fusion import DEFAULT_TOPK, MODES

Mode: TypeAlias = Literal["max", "topk"]


@dataclass(frozen=True)
class Rule:
    """One way of folding a part's z values: "max", or "topk" with its k."""

    mode: Mode
    topk: int | None = None  # k of "topk"; None for "max"

    def __post_init__(self) -> None:
        if self.mode not in MODES:
            raise ValueError(f"mode must be one of {', '.join(MODES)}, not {self.mode!r}")
        if self.mode == "max" and self.topk is not None:
            raise ValueError('"max" takes no k')
        if self.mode == "topk" and (not isinstance(self.topk, int) or isinstance(self.topk, bool) or self.topk < 1):
            raise ValueError(f'"topk" needs a whole k of at least 1, not {self.topk!r}')

    @property
    def label(self) -> str:
        """'max', or 'topk, k=3'."""
        return self.mode if self.topk is None else f"{self.mode}, k={self.topk}"

    @property
    def k(self) -> int:
        """The topk to pass to `fuse` (any for "max", which ignores it)."""
        return DEFAULT_TOPK if self.topk is None else self.topk


def candidate_rules(modes: Iterable[Mode] | None = None, topks: Iterable[int] = ()) -> list[Rule]:
    """"max", then "topk" with the module's default k and with each k of `topks`, ascending;
    only the rules of `modes` when it is given."""
    wanted = set(MODES if modes is None else modes)
    rules = [Rule("max")] if "max" in wanted else []
    if "topk" in wanted:
        rules += [Rule("topk", k) for k in sorted({DEFAULT_TOPK, *topks})]
    return rules
