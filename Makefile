# Front door for the CMake build. Each target first makes sure what it
# needs is there (scripts/ensure-deps.sh TARGET: on Debian, as root, it
# installs the packages), so it works on a fresh Debian machine; `make demo`
# and `make build` need only a C++17 compiler, CMake, Octave with mkoctfile
# and gnuplot, and on another Unix check for those tools themselves.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR     ?= build-tsan
WIN64_DIR    ?= build-win64
ARM64_DIR    ?= build-arm64
# The CPUs this process may use (its affinity mask and CPU quota).
JOBS         ?= $(shell scripts/usable-cpus.sh)
# Two targets started at once that work in $(BUILD_DIR) (make demo beside
# make test, say) take turns at each cmake and ctest call there, which
# holds $(BUILD_DIR).lock (flock, from util-linux; without it they run as
# they are).
IN_TURN       = $(if $(shell sh -c 'command -v flock' 2>/dev/null),flock $(BUILD_DIR).lock)

.PHONY: all build demo sweep sweep-cluster package test build-release test-release build-sanitize \
        test-sanitize build-tsan test-tsan test-cross build-win64 test-win64 build-arm64 \
        test-arm64 build-bench bench bench-sweep bench-classes bench-roofline bench-octave \
        bench-watch bench-contention bench-cluster clean

all: build

deps-%:
	@scripts/ensure-deps.sh $*

# The module (and the tests and benchmarks when their libraries are there).
build: deps-build
	$(IN_TURN) cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	$(IN_TURN) cmake --build $(BUILD_DIR) -j $(JOBS)

# Trains on the breast cancer data in Octave (headless) and writes the plot
# beside the module; the demo's last line says where.
demo: build
	octave-cli --no-gui --no-history --norc \
	  --eval "addpath('$(abspath $(BUILD_DIR))'); run('examples/kelvane_demo.m')"

# The grid of step sizes and momenta of examples/sweep_parallel.m, on worker
# processes; the heat map goes beside the module.
sweep: deps-sweep build
	octave-cli --no-gui --no-history --norc \
	  --eval "addpath('$(abspath $(BUILD_DIR))', 'examples'); sweep_parallel"

# The same grid on the hosts of a Slurm cluster (examples/sweep_cluster.m);
# FOLDER is a folder that every host sees at the same path.
sweep-cluster: build
	@test -n "$(FOLDER)" || { echo "usage: make sweep-cluster FOLDER=/a/shared/folder" >&2; exit 2; }
	octave-cli --no-gui --no-history --norc \
	  --eval "addpath('$(abspath $(BUILD_DIR))', '$(abspath examples)'); sweep_cluster('$(abspath $(FOLDER))')"

# The Octave package $(BUILD_DIR)/kelvane-<version>.tar.gz (package/).
package: deps-package
	$(IN_TURN) cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	$(IN_TURN) cmake --build $(BUILD_DIR) --target kelvane_package

# make test's builds but the TSan one run each GoogleTest program as $(JOBS)
# shards (KELVANE_TEST_SHARDS, tests/CMakeLists.txt), one per CPU, rather
# than a process per case. scripts/time-make-test.sh times each build and
# suite.
TEST_FLAGS = -DKELVANE_BUILD_TESTS=ON -DKELVANE_TEST_SHARDS=$(JOBS)

test: test-release test-sanitize test-tsan test-cross

build-release: deps-test
	$(IN_TURN) cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(TEST_FLAGS)
	$(IN_TURN) cmake --build $(BUILD_DIR) -j $(JOBS)

test-release: build-release
	$(IN_TURN) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer over every case of the
# solver's and the stand-in host's suites: what they catch depends on the
# shape (a read past a vector, block or share's end) and the path, so no
# shape or path is left out; sharded, the whole suite takes under a minute
# of 2 CPUs. Left out are only the tests that cannot run under ASan or check no
# code of this project's (tests/CMakeLists.txt says which, and why).
build-sanitize: deps-test
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON $(TEST_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the solver's tests that run threads (the task
# schedule's own, and the passes and sweeps on it), on the portable path
# with 3 and 7 threads (the module is not built here: Octave would need
# the TSan runtime preloaded; and 40 spinning threads under TSan take long).
# Each case is its own CTest test here (no shards), for -R to pick from.
build-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_TSAN=ON \
	  -DKELVANE_BUILD_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target threads_test stop_check_test element_type_test \
	  step_observer_test flow_test sweep_test thread_budget_test

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) \
	  -R '^(Table/PassInPieces|Flow\.|Claims/FlowStop\.|Table/DelayedPass|Table/ThreadedRunMatchesOracle.*/portable_.*_t[37]_|ThreadedRun\.|Team\.|Runs/StopCheckTest.*/threaded|Table/CompactX.*/portable_(uint8|single|logical)_d(13|65)_|Table/CompactSweep.*/portable_(uint8|single|logical)_d(13|65)_|Table/StepObserverTest.*_t4|Table/SweepMatchesOracle.*/portable_.*_t[37]_)'

# The hosts this machine is not: 64-bit Windows (MinGW-w64; the module's
# export table, and the tests and the module under wine) and 64-bit ARM
# Linux (the solver's tests under qemu-aarch64). See doc/hosts.md.
# Every program is compiled for both, so that the target's compiler sees
# it. qemu leaves out threads_test: 1 minute on 2 cores, and nothing the
# native run does not show (qemu on x86 keeps x86's stronger memory
# order). wine runs every threaded case, so the teams run on Windows
# threads too (about 16 s on 2 cores, with one wine server for the whole
# run).
CROSS_FLAGS = -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCH=OFF -DKELVANE_MATLAB=OFF \
              $(TEST_FLAGS)
CROSS_CTEST = ctest --output-on-failure -j $(JOBS)

test-cross: test-win64 test-arm64

build-win64: deps-test
	cmake -S . -B $(WIN64_DIR) $(CROSS_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-w64-x86_64.cmake
	cmake --build $(WIN64_DIR) -j $(JOBS)

test-win64: build-win64
	cmake/with-wine-server.sh $(WIN64_DIR) $(CROSS_CTEST) --test-dir $(WIN64_DIR)

build-arm64: deps-test
	cmake -S . -B $(ARM64_DIR) $(CROSS_FLAGS) -DKELVANE_STANDIN_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64-linux-gnu.cmake
	cmake --build $(ARM64_DIR) -j $(JOBS)

test-arm64: build-arm64
	$(CROSS_CTEST) -E '^threads_test/' --test-dir $(ARM64_DIR)

# Benchmarks are run only here: they take minutes and their numbers depend
# on the machine's load.
build-bench: deps-bench
	$(IN_TURN) cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCH=ON
	$(IN_TURN) cmake --build $(BUILD_DIR) -j $(JOBS)

bench: build-bench
	$(BUILD_DIR)/bench/solver_bench
	$(BUILD_DIR)/bench/threads_bench

# A sweep of K settings against K separate runs, on one thread and on all.
bench-sweep: build-bench
	$(BUILD_DIR)/bench/sweep_bench

# X in each compact class against double X: one run per class at one
# thread and all (solver_bench's class rows and table), and sweeps of 8 on
# uint8 and single X against the same sweep on double(X).
bench-classes: build-bench
	$(BUILD_DIR)/bench/solver_bench --benchmark_filter='classes/'
	$(BUILD_DIR)/bench/sweep_bench --K 8 --shapes 784x60000,1000x10000 --classes double,uint8,single

# Each step against the machine's read and arithmetic floors, measured in
# the same run, on one thread and on all the CPUs this process may use: X of
# 784 x 60000 pixels in several classes, sweeps of 8, and three other
# shapes of double X; a markdown table at the end. About a minute.
bench-roofline: build-bench
	$(BUILD_DIR)/bench/roofline_bench

# The module against Octave's own code on OpenBLAS.
bench-octave: build-bench
	bench/compare_octave.sh $(BUILD_DIR)

# What 'OutputFcn' and 'Verbose' cost per step, at 30 x 569 and 784 x 60000.
bench-watch: build
	octave-cli --no-gui --no-history --norc --quiet \
	  --eval "addpath('bench'); watch_overhead('$(BUILD_DIR)')"

# The module's threads on a busy machine, beside memory-bound neighbours,
# confined to two CPUs, and shared by several Octave processes at once
# (bench/contention.sh); a few minutes.
bench-contention: build
	bench/contention.sh $(BUILD_DIR)

# What a run of examples/slurm_sweep.m costs beyond its steps, on the
# cluster test's controller and two hosts in network namespaces (as root).
bench-cluster: deps-cluster build
	tests/octave/slurm_cluster_test.sh $(BUILD_DIR) examples bench cluster_overhead

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(WIN64_DIR) $(ARM64_DIR)
