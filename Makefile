# Front door for the CMake build. `make demo` and `make test` each do their
# own set-up (scripts/ensure-deps.sh), so they work on a fresh Debian machine.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test test-release test-sanitize bench bench-sweep bench-octave clean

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

test: test-release test-sanitize

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Benchmarks are built by `make build` but run only here: they take minutes
# and their numbers depend on the machine's load.
bench: build
	$(BUILD_DIR)/bench/solver_bench

# A sweep of K settings against K separate runs, on one thread and on all.
bench-sweep: build
	$(BUILD_DIR)/bench/sweep_bench

# Needs $(BUILD_DIR)/Kelvane.mex and Octave.
bench-octave:
	bench/compare_octave.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
