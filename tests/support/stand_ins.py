"""What the tests hand the module and how they compare what it gives back: plain
stand-ins for an inspection result, its verdict and a record's zs, bare subclasses of
the built-in types, a number only through its hook, and the outcome of a call."""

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


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class FloatsTo:
    """A number only through __float__, which gives what it was given, or raises it
    when that is an exception."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"FloatsTo({self.value!r})"


class Pairs:
    """A record's zs whose items() is not a dict's: it gives what it was given."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


def fields(record):
    """A record, of the module or of a model, as its four fields in order."""
    return record.verdict_ng, record.score, record.zs, record.hard_fails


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


def raised_text(call):
    """The text of the exception `call` raises in this interpreter: the expectation
    where the interpreter words an error and its wording moves between versions
    (from 3.14 a dict names the use of an unhashable key)."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - any exception's text
        return str(error)
    raise AssertionError("the call raised nothing")
