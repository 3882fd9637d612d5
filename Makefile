# Front door for the CMake build. `make demo` and `make test` each do their
# own set-up (scripts/ensure-deps.sh), so they work on a fresh Debian machine.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR     ?= build-tsan
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo sweep package test test-release test-sanitize test-tsan bench bench-octave clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Trains on the breast cancer data in Octave (headless) and writes the plot
# beside the module; the demo's last line says where.
demo: build
	octave-cli --no-gui --no-history --norc \
	  --eval "addpath('$(abspath $(BUILD_DIR))'); run('examples/demo.m')"

# The grid of step sizes and momenta of examples/sweep_parallel.m, on worker
# processes; the heat map goes beside the module.
sweep: build
	octave-cli --no-gui --no-history --norc \
	  --eval "warning('off', 'Octave:shadowed-function'); addpath('$(abspath $(BUILD_DIR))', 'examples'); sweep_parallel"

# The Octave package $(BUILD_DIR)/kelvane-<version>.tar.gz (package/).
package: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) --target kelvane_package

test: test-release test-sanitize test-tsan

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the solver's tests that run threads, on the portable
# path with 3 and 7 threads (the module is not built here: Octave would need
# the TSan runtime preloaded; and 40 spinning threads under TSan take long).
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target threads_test stop_check_test
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) \
	  -R '^(Table/ThreadedRunMatchesOracle.*/portable_.*_t[37]_|ThreadedRun\.|Runs/StopCheckTest.*/threaded)'

# Benchmarks are built by `make build` but run only here: they take minutes
# and their numbers depend on the machine's load.
bench: build
	$(BUILD_DIR)/bench/solver_bench

# Needs $(BUILD_DIR)/Kelvane.mex and Octave.
bench-octave:
	bench/compare_octave.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
