"""Make the headers of this interpreter's free-threaded build: a copy of its include
folder whose pyconfig.h defines Py_GIL_DISABLED, then print the extension suffix that
build gives its modules.

    python3.14 cmake/free_threaded_headers.py DEST

A free-threaded build's public headers are the default build's; what differs is
pyconfig.h: Py_GIL_DISABLED defined (which needs mimalloc, WITH_MIMALLOC), and with it
the object header (ob_tid and split reference counts), the "t" ABI flag in the
extension suffix, and on 3.14 no limited API (Python.h refuses Py_LIMITED_API with
Py_GIL_DISABLED; 3.15 adds a free-threaded one, abi3t). Debian's include folder holds a pyconfig.h that only includes the
one of the machine's architecture; the copy gets that one, changed.
"""

import pathlib
import re
import shutil
import sys
import sysconfig


def real_pyconfig(include: pathlib.Path) -> pathlib.Path:
    """The pyconfig.h that carries the settings (Debian's multiarch one when there is one)."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    version = "%d.%d" % sys.version_info[:2]
    candidates = [include / "pyconfig.h"]
    if multiarch:
        candidates.insert(0, include.parent / multiarch / f"python{version}" / "pyconfig.h")
    for candidate in candidates:
        if candidate.is_file() and re.search(r"\bPy_GIL_DISABLED\b", candidate.read_text()):
            return candidate
    raise SystemExit(f"no pyconfig.h naming Py_GIL_DISABLED among {', '.join(map(str, candidates))}")


def free_threaded(text: str) -> str:
    text, undefs = re.subn(r"^/\* #undef Py_GIL_DISABLED \*/$", "#define Py_GIL_DISABLED 1", text, flags=re.M)
    if undefs != 1:
        raise SystemExit("pyconfig.h does not leave Py_GIL_DISABLED undefined in the expected form")
    if not re.search(r"^#define WITH_MIMALLOC 1$", text, re.M):
        raise SystemExit("this build has no mimalloc, which a free-threaded build requires")
    return text


def main() -> None:
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        raise SystemExit("this interpreter is free-threaded already: build against it directly")
    dest = pathlib.Path(sys.argv[1])
    include = pathlib.Path(sysconfig.get_paths()["include"])
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(include, dest)
    (dest / "pyconfig.h").write_text(free_threaded(real_pyconfig(include).read_text()))
    soabi = sysconfig.get_config_var("SOABI")
    name, version, rest = soabi.split("-", 2)
    print(f"{name}-{version}t-{rest}")


if __name__ == "__main__":
    main()
