# `make test` and `make demo` set everything up first (Debian packages, .venv, pinned dependencies, the package
# itself); each step does nothing when it is already done.
VENV ?= .venv
PY := $(VENV)/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PYSPARK_PYTHON := $(abspath $(PY))

.PHONY: setup install stubs test demo bench clean check format

# What the format and lint checks cover: the C++ of every module, helper and stand-in, and every Python file.
CPP_SOURCES = $(shell find $(wildcard native orvanta fairloom quorseti standins) -name '*.cpp' -o -name '*.hpp' | sort)
NOPCH_DIR := build/nopch

setup:
	VENV=$(VENV) bash scripts/setup.sh

# A real (non-editable) install, as users get it: plug-in discovery walks the installed files. The CMake build tree
# under build/ is kept, so a rebuild only compiles what changed.
INSTALL_ARGS := --no-build-isolation --no-deps --force-reinstall .
INSTALL := $(PY) -m pip install -q $(INSTALL_ARGS)
# Without the build tree (pyproject.toml's build-dir) this is the first build, which compiles every module for minutes:
# say so first, then show ninja's [done/total] lines out of pip's verbose output (all of it in build/first-build.log,
# whose end is shown when the build fails). Later runs stay quiet.
FIRST_BUILD := $(if $(wildcard build/cp*/build.ninja),,yes)
install: setup
ifeq ($(FIRST_BUILD),yes)
	@echo "First build of the package: compiling its C++ modules takes about 6 minutes on 8 cores (less when ccache"
	@echo "already holds the results); each compile step shows as [done/total]. Later runs compile only what changed."
	@mkdir -p build
	@bash -o pipefail -c '$(PY) -m pip install -v $(INSTALL_ARGS) 2>&1 | tee build/first-build.log \
	    | awk "/^ *\[[0-9]+\/[0-9]+\]/ { print; fflush() }"' || { tail -n 60 build/first-build.log; exit 1; }
else
	$(INSTALL)
endif

# Rewrites stubs/, the .pyi files that every wheel ships, from the installed modules (writing them imports the
# modules, which an isolated build cannot), then installs them. Run it after changing a module's names, signatures
# or docstrings and commit stubs/: tests/typing fails while stubs/ and the modules disagree.
stubs: install
	$(PY) scripts/make_stubs.py
	$(INSTALL)

# The suite runs side by side on pytest-xdist's workers: by default one per core, as many as the free memory holds
# (tests/conftest.py says why); PYTEST_WORKERS=0 runs it in one process, PYTEST_ARGS adds pytest's own options.
PYTEST_WORKERS ?= auto
test: install check
	cd tests && $(abspath $(PY)) -m pytest -q -n $(PYTEST_WORKERS) $(PYTEST_ARGS)

# Format (.clang-format) and lint (ruff, configured in pyproject.toml), then a compile without the precompiled
# header, which proves that every file includes what it uses. The no-PCH tree is kept under build/, so a run with
# nothing changed compiles nothing; it builds without optimisation, since nothing runs from it.
# Last, the import check (scripts/check_imports.py): Python names come from import tables, and each late import says
# why it must stay.
check: setup
	clang-format --dry-run --Werror $(CPP_SOURCES)
	$(VENV)/bin/ruff check --quiet .
	$(VENV)/bin/cmake -S . -B $(NOPCH_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DORVANTA_PCH=OFF -DORVANTA_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	$(VENV)/bin/cmake --build $(NOPCH_DIR)
	$(PY) scripts/check_imports.py

# Rewrites the sources into the checked form: clang-format, then ruff's safe fixes (import order, unused imports).
format: setup
	clang-format -i $(CPP_SOURCES)
	$(VENV)/bin/ruff check --fix --quiet . || true

# From examples/: Spark's Python workers start in the current folder, where the source tree would shadow the
# installed package.
demo: install
	cd examples && $(abspath $(PY)) demo.py

clean:
	rm -rf build

# The benchmark's peer library lives in an environment of its own, layered on .venv, never in the test one.
# bench/benchlib.py is the scripts' shared measuring helper, not a benchmark.
BENCH_VENV ?= .venv-bench
bench: install
	[ -x $(BENCH_VENV)/bin/python ] || python3 -m venv $(BENCH_VENV)
	echo "$(abspath $(VENV))/lib/python3.11/site-packages" > $(BENCH_VENV)/lib/python3.11/site-packages/orvanta-venv.pth
	$(BENCH_VENV)/bin/pip install -q -r requirements/bench.txt
	cd bench && for script in *.py; do [ $$script = benchlib.py ] && continue; echo "== $$script"; PYSPARK_PYTHON=$(abspath $(BENCH_VENV))/bin/python ../$(BENCH_VENV)/bin/python $$script || exit 1; done
