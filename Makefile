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
PYTEST = $(PYTHON) -m pytest -q tests/python
# The sanitizer build of the C++ tests (configure and compile) and its run. A new build folder
# gets Ninja (installed beside cmake), which compiles the tests while the library still compiles.
NINJA_BIN = $(shell $(PYTHON) -c 'import ninja; print(ninja.BIN_DIR)')
SANITIZE_BUILD = PATH="$(NINJA_BIN):$$PATH" CMAKE_GENERATOR=Ninja "$(CMAKE_BIN)/cmake" -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Release -DMEROVA_SANITIZE=ON \
  -DMEROVA_BUILD_PYTHON=OFF -DMEROVA_BUILD_TESTS=ON && "$(CMAKE_BIN)/cmake" --build $(ASAN_DIR) -j $(JOBS)
SANITIZE_RUN = $(SANITIZER_ENV) "$(CMAKE_BIN)/ctest" --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

.PHONY: bootstrap build test test-cpp test-python test-sanitize demo clean

bootstrap:
	./scripts/bootstrap

build: bootstrap
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	  -C cmake.define.MEROVA_BUILD_TESTS=ON -e .

# The Python tests leave most of a core idle: the sanitizer build compiles beside them at the
# lowest priority, on the processor time they leave (its output follows theirs), and its tests
# run after them.
test: build test-cpp
	@mkdir -p build
	@nice -n 19 sh -c '$(SANITIZE_BUILD)' > build/asan-build.log 2>&1 & build=$$!; \
	  $(PYTEST); python=$$?; \
	  wait $$build; built=$$?; cat build/asan-build.log; \
	  [ $$python -eq 0 ] && [ $$built -eq 0 ]
	$(SANITIZE_RUN)

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python:
	$(PYTEST)

test-sanitize: bootstrap
	$(SANITIZE_BUILD)
	$(SANITIZE_RUN)

demo: build
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
