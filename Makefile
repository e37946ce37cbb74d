# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build, run every test
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-sanitize demo fuzz deps build clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/merridex-updater

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -DMERRIDEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMERRIDEX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

demo:
	scripts/demo

fuzz:
	scripts/install-deps --fuzz
	scripts/run-fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) build-fuzz
