# Every target sets up what it needs: a .venv with the build tools, then the package.
PYTHON ?= $(shell command -v python3.11 2>/dev/null || command -v python3)
VENV   ?= .venv
BUILD_DIR ?= build/release
BIN    := $(VENV)/bin
PY     := $(BIN)/python
PIP    := $(PY) -m pip install --quiet --disable-pip-version-check
# Build tools live in the venv, so rebuilds skip pip's isolated build environment.
BUILD_TOOLS := scikit-build-core>=0.10 cmake>=3.18 ninja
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
fuzz: install
	@echo "The fuzz run arrives with its own change; nothing to run yet."

test-asan: $(PY)
	@echo "The sanitizer run arrives with its own change; nothing to run yet."

clean:
	rm -rf build .venv .venv-*
