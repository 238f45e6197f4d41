# The whole set-up on a fresh Debian 12 machine: `make run` or `make test`.
# Both install what is missing first (scripts/install-deps.sh). `make run` builds and
# starts the application as released (optimised, no test seams) in RELEASE_BUILD, the
# folder scripts/check-release.sh checks; `make test` builds the test build in BUILD.
BUILD ?= build
RELEASE_BUILD ?= build-release
BENCH_BUILD ?= build-bench
BENCH_RUNS ?= 1
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on timers, sockets and pages (on two cores the
# whole run kept them about a quarter busy): two more tests than cores keep them at work,
# and at least eight: on two cores the window tests ran four at once (eight slots) in half
# the time of two at once, each only a little slower.
TEST_JOBS ?= $(shell j=$$(( $(JOBS) + 2 )); echo $$(( j > 8 ? j : 8 )))
# Instrumented tests use several times the CPU of the plain ones: at eight at once on two
# cores a driver run of fifteen large calls ran past its time limit, so they keep two more
# than cores.
SANITIZE_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=
# UNITY=ON compiles each target's sources in batches (QUORVI_UNITY): the test build takes
# about 40% less compile CPU, the release build half, the sanitizer build a fifth less. A
# one-file edit then recompiles its whole batch (the heaviest back-end file alone 20 s,
# its batch 63 s; a light one 3 s against 46 s), so everyday builds keep it off and CI
# (.ci/run), whose builds are all fresh, turns it on.
UNITY ?= OFF
# `make install` copies the release build under PREFIX (staged below DESTDIR when set).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build release run install package check-package test build-sanitize test-sanitize fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUORVI_WERROR=ON -DQUORVI_TEST_HOOKS=ON -DQUORVI_UNITY=$(UNITY) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVI_TEST_HOOKS=OFF -DQUORVI_BUILD_TESTS=OFF \
		-DQUORVI_WERROR=ON -DQUORVI_UNITY=$(UNITY) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) --target quorvi quorvi_desktop_files -j $(JOBS)

run: release
	$(RELEASE_BUILD)/quorvi

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

# The Debian package of the release build (installing under /usr), in RELEASE_BUILD;
# check-package installs it into a scratch folder and checks what it holds.
package: release
	cd $(RELEASE_BUILD) && cpack -G DEB

check-package: package
	scripts/check-package.sh $(RELEASE_BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Every test that needs no window (the areas below; the shell's are all window tests)
# and every fuzz target over its corpus, built with ASan and UBSan; a leak fails the
# test whose process leaked. Unoptimised: the checks find the same faults, and at -O1 the
# instrumented code took 1.7 times as long to compile, for tests that mostly wait.
SANITIZE_AREAS ?= app;backup;base;controller;converter;core;desktop;diagnostics;fuzz;model;net;open;plugin;profiles;runconf;storage;throughput;tray;ui_assets;usage
build-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQUORVI_SANITIZE=ON -DQUORVI_WERROR=OFF -DQUORVI_TEST_HOOKS=ON \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1 -DNDEBUG" \
		-DQUORVI_TEST_ONLY_AREAS="$(SANITIZE_AREAS)" -DQUORVI_TESTS_WITHOUT_APP=ON -DQUORVI_UNITY=$(UNITY) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) --target quorvi_tests -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(SANITIZE_TEST_JOBS) -LE window

# Each fuzz target for FUZZ_SECONDS under AFL++ (its GCC plugin, or its classic GCC mode
# where the plugin does not load in the installed gcc), from its seed corpus; on a shared
# machine FUZZ_PARALLEL=N (in the environment) caps how many fuzz at once.
fuzz:
	QUORVI_EXTRA_PACKAGES=afl++ scripts/install-deps.sh
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVI_BUILD_BENCH=ON -DQUORVI_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-bench.sh $(BENCH_BUILD) $(BENCH_RUNS)

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(BENCH_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
