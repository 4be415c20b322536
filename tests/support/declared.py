"""The module's interface as it is declared, kept once for the tests that check it from
their several sides (loading, calling, the record, the docs): the names the module binds
in order, its constants, each function's parameters and docstring, the record's fields."""

import inspect
from dataclasses import dataclass

# Set by the import system before the module body runs.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
# What the module binds, in the order it binds it.
BOUND_IN_ORDER = [
    "__builtins__", "math", "Iterable", "dataclass", "Any",
    "DEFAULT_PART_THRESHOLD", "MODES", "DEFAULT_TOPK",
    "std_from_params", "z_of", "part_score", "Fused", "fuse", "__test__",
]
CONSTANTS = {"DEFAULT_PART_THRESHOLD": 3.0, "MODES": ("max", "topk"), "DEFAULT_TOPK": 3}

REQUIRED = inspect.Parameter.empty


@dataclass(frozen=True)
class Param:
    name: str
    annotation: str | None  # None: not annotated
    default: object = REQUIRED
    keyword_only: bool = False

    @property
    def kind(self):
        return inspect.Parameter.KEYWORD_ONLY if self.keyword_only else inspect.Parameter.POSITIONAL_OR_KEYWORD

    def shown(self, annotated):
        text = self.name
        if annotated and self.annotation is not None:
            text += f": {self.annotation!r}"
        if self.default is not REQUIRED:
            text += f" = {self.default!r}" if annotated and self.annotation is not None else f"={self.default!r}"
        return text


@dataclass(frozen=True)
class Function:
    qualname: str
    params: tuple[Param, ...]
    returns: str

    @property
    def name(self):
        return self.qualname.rpartition(".")[2]

    @property
    def defaults(self):
        """__defaults__: the defaults of the positional parameters, None without any."""
        found = tuple(p.default for p in self.params if not p.keyword_only and p.default is not REQUIRED)
        return found or None

    @property
    def kwdefaults(self):
        """__kwdefaults__ as its items in order, None without any."""
        found = [(p.name, p.default) for p in self.params if p.keyword_only and p.default is not REQUIRED]
        return found or None

    @property
    def annotations(self):
        """__annotations__ as its items in order, the return annotation last."""
        return [(p.name, p.annotation) for p in self.params if p.annotation is not None] + [("return", self.returns)]

    @property
    def kinds(self):
        return {p.name: p.kind for p in self.params}

    def signature(self, annotated=True, bound=False):
        """str(inspect.signature(...)): annotated or plain, of the function or of a
        method bound to its first parameter."""
        shown = []
        for param in self.params[1:] if bound else self.params:
            if param.keyword_only and "*" not in shown:
                shown.append("*")
            shown.append(param.shown(annotated))
        return f"({', '.join(shown)})" + (f" -> {self.returns!r}" if annotated else "")


FUNCTIONS = {function.name: function for function in [
    Function("std_from_params", (Param("params", "dict[str, Any]"), Param("threshold", "float")), "float | None"),
    Function("z_of", (Param("score", "float"), Param("params", "dict[str, Any]"), Param("threshold", "float")),
             "float | None"),
    Function("part_score", (Param("zs", "Iterable[float]"), Param("mode", "str", "max"), Param("topk", "int", 3)),
             "float"),
    Function("fuse", (Param("items", "list[tuple[str, Any]]"), Param("threshold", "float", 3.0, keyword_only=True),
                      Param("mode", "str", "max", keyword_only=True), Param("topk", "int", 3, keyword_only=True)),
             "Fused"),
    Function("Fused.as_details", (Param("self", None),), "dict[str, Any]"),
]}
MODULE_FUNCTIONS = [name for name, function in FUNCTIONS.items() if "." not in function.qualname]

# The docstrings pinned whole; as_details has none.
DOCSTRINGS = {
    "z_of": "이 ROI 의 점수를 자기 분포 기준 z 로. 통계가 없으면 None.",
    "part_score": (
        "여러 ROI 의 z 를 물체 점수 하나로.\n"
        "\n"
        "    `max` 는 가장 나쁜 한 곳을 본다 — 국부 결함이 목적이면 이쪽이다.\n"
        "    `topk` 는 상위 k 개의 평균이라 **여러 곳이 함께 나빠지는 것**에 민감하다.\n"
        "    한 곳이 우연히 튀는 것에는 덜 흔들린다.\n"
        "    "
    ),
    "fuse": (
        "(이름, InspectionResult) 목록 -> 물체 하나의 판정.\n"
        "\n"
        "    결과의 `details[\"z\"]` 를 먼저 본다. 모듈이 자기 통계를 알고 있으니 거기서 낸\n"
        "    값이 가장 믿을 만하다. 없으면 **그 ROI 는 하드 판정**으로 다룬다.\n"
        "    "
    ),
    "as_details": None,
}

# The record's fields and their annotations, in order.
FUSED_FIELDS = {"verdict_ng": "bool", "score": "float", "zs": "dict[str, float]", "hard_fails": "list[str]"}
FUSED_SIGNATURE = "Fused(" + ", ".join(f"{name}: {annotation!r}" for name, annotation in FUSED_FIELDS.items()) + ")"
