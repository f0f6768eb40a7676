# Front door: `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
.DEFAULT_GOAL := build

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
TSAN      ?= build-tsan
GENERATOR := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
CTEST     := ctest --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: deps ui build build-asan run test test-cpp test-asan test-tsan test-ui bench clean

deps:
	@tools/install-deps

# The web UI's static build, which the desktop program embeds.
UI_BUILD  := $(CURDIR)/ui/build

ui: deps
	$(MAKE) -C ui build

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_UI_BUILD=$(UI_BUILD)

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_BENCH=OFF -DKORVANE_UI_BUILD=$(UI_BUILD)

$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE_THREAD=ON -DKORVANE_BENCH=OFF -DKORVANE_UI_BUILD=$(UI_BUILD)

build: deps ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps ui $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Builds the program and starts it (ARGS="--profile test" passes arguments).
run: build
	exec $(BUILD)/desktop/korvane $(ARGS)

test-cpp: build
	cd $(BUILD) && $(CTEST)

# The same tests once more with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)

# The backend's threaded tests once more with ThreadSanitizer.
TSAN_TESTS := DebugLog.*:ByteChannel.*:ContextThread.*:Settings.*:Commands.*:SessionTest.*:CommunityTest.*:SavedSignInsTest.*
test-tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target desktop_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/desktop/tests/desktop_tests --gtest_filter='$(TSAN_TESTS)'

test-ui:
	@if [ -f ui/package.json ]; then $(MAKE) -C ui test; fi

test: test-cpp test-asan test-tsan test-ui

bench: deps ui
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BENCH=ON -DKORVANE_UI_BUILD=$(UI_BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_counters_tabular=true; done

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN)
