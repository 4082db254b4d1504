# make build:         install what is missing, then build and install merova in editable mode
# make test:          the same, then the C++ tests (CTest) and the Python tests (pytest), then
#                     the C++ tests again built with AddressSanitizer and UBSan (test-sanitize)
# make test-sanitize: only the sanitizer build of the C++ tests (build/asan) and its run
# make demo:          the same as build, then fit a model on the bundled sample corpus
PYTHON ?= python3
BUILD_DIR := build/py
ASAN_DIR := build/asan
JOBS ?= $(shell nproc)
# The cmake that bootstrap installs beside $(PYTHON); looked up when a recipe needs it.
CMAKE_BIN = $(shell $(PYTHON) -c 'import cmake; print(cmake.CMAKE_BIN_DIR)')
# Any sanitizer report fails the test that triggered it. Leak checking stays on.
SANITIZER_ENV := \
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: bootstrap build test test-cpp test-python test-sanitize demo clean

bootstrap:
	./scripts/bootstrap

build: bootstrap
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	  -C cmake.define.MEROVA_BUILD_TESTS=ON -e .

test: build test-cpp test-python test-sanitize

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python:
	$(PYTHON) -m pytest -q tests/python

test-sanitize: bootstrap
	"$(CMAKE_BIN)/cmake" -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Release -DMEROVA_SANITIZE=ON \
	  -DMEROVA_BUILD_PYTHON=OFF -DMEROVA_BUILD_TESTS=ON
	"$(CMAKE_BIN)/cmake" --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) "$(CMAKE_BIN)/ctest" --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

demo: build
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
