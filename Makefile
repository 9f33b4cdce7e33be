# make        builds the agent
# make test   installs missing packages, then builds and runs the whole suite,
#             plain, under the sanitizers, and each fuzz target briefly
# make demo   installs missing packages, builds, and runs an MPI job under the agents
#             (MPI=mpich: under MPICH's mpirun.mpich; VIEW=1: keeps the job and its page in
#             the browser up until Ctrl-C)
# make demo-cluster  the same job across a cluster of separate hosts that it makes on this
#             machine: the ranks on two compute hosts, the central server and the debugger
#             on hosts of their own (LAUNCHER=slurm: under srun; MPI=mpich; VIEW=1)
# make demo-slurm  make demo-cluster LAUNCHER=slurm
# make fuzz   runs each fuzz target for FUZZ_SECONDS (default 60) under clang's libFuzzer

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_command_line fuzz_collector fuzz_trace_json fuzz_status_batch fuzz_trovik_record fuzz_workload_env
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
# The distribution's Python runs every script, whatever stands first on PATH.
PYTHON3    ?= /usr/bin/python3
ifdef CI
CMAKE_FLAGS += -DAGENT_WERROR=ON
endif

.PHONY: all deps build test test-plain test-asan test-tsan test-fuzz fuzz-build fuzz demo demo-cluster demo-slurm bench install clean

all: build

deps:
	@bash scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) test-plain test-asan test-tsan test-fuzz

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DAGENT_ASAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE no_sanitizer

test-tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DAGENT_TSAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -L threads

# The fuzz targets (fuzz/), built with clang++ in a directory of their own.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DAGENT_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Each target over its seeds and a few thousand new inputs.
test-fuzz: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz

# Each target for FUZZ_SECONDS, one after another, growing its corpus in $(FUZZ_BUILD)/corpus;
# a finding stops the run and is kept in $(FUZZ_BUILD)/artifacts.
fuzz: deps fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "== $$t, $(FUZZ_SECONDS) s"; \
	  if ! $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	      > $(FUZZ_BUILD)/$$t.log 2>&1; then \
	    tail -n 40 $(FUZZ_BUILD)/$$t.log; exit 1; \
	  fi; \
	  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' $(FUZZ_BUILD)/$$t.log; \
	done

# A real MPI job of four ranks under the agents, the real lldb-server and lldb, and the
# stand-in central server on loopback. MPI=mpich runs it under MPICH's mpirun.mpich.
MPI ?= openmpi
VIEW ?=
DEMO_VIEW = $(if $(VIEW),--view)
DEMO_RING = $(if $(filter mpich,$(MPI)),$(BUILD)/tools/mpich/mpi_ring,$(BUILD)/tools/mpi_ring)
demo: deps build
	rm -rf $(BUILD)/demo-root
	cmake --install $(BUILD) --prefix $(BUILD)/demo-root
	$(PYTHON3) tools/demo/run_demo.py --mpi $(MPI) --root $(BUILD)/demo-root --ring $(DEMO_RING) --state $(BUILD)/demo-state $(DEMO_VIEW)

# The same job across a cluster of separate hosts (tools/cluster/cluster) that the demo
# starts on this machine and stops at its end: launched from its login host by mpirun
# (through the cluster's rsh agent) or, with LAUNCHER=slurm, by srun, onto two compute
# hosts; the stand-in on a host of its own, lldb on the debugger's host.
LAUNCHER ?= mpirun
demo-cluster: deps build
	rm -rf $(BUILD)/demo-root
	cmake --install $(BUILD) --prefix $(BUILD)/demo-root
	$(PYTHON3) tools/demo/run_demo.py --cluster --launcher $(LAUNCHER) --mpi $(MPI) --root $(BUILD)/demo-root --ring $(abspath $(DEMO_RING)) --state $(abspath $(BUILD))/demo-state $(DEMO_VIEW)

demo-slurm:
	$(MAKE) demo-cluster LAUNCHER=slurm

# Benchmarks (figures, not tests): per-rank footprint, collector throughput, the
# interception library's cost per MPI call, how fast a 64-rank job comes up and goes
# away on Ctrl-C, how fast release_ranks lets its 64 ranks go, how fast take_stacks reads
# 256 ranks' stacks, and the job view under the posts of jobs of up to 32,768 ranks.
# BENCH_CORES=0,1 runs every benchmark on those cores only (taskset), to measure on a
# machine of more cores what a smaller one gives.
BENCH_CORES ?=
BENCH_ON = $(if $(BENCH_CORES),taskset -c $(BENCH_CORES))
bench: deps build
	rm -rf $(BUILD)/bench-root
	cmake --install $(BUILD) --prefix $(BUILD)/bench-root
	flock /tmp/agent-ports.lock $(BENCH_ON) $(BUILD)/bench/agent_footprint $(BUILD)/bench-root
	flock /tmp/agent-ports.lock $(BENCH_ON) $(BUILD)/bench/launch_startup $(BUILD)/bench-root
	$(BENCH_ON) $(BUILD)/bench/node_master_lookup
	$(BENCH_ON) $(BUILD)/bench/collector_throughput
	$(BENCH_ON) $(BUILD)/bench/trovik_overhead
	flock /tmp/agent-ports.lock $(BENCH_ON) $(PYTHON3) bench/job_teardown.py --root $(BUILD)/bench-root --ranks 64 $(abspath $(BUILD))/tools/mpi_ring 2
	flock /tmp/agent-ports.lock $(BENCH_ON) $(PYTHON3) bench/release_ranks.py --root $(BUILD)/bench-root --ranks 64 $(abspath $(BUILD))/tools/mpi_ring
	flock /tmp/agent-ports.lock $(BENCH_ON) $(PYTHON3) bench/take_stacks.py --root $(BUILD)/bench-root --hang $(BUILD)/tools/mpi_hang --trovik $(BUILD)/trovik/libtrovik.so --ranks 256
	$(BENCH_ON) $(PYTHON3) bench/job_view_scale.py

# make install PREFIX=/opt/dbg lays out a root directory
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
