# make run   — install what is missing, build, start the daemon on the simulated chain
# make test  — install what is missing, build, run every test with CTest
# make bench — install what is missing, build, run the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/run-data

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p $(RUN_DATA)
	VESKS_CHAIN=sim VESKS_DATA_DIR=$(RUN_DATA) $(BUILD_DIR)/dozez/dozez

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
