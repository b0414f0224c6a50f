# `make test` and `make demo` set everything up first (Debian packages, .venv, pinned dependencies, the package
# itself); each step does nothing when it is already done.
VENV ?= .venv
PY := $(VENV)/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PYSPARK_PYTHON := $(abspath $(PY))

.PHONY: setup install test demo clean

setup:
	VENV=$(VENV) bash scripts/setup.sh

# A real (non-editable) install, as users get it: plug-in discovery walks the installed files. The CMake build tree
# under build/ is kept, so a rebuild only compiles what changed.
install: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .

test: install
	cd tests && ../$(VENV)/bin/python -m pytest -q $(PYTEST_ARGS)

demo: install
	$(PY) examples/demo.py

clean:
	rm -rf build
