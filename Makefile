# Quick start: `make test` installs what is missing, builds and runs every test;
# `make run ARGS='--version'` builds and runs kest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run sanitize bench clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/kest $(ARGS)

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DKEST_SANITIZE=ON

clean:
	rm -rf $(BUILD) build-sanitize
