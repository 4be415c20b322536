"""Calls made with one allocation failing at a time, for test_nomemory.py.

Runs in a child process: a crash there fails the test instead of ending the test run.
"""

import _testcapi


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
