#!/usr/bin/env python3
"""make mutants: does a test fail when a fast path's guard is wrong?

Each mutant below changes one guard of one fast path (inverted, or removed so that
the fast path is taken where it should not be), or takes one reference too many.
One at a time, in a copy of the tracked sources (the tree itself is never edited),
the module is built into build/mutants/ and the quick suite (`-m "not slow"`, or the
files given with --tests) runs against it with -x. A mutant the suite passes has
survived: no test tells that guard from its fault, unless the table says why none
can (a guard another one implies). The unchanged copy runs first and must pass.

    scripts/mutants.py [--python PY] [--only TEXT]... [--jobs N] [--tests PATH]...

Each worker has a copy, a build directory and a venv of its own under build/mutants/.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "mutants"
SOURCES = "src/dorla/fusion"
BUILD_TOOLS = ["scikit-build-core>=0.10", "cmake>=3.18", "ninja"]
QUICK = ["-m", "not slow"]


@dataclass(frozen=True)
class Mutant:
    name: str
    file: str  # under src/dorla/fusion
    old: str  # text found exactly once in the file
    new: str
    equivalent: str = ""  # why no test can kill it, for a guard that another one implies


# The entries of the remembered lookups: a version is taken from one counter for every
# dict and every change, so the same version is the same dict in the same state.
SAME_VERSION = "a version is never shared by two dicts, nor by a dict before and after a change"


def guard(name: str, file: str, text: str, condition: str) -> list[Mutant]:
    """The guard `condition`, within `text`, removed (always true) and inverted."""
    assert condition in text, (name, condition)
    return [Mutant(f"{name}: removed", file, text, text.replace(condition, "true", 1)),
            Mutant(f"{name}: inverted", file, text, text.replace(condition, f"!({condition})", 1))]


def dropped(name: str, file: str, text: str, conjunct: str, rest: str) -> Mutant:
    """One condition of a conjunction in `text` dropped: `conjunct` becomes `rest`."""
    assert conjunct in text, (name, conjunct)
    return Mutant(f"{name}: dropped", file, text, text.replace(conjunct, rest, 1))


N, R, S, V, G, P, ST = ("bodies/normalise.cpp", "bodies/record.cpp", "bodies/score.cpp", "bodies/verdict.cpp",
                        "frame/global_cache.hpp", "frame/py.hpp", "frame/state.cpp")
MUTANTS = [
    # std_from_params and z_of
    *guard("params read directly from an exact dict", N,
           "if (PyDict_CheckExact(params)) return compat::dict_get(params, key, Py_None);",
           "PyDict_CheckExact(params)"),
    Mutant("params.get of a mapping: one reference too many", N,
           "return Ref::steal(PyObject_VectorcallMethod(strings.get, args, 2, nullptr));",
           "return Ref::borrow(PyObject_VectorcallMethod(strings.get, args, 2, nullptr));"),
    *guard("an exact int converted without a float", N, "if (PyLong_CheckExact(obj)) {", "PyLong_CheckExact(obj)"),
    *guard("math.sqrt read from an exact module's dict", N, "if (PyModule_CheckExact(math.get())) {",
           "PyModule_CheckExact(math.get())"),
    *guard("a list or tuple without isinstance", N,
           "if (PyList_Check(scores) || PyTuple_CheckExact(scores)) return 1;",
           "PyList_Check(scores) || PyTuple_CheckExact(scores)"),
    *guard("None is no list or tuple", N, "if (scores == Py_None) return 0;", "scores == Py_None"),
    dropped("the scores on doubles: genuine sum", N, "if (state.sum_is_builtin && exact)",
            "state.sum_is_builtin && exact", "exact"),
    dropped("the scores on doubles: exact list or tuple", N, "if (state.sum_is_builtin && exact)",
            "state.sum_is_builtin && exact", "state.sum_is_builtin"),
    *guard("an exact list or tuple walked by index", N,
           "    if (PyList_CheckExact(scores) || PyTuple_CheckExact(scores)) {\n        bool is_list",
           "PyList_CheckExact(scores) || PyTuple_CheckExact(scores)"),
    dropped("four exact floats read at a time", N,
            "if (!(PyFloat_CheckExact(four[0]) && PyFloat_CheckExact(four[1]) && PyFloat_CheckExact(four[2]) &&\n"
            "              PyFloat_CheckExact(four[3])))",
            "!(PyFloat_CheckExact(four[0]) && PyFloat_CheckExact(four[1]) && PyFloat_CheckExact(four[2]) &&\n"
            "              PyFloat_CheckExact(four[3]))", "false"),
    dropped("exact floats read one at a time", N, "for (; i < size && PyFloat_CheckExact(items[i]); ++i) {",
            "i < size && PyFloat_CheckExact(items[i])", "i < size"),
    *guard("an exact float std tested on its double", N,
           "int usable = PyFloat_CheckExact(std_obj) ?", "PyFloat_CheckExact(std_obj)"),
    *guard("divided by an exact float std's double", N,
           "if (!std_obj || PyFloat_CheckExact(std_obj)) return", "PyFloat_CheckExact(std_obj)"),
    # as_details
    dropped("rounded on the double: genuine round", R, "if (state.round_is_builtin && PyFloat_CheckExact(value))",
            "state.round_is_builtin && ", ""),
    dropped("rounded on the double: exact float", R, "if (state.round_is_builtin && PyFloat_CheckExact(value))",
            " && PyFloat_CheckExact(value)", ""),
    *guard("an exact dict's values rounded by walking it", R, "if (PyDict_CheckExact(zs)) return round_dict_values",
           "PyDict_CheckExact(zs)"),
    # part_score
    *guard("an exact list or tuple read as an array", S,
           "if (PyList_CheckExact(zs) || PyTuple_CheckExact(zs))\n        return {PySequence_Fast_ITEMS",
           "PyList_CheckExact(zs) || PyTuple_CheckExact(zs)"),
    dropped("plain values: exact floats", S, "if (!PyFloat_CheckExact(item)) return false;",
            "!PyFloat_CheckExact(item)", "false"),
    dropped("first max: an exact float first", S, "if (!PyFloat_CheckExact(best)) return nullptr;",
            "!PyFloat_CheckExact(best)", "false"),
    dropped("first max: exact floats after it", S, "if (!PyFloat_CheckExact(item)) return nullptr;",
            "!PyFloat_CheckExact(item)", "false"),
    dropped("on doubles: genuine sorted", S, "if (!state.sorted_is_builtin || !PyUnicode_CheckExact(mode))",
            "!state.sorted_is_builtin || ", ""),
    dropped("on doubles: an exact str mode", S, "if (!state.sorted_is_builtin || !PyUnicode_CheckExact(mode))",
            " || !PyUnicode_CheckExact(mode)", ""),
    dropped("topk on doubles: an exact int k", S, "if (use_topk && (!PyLong_CheckExact(topk) || !state.sum_is_builtin))",
            "!PyLong_CheckExact(topk) || ", ""),
    dropped("topk on doubles: genuine sum", S, "if (use_topk && (!PyLong_CheckExact(topk) || !state.sum_is_builtin))",
            " || !state.sum_is_builtin", ""),
    dropped("the default mode's hot path: genuine sorted", S,
            "if (args[1] == strings.max && state.sorted_is_builtin && (PyList_CheckExact(zs)",
            " && state.sorted_is_builtin", ""),
    dropped("the default mode's hot path: exact list or tuple", S,
            "state.sorted_is_builtin && (PyList_CheckExact(zs) || PyTuple_CheckExact(zs))) {",
            "(PyList_CheckExact(zs) || PyTuple_CheckExact(zs))", "true"),
    # fuse
    *guard("details read directly from an exact dict", V, "if (PyDict_CheckExact(details.get())) {",
           "PyDict_CheckExact(details.get())"),
    Mutant("details.get of a mapping: one reference too many", V,
           "raw = Ref::steal(PyObject_CallMethodOneArg(details.get(), strings.get, strings.z));",
           "raw = Ref::borrow(PyObject_CallMethodOneArg(details.get(), strings.get, strings.z));"),
    *guard("an empty exact dict has no z", V, "if (PyDict_GET_SIZE(details.get()) == 0) return true;",
           "PyDict_GET_SIZE(details.get()) == 0"),
    *guard("an exact float z stored as it is", V, "if (PyFloat_CheckExact(raw.get())) {  // converts to itself",
           "PyFloat_CheckExact(raw.get())"),
    *guard("an exact float z not converted", V, "if (PyFloat_CheckExact(raw.get())) {\n        converted",
           "PyFloat_CheckExact(raw.get())"),
    *guard("an exact str verdict compared directly", V, "if (PyUnicode_CheckExact(value.get()))\n        return",
           "PyUnicode_CheckExact(value.get())"),
    dropped("stored z known the first max: exact str names", V, "exact_names_ &= PyUnicode_CheckExact(name);",
            "PyUnicode_CheckExact(name)", "(PyUnicode_CheckExact(name) || true)"),
    *guard("an exact pair tuple read by index", V, "if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {",
           "PyTuple_CheckExact(pair)"),
    *guard("an exact list of items walked by index", V, "if (PyList_CheckExact(items)) return walk_list",
           "PyList_CheckExact(items)"),
    *guard("an exact tuple of items walked by index", V, "if (PyTuple_CheckExact(items)) {", "PyTuple_CheckExact(items)"),
    *guard("an exact float score compared on doubles", V,
           "if (PyFloat_CheckExact(score)) return Ref::borrow(score_f > threshold_f", "PyFloat_CheckExact(score)"),
    # the shared frame
    dropped("a remembered lookup: the same version", G,
            "dict == dict_ && name == name_ &&\n                compat::dict_version(dict) == version_)",
            " &&\n                compat::dict_version(dict) == version_", ""),
    Mutant("a remembered lookup: the same dict", G, "kind_ != Kind::empty && dict == dict_ && name == name_",
           "kind_ != Kind::empty && name == name_", SAME_VERSION),
    Mutant("a remembered lookup: the same name", G, "kind_ != Kind::empty && dict == dict_ && name == name_",
           "kind_ != Kind::empty && dict == dict_", "each entry serves one name, fixed where it is declared"),
    Mutant("a remembered lookup: a filled entry", G, "kind_ != Kind::empty && dict == dict_",
           "dict == dict_", "an empty entry is asked again as one of keys of other types is"),
    Mutant("a remembered lookup: keys of other types remembered too", "frame/global_cache.cpp",
           "if (!PyUnicode_CheckExact(key)) return false;", "if (false) return false;"),
    *guard("an exact float converted to its double", P, "    if (PyFloat_CheckExact(obj)) {\n        out = ",
           "PyFloat_CheckExact(obj)"),
    *guard("a pair an exact tuple or list", "frame/py.cpp", "if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {",
           "PyTuple_CheckExact(pair) || PyList_CheckExact(pair)"),
    Mutant("a genuine built-in: the builtins module's: dropped", ST,
           "if (function->m_self != builtins || function->m_ml == nullptr",
           "if (function->m_ml == nullptr",
           "a function made from the builtins' own method entry runs their C code, which ignores its self"),
    dropped("a genuine built-in: the builtins' own method entry", ST, "if (entry == function->m_ml) return",
            "entry == function->m_ml", "std::strcmp(entry->ml_name, name) == 0"),
    dropped("a genuine built-in: its name", ST, "return std::strcmp(entry->ml_name, name) == 0;",
            "std::strcmp(entry->ml_name, name) == 0", "true"),
]


def tracked_files() -> list[str]:
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split("\n")
    return [name for name in listed if name and (ROOT / name).is_file()]


class Worker:
    """A copy of the tree, a build directory and a venv, for one mutant at a time."""

    def __init__(self, index: int, python: str):
        self.home = WORK / f"worker-{index}"
        self.tree, self.build, self.venv = self.home / "tree", self.home / "build", self.home / "venv"
        self.python = python
        self.changed: str | None = None

    def log(self, name: str) -> Path:
        return self.home / f"{name}.log"

    def run(self, command: list[str], log: str, timeout: int = 1800) -> int:
        self.home.mkdir(parents=True, exist_ok=True)
        with open(self.log(log), "w") as out:
            try:
                return subprocess.run(command, cwd=self.tree, stdout=out, stderr=subprocess.STDOUT, timeout=timeout,
                                      env=dict(os.environ, HYPOTHESIS_PROFILE="ci")).returncode
            except subprocess.TimeoutExpired:
                out.write(f"\ntimed out after {timeout} s\n")
                return -1

    def prepare(self) -> None:
        # Afresh: what an earlier run built here may come from a mutant, and copied
        # files keep their times, older than what was built from it.
        for stale in (self.tree, self.build):
            if stale.exists():
                shutil.rmtree(stale)
        for name in tracked_files():
            target = self.tree / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, target)
        py = self.venv / "bin" / "python"
        if not py.exists() and self.run([self.python, "-m", "venv", str(self.venv)], "venv") != 0:
            raise SystemExit(f"no venv made (see {self.log('venv')})")
        pip = [str(py), "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
        if (self.run([*pip, *BUILD_TOOLS], "tools") != 0 or
                self.run([*pip, "--no-build-isolation", f"-Cbuild-dir={self.build}", ".[test]"], "install") != 0):
            raise SystemExit(f"the unchanged copy did not install (see {self.log('tools')}, {self.log('install')})")

    def set_file(self, relative: str, text: str) -> None:
        path = self.tree / SOURCES / relative
        path.write_text(text)
        now = time.time() + 1  # newer than anything built from what was there before
        os.utime(path, (now, now))

    def apply(self, mutant: Mutant | None) -> None:
        if self.changed:
            self.set_file(self.changed, (ROOT / SOURCES / self.changed).read_text())
            self.changed = None
        if mutant:
            text = (ROOT / SOURCES / mutant.file).read_text()
            self.set_file(mutant.file, text.replace(mutant.old, mutant.new))
            self.changed = mutant.file

    def outcome(self, mutant: Mutant | None, tests: list[str]) -> str:
        """ "killed", "survived" or why neither."""
        self.apply(mutant)
        name = "baseline" if mutant is None else f"mutant-{MUTANTS.index(mutant)}"
        py = str(self.venv / "bin" / "python")
        built = self.run([py, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-deps",
                          "--no-build-isolation", f"-Cbuild-dir={self.build}", "."], name + "-build")
        if built != 0:
            return f"did not build (see {self.log(name + '-build')})"
        status = self.run([py, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *QUICK, *tests], name)
        if status == 0:
            return "survived"
        if status == 1 or status < 0:  # a failed test, a crash, or no end within the time
            return "killed"
        return f"pytest exit {status} (see {self.log(name)})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="the interpreter to build and test for")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="only the mutants whose name contains TEXT (repeatable)")
    parser.add_argument("--jobs", type=int, default=4, help="workers, each with its own copy, build and venv")
    parser.add_argument("--tests", action="append", default=[], metavar="PATH",
                        help="test files or directories to run instead of the whole quick suite")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = parser.parse_args()

    chosen = [m for m in MUTANTS if not args.only or any(text in m.name for text in args.only)]
    misplaced = [f"{m.file}: {m.name}" for m in chosen if (ROOT / SOURCES / m.file).read_text().count(m.old) != 1]
    if misplaced:
        print("these mutants' text is not found exactly once; update the table:\n" + "\n".join(misplaced),
              file=sys.stderr)
        return 2
    if args.list:
        print("\n".join(f"{m.file}: {m.name}" for m in chosen))
        return 0
    if not chosen:
        print(f"no mutant matches {args.only}", file=sys.stderr)
        return 2
    started = time.monotonic()
    workers = [Worker(i, args.python) for i in range(max(1, min(args.jobs, len(chosen))))]
    with ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(Worker.prepare, workers))
        baseline = workers[0].outcome(None, args.tests)
        if baseline != "survived":
            print(f"the unchanged copy does not pass: {baseline} (see {workers[0].log('baseline')})", file=sys.stderr)
            return 1
        queue = list(chosen)
        results: dict[Mutant, str] = {}

        def drain(worker: Worker) -> None:
            while queue:
                mutant = queue.pop(0)
                results[mutant] = worker.outcome(mutant, args.tests)
                print(f"{results[mutant]:>8}  {mutant.file}: {mutant.name}", flush=True)

        list(pool.map(drain, workers))
    survivors = [m for m in chosen if results[m] == "survived" and not m.equivalent]
    expected = [m for m in chosen if results[m] == "survived" and m.equivalent]
    odd = [m for m in chosen if results[m] not in ("survived", "killed")]
    killed = len(chosen) - len(survivors) - len(expected) - len(odd)
    print(f"\n{len(chosen)} mutants in {time.monotonic() - started:.0f} s: {killed} killed, "
          f"{len(survivors)} survived, {len(expected)} survived as equivalent, {len(odd)} neither")
    for mutant in expected:
        print(f"equivalent  {mutant.file}: {mutant.name} ({mutant.equivalent})")
    for mutant in survivors:
        print(f"SURVIVED  {mutant.file}: {mutant.name}")
    for mutant in odd:
        print(f"{results[mutant]}  {mutant.file}: {mutant.name}")
    return 1 if survivors or odd else 0


if __name__ == "__main__":
    sys.exit(main())
