# make build: install what is missing, then build and install merova in editable mode
# make test:  the same, then the C++ tests (CTest) and the Python tests (pytest)
# make demo:  the same, then fit a model on the bundled sample corpus and print its topics
PYTHON ?= python3
BUILD_DIR := build/py
JOBS ?= $(shell nproc)

.PHONY: build test test-cpp test-python demo clean

build:
	./scripts/bootstrap
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	  -C cmake.define.MEROVA_BUILD_TESTS=ON -e .

test: build test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python:
	$(PYTHON) -m pytest -q tests/python

demo: build
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
