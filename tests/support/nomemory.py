"""Calls made with one allocation failing at a time, for robustness/test_nomemory.py.

Runs in a child process: a crash there fails the test instead of ending the test run.
"""

import sys
import types

import _testcapi

# CPython 3.12 and 3.13 drop a reference to a code object when the allocation of the
# function made from it fails (MAKE_FUNCTION: for a def, a lambda, a generator
# expression), so the code object is freed while its enclosing code still holds it
# and the next call made from it crashes. Told apart in a pure-Python twin:
# `call = lambda: (x for x in ())` with its first allocation failing takes the
# generator expression's code object from 3 references to 2 on 3.12 and 3.13, and
# leaves it at 3 on 3.11, 3.14 and 3.15; gdb shows the crash of the next call in
# PyFunction_NewWithQualName. Where the twin, run here, loses a reference, one more
# reference per code object reachable from the given functions and code objects,
# never dropped, keeps each one alive through one such failure.
def _loses_code_references():
    call = lambda: (x for x in ())  # noqa: E731 - the twin is this very shape
    code = next(const for const in call.__code__.co_consts if isinstance(const, types.CodeType))
    _pinned.append([code])  # the twin itself may drop one
    before = sys.getrefcount(code)
    # A generator freed while allocations fail reports its finalizer's MemoryError as unraisable (3.15).
    hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    for n in range(4):
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
        except MemoryError:
            pass
        _testcapi.remove_mem_hooks()
    sys.unraisablehook = hook
    return sys.getrefcount(code) < before


_pinned = []  # never emptied: a code object that lost a reference lives on here
LOSES_CODE_REFERENCES = _loses_code_references()


def pin_code_objects(roots):
    """Takes one more reference, for the life of the process, to the code objects of
    `roots` (functions, code objects) and every code object nested in them, where
    CPython drops such references."""
    if not LOSES_CODE_REFERENCES:
        return
    found = {}
    stack = [getattr(root, "__code__", root) for root in roots]
    while stack:
        code = stack.pop()
        if id(code) not in found:
            found[id(code)] = code
            stack.extend(const for const in code.co_consts if isinstance(const, types.CodeType))
    _pinned.append(list(found.values()))


def describe(result=None, error=None):
    """A literal for what a call gave: its result (a record by its fields) or its exception."""
    if error is not None:
        return ("raised", type(error).__name__, str(error))
    if hasattr(result, "__dataclass_fields__"):
        return ("record", list(vars(result).items()))
    return ("result", result)


def outcome(call):
    try:
        result = call()
    except Exception as error:
        return describe(error=error)
    return describe(result)


def _loses_failed_messages():
    """True where the interpreter's own error formatting, failing to allocate the
    message, raises the exception bare instead of the MemoryError: CPython 3.11.2
    (Debian bookworm's) gives `None.get`, an early allocation failing, an
    AttributeError with no message, where 3.11.7 gives the MemoryError."""
    return any(seen == ("raised", "AttributeError", "") for _, seen in sweep(lambda: None.get, False))


def same_or_bare(seen, expected):
    """Whether a call under a failed allocation gave the outcome of a plain call, or,
    on an interpreter that loses failed messages, its exception without the message."""
    if seen == expected:
        return True
    return LOSES_FAILED_MESSAGES and expected[0] == "raised" and seen == ("raised", expected[1], "")


def failure_lies_ahead(n):
    """With the hooks still set after a call made with allocation n failing: True when
    allocation n has not been asked for yet, that is, the call made fewer than n + 1."""
    try:
        for _ in range(n + 2):
            object()
    except MemoryError:
        return True
    return False


def sweep(call, plain_call_after_each=True):
    """Calls `call` with allocation n failing, for n = 0, 1, ... until the failure lies
    beyond the call. Returns (n, outcome) for every call that did not end in MemoryError
    and, if asked, for a plain call right after each one."""
    seen = []
    n = 0
    while True:
        pin_code_objects([call])  # each attempt can drop one reference
        _testcapi.set_nomemory(n, n + 1)
        try:
            result, error = call(), None
        except BaseException as caught:
            result, error = None, caught
        done = type(error) is not MemoryError and failure_lies_ahead(n)
        _testcapi.remove_mem_hooks()
        if type(error) is not MemoryError:
            seen.append((n, describe(result, error)))
        del result, error
        if plain_call_after_each:
            seen.append((n, outcome(call)))
        if done:
            return seen
        n += 1


LOSES_FAILED_MESSAGES = _loses_failed_messages()
