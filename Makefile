# make run   — install what is missing, build the daemon and the speech engines, start it on the
#              simulated chain with its data in run/data (run/ is ignored by git; the graveyard sits
#              beside the data, the engines in run/sidecars where the daemon looks for them)
# make test  — install what is missing (with the test folders' npm packages and clang), build,
#              run every test with CTest
# make bench — install what is missing, build, run the benchmarks
# make benchmarks — install what is missing, build the benchmarks without running them (CI does)
# make fuzz  — install clang, build the libFuzzer targets in build-fuzz/, run each for FUZZ_SECONDS
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/run/data
# The daemon looks for its engines beside the data directory: {app}/sidecars/{lane}/{name}/{name}.
RUN_SIDECARS := $(dir $(RUN_DATA))sidecars
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_AT_ONCE ?= 2

SHELL := /bin/bash
# Sub-makes (CMake's own Makefiles) print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build run test benchmarks bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOZEZ_JOBS=$(JOBS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Each engine goes with its declaration (<name>.engine.json): it downloads no model and holds no
# GPU memory, which the daemon's engine search writes into daemon.json. What is in the way (a
# folder, a link, a damaged file, a program of someone else's) is moved aside and named; a
# declaration the owner edited, or linked, that the daemon reads is kept: the daemon's own reader
# (dozez-check-declaration) decides.
run: configure
	@set -o pipefail; cmake --build $(BUILD_DIR) -j $(JOBS) \
	  --target dozez dozez-check-declaration vesks-tts-sidecar vesks-asr-sidecar | { grep -v 'Built target ' || true; }
	@mkdir -p $(RUN_DATA)
	@for lane in tts asr; do \
	  scripts/install-engine --check $(BUILD_DIR)/dozez/dozez-check-declaration \
	    $(BUILD_DIR)/voice-engine/vesks-$$lane-sidecar $(RUN_SIDECARS)/$$lane/vesks-$$lane-sidecar || exit 1; \
	done
	@VESKS_CHAIN=sim VESKS_DATA_DIR=$(RUN_DATA) $(BUILD_DIR)/dozez/dozez

# Only the tests use Node.js and the npm packages: the daemon starts without the npm registry.
test: build
	@scripts/install-deps --tests
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

benchmarks: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

bench: benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DDOZEZ_FUZZ=ON -DDOZEZ_BUILD_TESTS=OFF -DDOZEZ_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_AT_ONCE)

clean:
	rm -rf $(BUILD_DIR)
