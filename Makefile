# Quick start: `make test` installs what is missing, builds and runs every test;
# `make run ARGS='--version'` builds and runs kest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all sysdeps deps configure build test run sanitize bench clean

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

clean:
	rm -rf $(BUILD) build-sanitize
