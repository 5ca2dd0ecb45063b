# Quick start: `make test` installs what is missing, builds and runs every test;
# `make run ARGS='--version'` builds and runs kest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: libFuzzer under clang 16 in a build dir of its own, each target for
# FUZZ_SECONDS (FUZZ_TARGETS narrows the set, e.g. FUZZ_TARGETS='json markdown').
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all sysdeps deps configure build test run sanitize fuzz bench clean

all: build

sysdeps:
	@scripts/install-deps

deps: sysdeps
	@if [ ! -d tests/mcp-sdk/node_modules ]; then \
	  cd tests/mcp-sdk && npm ci --no-audit --no-fund --loglevel=error; fi
	@if [ ! -d tests/modernize/node_modules ]; then \
	  cd tests/modernize && npm ci --no-audit --no-fund --loglevel=error; fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: sysdeps
	@$(MAKE) --no-print-directory build 1>&2
	@$(BUILD)/kest $(ARGS)

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DKEST_SANITIZE=ON

fuzz:
	@scripts/install-fuzz-deps
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
	    -DKEST_FUZZ=ON -DKEST_TESTS=OFF $(CMAKE_FLAGS); fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kest_fuzzers
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) build-sanitize $(FUZZ_BUILD)
