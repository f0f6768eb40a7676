# Front door: `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
.DEFAULT_GOAL := build

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
TSAN      ?= build-tsan
GENERATOR := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
CTEST     := ctest --output-on-failure --timeout 600 -j $(JOBS)
# ccache serves the precompiled headers' users only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps ui build build-asan run instance-server test test-cpp test-asan test-tsan test-ui bench clean interop-deps

deps:
	@tools/install-deps

# The web UI's static build, which the desktop program embeds.
UI_BUILD  := $(CURDIR)/ui/build

ui: deps
	$(MAKE) -C ui build

# The plain build is the release configuration (-O3): what packagers build is what `make test`
# compiles. No debug information: at -O3 it costs two fifths of the compile time, and the
# sanitizer builds, where failures are looked into, carry line tables.
PLAIN     := -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS=

# Warnings are errors in the builds of `make test` (and so of CI); `make build` and `make run`
# only show them. A plain build folder first made by `make build` is switched over by `make test`.
WERROR    ?= OFF
test test-cpp test-asan test-tsan: WERROR := ON

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) $(PLAIN) -DKORVANE_WERROR=$(WERROR) -DKORVANE_UI_BUILD=$(UI_BUILD)

# The sanitizer builds compile each target's files in batches of eight (a unity build): the
# templates that the files of a batch share are compiled once for the batch rather than once per
# file. UNITY=OFF, given when a sanitizer build folder is first made, compiles file by file
# (quicker to rebuild after a change to one file). The plain build stays file by file, as
# packagers build.
UNITY     ?= ON
SANITIZED := -DCMAKE_UNITY_BUILD=$(UNITY) -DKORVANE_BENCH=OFF -DKORVANE_UI_BUILD=$(UI_BUILD)

# Line tables (-g1) are all the sanitizers' reports need, file and line in every frame: a sixth
# quicker to compile than full debug information.
$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON $(SANITIZED)

# -O1, as the thread sanitizer's own guide suggests: a quarter quicker to compile than -O2.
$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" -DKORVANE_SANITIZE_THREAD=ON -DKORVANE_WERROR=ON $(SANITIZED)

build: deps ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps ui $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# ts-mls, the independent MLS implementation that the e2ee interop tests and benchmarks talk to.
INTEROP := e2ee/tests/interop
$(INTEROP)/node_modules/.installed: $(INTEROP)/package-lock.json
	cd $(INTEROP) && npm ci --no-audit --no-fund
	touch $@

interop-deps: $(INTEROP)/node_modules/.installed

# Builds the program and starts it (ARGS="--profile test" passes arguments).
run: build
	exec $(BUILD)/desktop/korvane $(ARGS)

# The local instance server of the tests with its demo community on 127.0.0.1:8640, to sign in
# from the program's start screen by hand (ARGS="--port 9000" picks another port).
instance-server: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target korvane_instance_server
	exec $(BUILD)/testing/korvane_instance_server $(ARGS)

# The plain build compiles every library, the program, the window tests and the benchmarks (not
# the unit tests, which the sanitizer build compiles and runs) and runs the window tests, then
# each benchmark once on its smallest case: a benchmark that no longer builds or runs fails here,
# while its figures are judged only from `make bench`.
test-cpp: deps ui interop-deps $(BUILD)/build.ninja
	@grep -qx 'KORVANE_WERROR:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -B $(BUILD) -DKORVANE_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target korvane_plain_checks korvane_bench_checks
	cd $(BUILD) && $(CTEST) -L plain
	cd $(BUILD) && $(CTEST) -L bench

# Every other C++ test, with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps ui interop-deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS) --target korvane_unit_checks
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)

# The backend's threaded tests once more with ThreadSanitizer.
TSAN_TESTS := DebugLog.*:ByteChannel.*:ContextThread.*:Settings.*:Commands.*:VoiceManagerTest.*:VoiceCommands.*:AsyncMutex.*:MicTestCommands.*:VoiceSession.*:KeyframeRelay.*:ScreenCommands.*:ScreenFrameSink.*:SessionTest.*:CommunityTest.*:SavedSignInsTest.*:VoiceRoom.*:VoiceJoin.*
TSAN_CAPTURE_TESTS := Pipeline.*:ParallelFor.*:ConvertToI420.*
test-tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target desktop_frame_tests desktop_voice_tests desktop_instances_tests desktop_tests korvane_capture_tests media_queue_tests
	for t in frame/tests/desktop_frame_tests voice/tests/desktop_voice_tests instances/tests/desktop_instances_tests app/tests/desktop_tests; do \
	  TSAN_OPTIONS=halt_on_error=1 $(TSAN)/desktop/$$t --gtest_filter='$(TSAN_TESTS)' || exit 1; done
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/capture/tests/korvane_capture_tests --gtest_filter='$(TSAN_CAPTURE_TESTS)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/media/tests/media_queue_tests

test-ui:
	@if [ -f ui/package.json ]; then $(MAKE) -C ui test; fi

test: test-cpp test-asan test-tsan test-ui

# The memory benchmark shows Chromium the UI's demo build.
bench: deps ui interop-deps
	$(MAKE) -C ui build-demo
	cmake -S . -B $(BUILD) $(GENERATOR) $(PLAIN) -DKORVANE_BENCH=ON -DKORVANE_UI_BUILD=$(UI_BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench/bench_*; do if [ -x "$$b" ]; then "$$b" --benchmark_counters_tabular=true; fi; done
	@$(MAKE) -C ui bench

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN)
