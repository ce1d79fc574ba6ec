# The two README commands and a few developer shortcuts.
#   make demo   answer a real question about examples/docs end to end with a local model
#               (QUESTION="..." asks another, DOCS=DIR asks about another tree; with ZORV_DOCS_API_KEY
#               set, a hosted endpoint answers)
#   make test   install what is needed (the local model too, once per machine), build normally and
#               with sanitizers, run every suite, fuzz each input surface for a few seconds, then
#               build and repair the wheel of the system's Python (3.11), install it into a fresh
#               environment and run the Python suite there, and test the wheel as a user installs it
#   make mutation  mutation testing of the Python server, MCP server and bridge (long; not in make test)
#   make fuzz   fuzz each input surface for FUZZ_SECONDS (60 by default) per target
#   make wheels self-contained manylinux wheels for CPython 3.10 to 3.13, in dist/
#   make format rewrite the C++ sources as .clang-format says (make check-format only checks)

SHELL := /bin/bash
# Every compile goes through ccache when it is there, with paths relative to the work tree, so that
# the wheel takes from the release build every object but the module's, and the wheels of the other
# Python versions and the builds of another clone take from the cache what they share.
HAVE_CCACHE := $(shell command -v ccache)
CCACHE_FLAG := $(if $(HAVE_CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
# The test suites, and the libraries in the sanitizer builds, compile with a precompiled header
# (tests/cpp/CMakeLists.txt, CMakeLists.txt): ccache caches such files only when told not to mind
# the header's defines, timestamps and build times.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# ccache tells compilers apart by the name they are called by: the release build and the wheel's
# (where scikit-build-core would otherwise take the name from the interpreter's sysconfig, g++ or
# x86_64-linux-gnu-g++) call the same one, so that the wheel finds the release build's objects.
export CXX ?= g++
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: demo local-model test-model mutation serve-local-model test deps build build-asan build-tsan build-fuzz test-cpp test-asan \
        test-tsan test-fuzz fuzz configure-sanitize test-python wheel wheels test-wheel test-wheels format check-format clean

QUESTION ?= What port does the Quill server listen on by default?
DOCS ?= examples/docs

demo: deps
	python3 scripts/local_model.py demo --docs "$(DOCS)" "$(QUESTION)"

# Installs the local model and its server ahead of time, so that the test command also runs the
# real end-to-end test.
local-model: deps
	python3 scripts/local_model.py install

# What the real-model tests need: the pinned server and model, in the cache (~/.cache/zorv-docs) that
# later runs on the machine find; the first run on a new machine builds the server. The tests bring
# the package themselves (the wheel under test).
test-model: deps
	python3 scripts/local_model.py install-model

# Serves the local model on 127.0.0.1 until Ctrl-C, for zorv-docs or answer() to point at.
serve-local-model: deps
	python3 scripts/local_model.py serve

test: deps check-format test-cpp test-asan test-tsan test-fuzz test-python test-wheel

deps:
	bash scripts/install-deps.sh

# The release suite is compiled as the wheel is (Release, and a build tree as deep as the wheel's),
# so that the wheel built later in `make test` takes every object but the module's from ccache.
build:
	cmake -S . -B $(BUILD_DIR)/release -G Ninja $(CCACHE_FLAG) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR)/release -j $(JOBS)

# One clang build serves the AddressSanitizer/UndefinedBehaviorSanitizer suites and the libFuzzer
# targets: every library is compiled once, with the sanitizers and the fuzzer's coverage
# instrumentation (which the test programs, linked without libFuzzer, do not use), at -O1 with line
# tables for the sanitizers' stack traces.
CLANGXX ?= clang++-16
SANITIZE_DIR := $(BUILD_DIR)/sanitize
configure-sanitize:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja $(CCACHE_FLAG) -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DZORV_SANITIZE=ON -DZORV_BUILD_FUZZ=ON

build-asan: configure-sanitize
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

# The threaded parts (task runtime, engine, frontends, the connection pool shared by every run and
# thread) also run under ThreadSanitizer. The provider's byte-limit tests push tens of megabytes
# through the decoder on one thread, which takes minutes instrumented and checks no thread: left out.
TSAN_PROVIDER_TESTS := -SseDecoderLimits.*:SseDecoder.AnyCutIntoTwoChunksDecodesTheSame:OpenAiAdapterCall.AnEndlessLineOrOutputEndsTheCallAtItsLimit
build-tsan:
	cmake -S . -B $(BUILD_DIR)/tsan -G Ninja $(CCACHE_FLAG) -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE_THREAD=ON
	cmake --build $(BUILD_DIR)/tsan -j $(JOBS) --target host_tests providers_tests

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_DIR)/tsan/tests/cpp/host/host_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_DIR)/tsan/tests/cpp/providers/providers_tests \
	  --gtest_filter='$(TSAN_PROVIDER_TESTS)'

# The fuzz targets need clang's libFuzzer; they come from the sanitizer build above.
FUZZ_TARGETS := event_stream_fuzz readers_fuzz docs_tools_fuzz answer_fuzz batch_resume_fuzz
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 5
build-fuzz: configure-sanitize
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)

test-fuzz: build-fuzz
	bash scripts/run-fuzz.sh $(SANITIZE_DIR) $(FUZZ_CI_SECONDS)

fuzz: deps build-fuzz
	bash scripts/run-fuzz.sh $(SANITIZE_DIR) $(FUZZ_SECONDS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR)/release --output-on-failure -j $(JOBS)

test-asan: build-asan
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)


# The Python suite runs against the module as users get it: the repaired wheel of the system's
# Python (the one `make test-wheel` tests too, built once per make run) installed into a fresh
# virtual environment. Every test_*.py under tests/python is collected; a suite that needs an
# optional extra of the package names it in PYTHON_EXTRAS. Skips are listed (-rs), and one that
# tests/python/conftest.py does not expect fails the run.
VENV := $(BUILD_DIR)/venv
PYTHON_VERSION := $(shell python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
PYTHON_EXTRAS ?=
WHEEL_PYTHON ?= $(PYTHON_VERSION)
wheel_of = $$(ls dist/zorv_docs-*-cp$(subst .,,$(1))-*manylinux*.whl)
test-python: wheel test-model
	python3 -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check --force-reinstall --no-deps \
	  "$(call wheel_of,$(PYTHON_VERSION))$(if $(PYTHON_EXTRAS),[$(PYTHON_EXTRAS)])"
	cd tests/python && ../../$(VENV)/bin/python -m pytest -q -rs

# Self-contained wheels (the module, the zorv-docs program and the shared libraries they need),
# repaired by auditwheel into manylinux wheels, in dist/ (scripts/wheels.sh).
# `wheel`: those of the system's Python and of WHEEL_PYTHON, which test-python and test-wheel share.
PYTHONS ?= 3.10 3.11 3.12 3.13
wheels: deps
	bash scripts/wheels.sh $(PYTHONS)

wheel:
	bash scripts/wheels.sh $(sort $(PYTHON_VERSION) $(WHEEL_PYTHON))

# Each wheel installed as a user would (a fresh virtual environment, no package index) and run,
# checked for libraries from outside it; and the source build's message for a missing package.
# test-wheel: the wheel of one Python version (CI's); test-wheels: every version of PYTHONS.
test-wheel: wheel
	ZORV_WHEELS="$(call wheel_of,$(WHEEL_PYTHON))" python3 -m pytest -q -rs tests/packaging

test-wheels: wheels
	ZORV_WHEELS="$$(for v in $(subst .,,$(PYTHONS)); do ls dist/zorv_docs-*-cp$$v-*manylinux*.whl; done)" \
	  python3 -m pytest -q -rs tests/packaging

# Mutation testing (scripts/mutation.sh): each module of the Python server, the MCP server and the
# bridge to the extension is changed in small ways, one change at a time, in a copy of the installed
# wheel, and its tests are run against each change; a change no test notices survives. Reports the
# share killed per module. Hours on two cores, so not part of `make test`; MUTATION_SAMPLE=N tests
# N changes per module drawn at random, MUTATION_MODULES="server mcp ..." names other modules.
MUTATION_SAMPLE ?=
MUTATION_MODULES ?=
mutation: wheel
	MUTATION_SAMPLE="$(MUTATION_SAMPLE)" nice -n 15 bash scripts/mutation.sh "$(call wheel_of,$(PYTHON_VERSION))" \
	  $(MUTATION_MODULES)

# The C++ sources (src, tests/cpp, tests/fuzz, bench) as clang-format 16 writes them under .clang-format.
CLANG_FORMAT ?= clang-format-16
FORMAT_SOURCES = $(shell find src tests/cpp tests/fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' \) | LC_ALL=C sort)
format:
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

check-format:
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES) && echo "C++ sources formatted as .clang-format says"

clean:
	rm -rf $(BUILD_DIR) dist
