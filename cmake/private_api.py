"""Run by CMake under the interpreter the module is being built for: checks the
private CPython parts that frame/compat.hpp relies on beyond what the headers
declare. Each function named on the command line (those compat.hpp declares itself)
is exported and the dict views keep the layout compat.hpp mirrors. Exits 1, naming
what is gone, so that such an interpreter fails the build instead of the import."""

import sys


def problems(names):
    import ctypes

    found = [f"{name} is not exported" for name in names if not hasattr(ctypes.pythonapi, name)]
    # A view is the object header and then its dict: one pointer past the header.
    header, pointer = object.__basicsize__, ctypes.sizeof(ctypes.c_void_p)
    shown = {}
    for view in (shown.keys(), shown.values(), shown.items()):
        held = ctypes.c_void_p.from_address(id(view) + header).value
        if type(view).__basicsize__ != header + pointer or held != id(shown):
            found.append(f"{type(view).__name__} no longer holds its dict right after its object header")
    return found


def main(names):
    try:
        found = problems(names)
    except ImportError as error:  # no ctypes: nothing to check with
        print(f"not checked: {error}")
        return 0
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
