"""Builds and runs the standalone drivers of the interpreter-free kernels.

A kernel in src/dorla/fusion/kernels/ includes no Python header, so a test compiles it
with the system C++ compiler into a small program of its own, without the interpreter's
include path (a kernel that reached for one would not build here), with the extension's
warning and floating-point flags and its pinned C library symbol versions. The test supplies the program's `answer` function; the
framing on the standard streams is shared:

- a request is a mode and a count (two native uint64), then that many doubles;
- the reply is a count (uint64), then that many doubles.

The program stays up for the module's tests, so that a hypothesis example or a single
value costs one exchange over the pipes and no process start.

The program is built for the machine the interpreter runs on, whatever runs it: under
emulation $CXX names the target's compiler and DORLA_EMULATOR the command (the
emulator with its arguments) the program is started under, so that its pow and NaN
bits are the target's, as the interpreter's are.
"""

import array
import os
import shlex
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from .tree import SOURCES

KERNELS = SOURCES / "kernels"

FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off",
         "-include", str(SOURCES / "symbol_versions.hpp")]

# The command that runs a program built for the interpreter's machine: none natively.
EMULATOR = shlex.split(os.environ.get("DORLA_EMULATOR", ""))

# Under `make test-asan` the kernels run sanitized here too.
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"] if os.environ.get("DORLA_SANITIZED") else []

PRELUDE = r"""
#include <cstdint>
#include <cstdio>
#include <vector>

// The reply to one request, defined by the test's driver below.
std::vector<double> answer(std::uint64_t mode, const std::vector<double>& values);

int main() {
    std::uint64_t head[2];
    std::vector<double> values;
    while (std::fread(head, sizeof head, 1, stdin) == 1) {
        values.resize(head[1]);
        if (std::fread(values.data(), sizeof(double), values.size(), stdin) != values.size()) return 1;
        std::vector<double> out = answer(head[0], values);
        std::uint64_t count = out.size();
        if (std::fwrite(&count, sizeof count, 1, stdout) != 1) return 1;
        if (std::fwrite(out.data(), sizeof(double), out.size(), stdout) != out.size()) return 1;
        if (std::fflush(stdout) != 0) return 1;
    }
    return 0;
}
"""


def compiler():
    """The C++ compiler to build drivers with: $CXX, else the first one on PATH."""
    names = (os.environ.get("CXX"), "c++", "g++", "clang++")
    return next((found for name in names if name and (found := shutil.which(name))), None)


class Driver:
    """A running driver program; calling it sends one request and returns the reply."""

    def __init__(self, program: Path):
        self._process = subprocess.Popen([*EMULATOR, str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __call__(self, mode: int, values) -> array.array:
        request = array.array("d", values)
        self._process.stdin.write(struct.pack("=QQ", mode, len(request)) + request.tobytes())
        self._process.stdin.flush()
        (count,) = struct.unpack("=Q", self._read(8))
        reply = array.array("d")
        reply.frombytes(self._read(8 * count))
        return reply

    def _read(self, size: int) -> bytes:
        data = self._process.stdout.read(size)
        if len(data) != size:
            raise RuntimeError(f"the driver stopped (exit status {self._process.wait()})")
        return data

    def close(self):
        self._process.stdin.close()
        status = self._process.wait()
        self._process.stdout.close()
        assert status == 0, f"the driver exited with status {status}"


def start(tmp_path_factory, name: str, source: str, kernels, defines=()) -> Driver:
    """Compiles `source` (defining `answer`) with the named kernels' .cpp files and
    starts it; skips the calling tests when there is no C++ compiler."""
    found = compiler()
    if found is None:
        pytest.skip("no C++ compiler to build the kernel driver")
    work = tmp_path_factory.mktemp(name)
    (work / "driver.cpp").write_text(PRELUDE + source)
    program = work / name
    subprocess.run(
        [found, *FLAGS, *SANITIZE, *(f"-D{define}" for define in defines), f"-I{KERNELS}",
         str(work / "driver.cpp"), *(str(KERNELS / f"{kernel}.cpp") for kernel in kernels), "-o", str(program)],
        check=True,
    )
    return Driver(program)
