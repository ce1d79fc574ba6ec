# The two README commands and a few developer shortcuts.
#   make demo   answer a real question about examples/docs end to end with a local model
#               (QUESTION="..." asks another, DOCS=DIR asks about another tree; with ZORV_DOCS_API_KEY
#               set, a hosted endpoint answers)
#   make test   install what is needed, build normally and with sanitizers, run every suite,
#               then install the module with pip into a fresh environment and run its tests

SHELL := /bin/bash
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: demo local-model serve-local-model test deps build build-asan build-tsan test-cpp test-asan test-tsan test-python clean

QUESTION ?= What port does the Quill server listen on by default?
DOCS ?= examples/docs

demo: deps
	python3 scripts/local_model.py demo --docs "$(DOCS)" "$(QUESTION)"

# Installs the local model and its server ahead of time, so that the test command also runs the
# real end-to-end test.
local-model: deps
	python3 scripts/local_model.py install

# Serves the local model on 127.0.0.1 until Ctrl-C, for zorv-docs or answer() to point at.
serve-local-model: deps
	python3 scripts/local_model.py serve

test: deps test-cpp test-asan test-tsan test-python

deps:
	bash scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD_DIR)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)/release -j $(JOBS)

build-asan:
	cmake -S . -B $(BUILD_DIR)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON
	cmake --build $(BUILD_DIR)/asan -j $(JOBS)

# The threaded parts (task runtime, engine, frontends, the connection pool shared by every run and
# thread) also run under ThreadSanitizer. The provider's byte-limit tests push tens of megabytes
# through the decoder on one thread, which takes minutes instrumented and checks no thread: left out.
TSAN_PROVIDER_TESTS := -SseDecoderLimits.*:SseDecoder.AnyCutIntoTwoChunksDecodesTheSame:OpenAiAdapterCall.AnEndlessLineOrOutputEndsTheCallAtItsLimit
build-tsan:
	cmake -S . -B $(BUILD_DIR)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE_THREAD=ON
	cmake --build $(BUILD_DIR)/tsan -j $(JOBS) --target host_tests providers_tests

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_DIR)/tsan/tests/cpp/host/host_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_DIR)/tsan/tests/cpp/providers/providers_tests \
	  --gtest_filter='$(TSAN_PROVIDER_TESTS)'

test-cpp: build
	ctest --test-dir $(BUILD_DIR)/release --output-on-failure -j $(JOBS)

test-asan: build-asan
	$(SANITIZER_ENV) ctest --test-dir $(BUILD_DIR)/asan --output-on-failure -j $(JOBS)

# The Python suite runs against the module as users get it: `pip install .` into a fresh virtual
# environment.
VENV := $(BUILD_DIR)/venv
test-python:
	python3 -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check .
	cd tests/python && ../../$(VENV)/bin/python -m pytest -q

clean:
	rm -rf $(BUILD_DIR)
