# Every target sets up what it needs: a .venv with the build tools, then the package.
PYTHON ?= $(shell command -v python3.11 2>/dev/null || command -v python3)
VENV   ?= .venv
BUILD_DIR ?= build/release
BIN    := $(VENV)/bin
PY     := $(BIN)/python
PIP    := $(PY) -m pip install --quiet --disable-pip-version-check
# Build tools live in the venv, so rebuilds skip pip's isolated build environment.
# Quoted: unquoted, each ">=" would be a shell redirection.
BUILD_TOOLS := "scikit-build-core>=0.10" "cmake>=3.18" ninja
INSTALL := $(PIP) --no-build-isolation -C build-dir=$(BUILD_DIR)

.PHONY: test demo bench fuzz test-asan install clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) --upgrade pip
	$(PIP) $(BUILD_TOOLS)

install: $(PY)
	$(INSTALL) ".[test]"

test: install
	$(PY) -m pytest -q

# --- demo -------------------------------------------------------------------
demo: $(PY)
	$(INSTALL) ".[demo]" || { echo "matplotlib could not be installed; the demo prints its tables only" >&2; $(INSTALL) .; }
	$(PY) examples/demo.py $(DEMO_ARGS)

# --- bench ------------------------------------------------------------------
bench: $(PY)
	$(INSTALL) ".[bench]"
	$(PY) bench/run.py $(BENCH_ARGS)

# --- fuzz and sanitizers ----------------------------------------------------
# The hypothesis differential tests with the large "fuzz" budget; the statistics
# say what was tried.
FUZZ_TESTS = $(wildcard tests/test_part_score.py tests/test_normalise.py tests/test_fuse.py tests/test_record.py)

fuzz: install
	HYPOTHESIS_PROFILE=fuzz $(PY) -m pytest -q --hypothesis-show-statistics $(FUZZ_TESTS)

# The whole suite against an address/undefined-sanitized build, in a venv and
# build directory of its own. A release interpreter needs the ASan runtime
# preloaded and pymalloc bypassed; any report aborts the process and fails the run.
# pytest captures sys-level output only, so the report of an aborted process still shows.
ASAN_VENV      ?= .venv-asan
ASAN_BUILD_DIR ?= build/asan
ASAN_PY        := $(ASAN_VENV)/bin/python
ASAN_RUNTIME   := $(shell $${CXX:-g++} -print-file-name=libasan.so)
ASAN_ENV = PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	DORLA_SANITIZED=1 LD_PRELOAD=$(ASAN_RUNTIME)

test-asan: $(PY)
	@test -f "$(ASAN_RUNTIME)" || { echo "no ASan runtime at '$(ASAN_RUNTIME)'" >&2; exit 1; }
	$(MAKE) --no-print-directory VENV=$(ASAN_VENV) $(ASAN_PY)
	$(ASAN_PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation \
		-C build-dir=$(ASAN_BUILD_DIR) -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.DORLA_SANITIZE=address,undefined ".[test]"
	$(ASAN_ENV) $(ASAN_PY) -m pytest -q --capture=sys

clean:
	rm -rf build .venv .venv-* examples/out .pytest_cache .hypothesis .mypy_cache
