# Front door for the CMake build. `make demo` and `make test` each do their
# own set-up (scripts/ensure-deps.sh), so they work on a fresh Debian machine.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
WIN64_DIR    ?= build-win64
ARM64_DIR    ?= build-arm64
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test test-release test-sanitize test-cross test-win64 \
        test-arm64 bench bench-octave clean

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

test: test-release test-sanitize test-cross

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# The hosts this machine is not: 64-bit Windows (MinGW-w64; the module's
# export table, and the tests and the module under wine) and 64-bit ARM
# Linux (the solver's tests under qemu-aarch64). See README.md.
CROSS_FLAGS = -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCH=OFF -DKELVANE_MATLAB=OFF

test-cross: test-win64 test-arm64

test-win64: deps
	cmake -S . -B $(WIN64_DIR) $(CROSS_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-w64-x86_64.cmake
	cmake --build $(WIN64_DIR) -j $(JOBS)
	ctest --test-dir $(WIN64_DIR) --output-on-failure -j $(JOBS)

test-arm64: deps
	cmake -S . -B $(ARM64_DIR) $(CROSS_FLAGS) -DKELVANE_STANDIN_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64-linux-gnu.cmake
	cmake --build $(ARM64_DIR) -j $(JOBS)
	ctest --test-dir $(ARM64_DIR) --output-on-failure -j $(JOBS)

# Benchmarks are built by `make build` but run only here: they take minutes
# and their numbers depend on the machine's load.
bench: build
	$(BUILD_DIR)/bench/solver_bench

# Needs $(BUILD_DIR)/Kelvane.mex and Octave.
bench-octave:
	bench/compare_octave.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(WIN64_DIR) $(ARM64_DIR)
