# Quick start: `make run` starts the server, `make test` runs every test,
# `make bench` runs every benchmark briefly and prints one table.
# Both install what a fresh Debian machine lacks (tools/setup-deps.sh) and
# build llama.cpp once into a cache outside the tree (tools/setup-llama.sh).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test run bench clean format

all: build

deps:
	@tools/setup-deps.sh

build: deps
	@prefix=$$(tools/setup-llama.sh) && \
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DLLAMA_CPP_DIR="$$prefix" $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The benchmarks' references and load tools (simdjson, libdeflate, wrk,
# nginx) are installed here, never by `make build` or `make test`.
bench:
	@tools/setup-deps.sh bench
	@$(MAKE) --no-print-directory build
	@bench/run.sh $(BUILD_DIR)

run: build
	@tools/run.sh $(BUILD_DIR)

format:
	@find src tests tools bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
