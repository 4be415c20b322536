"""What the tests hand the module and how they compare what it gives back: plain
stand-ins for an inspection result and its verdict, bare subclasses of the built-in
types, and the outcome of a call."""

_ABSENT = object()


class Result:
    """A result with plain attributes; no `verdict` attribute at all unless one is
    given (None is one: a verdict attribute that holds None)."""

    def __init__(self, details, verdict=_ABSENT):
        self.details = details
        if verdict is not _ABSENT:
            self.verdict = verdict


class Verdict:
    def __init__(self, value):
        self.value = value


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


def result_or_error(call, *args, **kwargs):
    """("returns", the value) or ("raises", the exception's type, its text)."""
    try:
        return "returns", call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - every failure is compared
        return "raises", type(error), str(error)


def comparable(got):
    """A result_or_error with the value as its type and repr (which tells -0.0 and
    NaN apart), so that two of them compare with ==."""
    if got[0] == "raises":
        return got
    return "returns", type(got[1]), repr(got[1])


def outcome(call, *args, **kwargs):
    """What the call gives, comparable with ==: ("returns", type, repr) or
    ("raises", type, text)."""
    return comparable(result_or_error(call, *args, **kwargs))
