# Front door: `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
.DEFAULT_GOAL := build

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
CTEST     := ctest --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: deps ui build build-asan run test test-cpp test-asan test-ui bench clean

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

build: deps ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps ui $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Builds the program and starts it once it exists.
run: build
	@if [ -x $(BUILD)/desktop/korvane ]; then exec $(BUILD)/desktop/korvane $(ARGS); \
	else echo "built; the desktop program is not part of this tree yet"; fi

test-cpp: build
	cd $(BUILD) && $(CTEST)

# The same tests once more with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)

test-ui:
	@if [ -f ui/package.json ]; then $(MAKE) -C ui test; fi

test: test-cpp test-asan test-ui

bench: deps ui
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BENCH=ON -DKORVANE_UI_BUILD=$(UI_BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_counters_tabular=true; done

clean:
	rm -rf $(BUILD) $(ASAN)
