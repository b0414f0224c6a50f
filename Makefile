# `make test` and `make demo` set everything up first (Debian packages, .venv, pinned dependencies, the package
# itself); each step does nothing when it is already done.
VENV ?= .venv
PY := $(VENV)/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PYSPARK_PYTHON := $(abspath $(PY))

.PHONY: setup install test demo bench clean

setup:
	VENV=$(VENV) bash scripts/setup.sh

# A real (non-editable) install, as users get it: plug-in discovery walks the installed files. The CMake build tree
# under build/ is kept, so a rebuild only compiles what changed.
install: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .

test: install
	cd tests && $(abspath $(PY)) -m pytest -q $(PYTEST_ARGS)

# From examples/: Spark's Python workers start in the current folder, where the source tree would shadow the
# installed package.
demo: install
	cd examples && $(abspath $(PY)) demo.py

clean:
	rm -rf build

# The benchmark's peer library lives in an environment of its own, layered on .venv, never in the test one.
BENCH_VENV ?= .venv-bench
bench: install
	[ -x $(BENCH_VENV)/bin/python ] || python3 -m venv $(BENCH_VENV)
	echo "$(abspath $(VENV))/lib/python3.11/site-packages" > $(BENCH_VENV)/lib/python3.11/site-packages/orvanta-venv.pth
	$(BENCH_VENV)/bin/pip install -q -r requirements/bench.txt
	cd bench && for script in *.py; do echo "== $$script"; PYSPARK_PYTHON=$(abspath $(BENCH_VENV))/bin/python ../$(BENCH_VENV)/bin/python $$script || exit 1; done
