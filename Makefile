# Front door for the CMake build. `make test` and `make demo` each do their
# own set-up, so they work on a fresh Debian machine.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test test-release test-sanitize bench bench-octave clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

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

# Needs $(BUILD_DIR)/Kelvane.mex and Octave.
bench-octave:
	bench/compare_octave.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
