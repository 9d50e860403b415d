# Entry points for people and CI. Each target installs what it needs first.
JOBS ?= $(shell nproc)
# One build folder per configuration, so that no target reconfigures (and rebuilds) another's:
# make build and make install use build/ (warnings as errors only with WERROR=ON), make test its
# warnings-as-errors build in build-werror/, make bench its release build in build-bench/.
BUILD ?= build
TEST_BUILD ?= build-werror
BENCH_BUILD ?= build-bench
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
# Warnings as errors: make test turns them on (in its own folders); give WERROR=ON to any other target.
WERROR ?= OFF

# Where `make install` puts things; empty: the prefix the build was configured with (/usr/local).
PREFIX ?=
DEB_OUT ?= build-deb

.PHONY: all deps configure build test test-build test-normal test-demo test-install test-docs test-tidy test-asan test-tsan \
        fuzz demo bench stress install docs deb clean format format-check tidy

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORL_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: the format check, a normal build, clang-tidy over its sources, the API reference
# without a warning, the installed library and tool used from a temporary prefix, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer (only
# their program is built there), and a short fuzzing run, every build with warnings as errors.
test: WERROR = ON
test: format-check test-normal test-demo test-tidy test-docs test-install test-asan test-tsan fuzz

format-check:
	scripts/check-format

format:
	scripts/check-format --fix

# The normal build of the suite, with warnings as errors, in its own folder.
test-build: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

# clang-tidy 14 with .clang-tidy over src/ and tools/ as a build compiles them (its
# compile_commands.json); any diagnostic fails. make tidy checks build/, make test its own build.
tidy: build
	scripts/check-tidy $(BUILD) $(JOBS)

test-tidy: test-build
	scripts/check-tidy $(TEST_BUILD) $(JOBS)

test-normal: test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

# The demonstration (make demo's story) on the test build: any step that fails fails the suite.
test-demo: test-build
	scripts/demo $(TEST_BUILD) > /dev/null

# The API reference of the test build: Doxygen fails on any warning (an undocumented public name).
test-docs: test-build
	cmake --build $(TEST_BUILD) --target docs

# Installs the test build into a temporary prefix, runs the installed orlctl and builds and runs
# examples/ against the prefix through find_package and through pkg-config.
test-install: test-build
	scripts/test-install $(TEST_BUILD)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORL_SANITIZE=address,undefined -DORL_BUILD_BENCH=OFF -DORL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORL_SANITIZE=thread -DORL_BUILD_BENCH=OFF -DORL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target orl_tests_threads
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L threads

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORL_BUILD_FUZZ=ON -DORL_BUILD_TESTS=OFF -DORL_BUILD_BENCH=OFF -DORL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Only what the demonstration runs: orlctl and the library.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target orlctl
	scripts/demo $(BUILD)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DORL_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_BUILD)

# Every containment race scenario for up to STRESS_ROUNDS rounds or STRESS_SECONDS seconds each.
STRESS_ROUNDS ?= 100000
STRESS_SECONDS ?= 60
# Then a kill at every system call of a creation and of an upgrade, and 40 rounds of 2, 4 and 8
# processes creating and upgrading one container at once (and 100 pairs of unlinks).
stress: build
	$(BUILD)/tests/stress_containment $(STRESS_ROUNDS) $(STRESS_SECONDS)
	ORL_KILL_SWEEP_STEP=1 $(BUILD)/tests/orl_tests_threads --gtest_filter='KilledWriter.*'
	ORL_CONCURRENCY_ROUNDS=40 $(BUILD)/tests/orl_tests_threads --gtest_filter='ConcurrentWriters.*'

# Installs what `make build` built: no new configuration, so nothing is compiled again (a build
# directory that does not exist yet is configured and built first). PREFIX=DIR installs elsewhere
# than the configured prefix; DESTDIR is honoured.
install:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then $(MAKE) build; fi
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# The API reference of the public headers, with Doxygen: $(BUILD)/docs/html/index.html. Configures
# build/ only when it has not been configured (so make build's settings stay as they are).
docs: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then $(MAKE) configure; fi
	cmake --build $(BUILD) --target docs

# The Debian packages liborlcontainers0, liborlcontainers-dev and orlctl, then lintian over them.
# dpkg-buildpackage writes next to the source tree; the results are moved to $(DEB_OUT).
deb:
	@scripts/install-deps deb
	scripts/build-deb $(DEB_OUT)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_OUT)
