# The two entry points: `make test` and `make demo`. Both install what is missing first.
# `make lint` checks formatting, include layering and clang-tidy; `make bench` runs the benchmarks.
JOBS ?= $(shell nproc)

.PHONY: deps release asan test lint demo bench fuzz clean

deps:
	@scripts/install-deps

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test: release asan
	ctest --preset release -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# clang-tidy reads the compile commands of the release build; configuring it is enough.
lint: deps
	@cmake --preset release >/dev/null
	@scripts/lint

demo: release
	@scripts/demo build/release

bench: release
	@bench/run build/release

# Builds the libFuzzer targets with clang++ and runs each for FUZZ_SECONDS (60); not part of `test`.
FUZZ_SECONDS ?= 60
fuzz: deps
	@fuzz/install-deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@fuzz/run build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
