# Top-level entry points. `make test` does the whole set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PRESET := $(if $(filter true,$(CI)),ci,dev)
BUILD := build/$(PRESET)
ARGS ?=
PREFIX ?= /usr/local
RELEASE := build/release

.PHONY: all deps configure build test test-asan fuzzers fuzz fuzz-long lint format-check bench bench-compare bench-child-memory bench-idle relay-code-order soak run release install uninstall clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	set -o pipefail; ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure | tee $(BUILD)/ctest.out
ifeq ($(CI),true)
	$(MAKE) test-asan
	$(MAKE) fuzz
endif
	@bash scripts/test-summary.sh $(BUILD)/ctest.out $(if $(filter true,$(CI)),build/asan/ctest.out)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	set -o pipefail; ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure | tee build/asan/ctest.out

fuzzers: deps
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzzers

fuzz: fuzzers
	bash scripts/run-fuzzers.sh build/fuzz $${FUZZ_SECONDS:-20}

# Each fuzz target in turn (FUZZ_JOBS at a time, default 1) for FUZZ_MINUTES (10), growing its
# corpus in build/fuzz-corpus/<name>/, which is kept between runs.
fuzz-long: fuzzers
	FUZZ_JOBS=$${FUZZ_JOBS:-1} FUZZ_CORPUS_DIR=$(CURDIR)/build/fuzz-corpus bash scripts/run-fuzzers.sh build/fuzz $$(( $${FUZZ_MINUTES:-10} * 60 ))

# The naming rules over every translation unit and the formatting of every C++ and JavaScript file
# (`make test` checks only what changed).
lint: deps format-check
	bash scripts/check-naming.sh --all

format-check: deps
	bash scripts/check-format.sh --all
	bash scripts/check-js-format.sh --all

bench: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-benchmarks.sh build/bench

# Our emulator and terminal core beside libvterm and @xterm/headless on generated corpora, then
# the same corpora through a live relay child and the loopback relay.
bench-compare: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target compare_feed compare_vterm_feed quillmox loopback_relay
	python3 bench/compare/run_compare.py build/bench $(ARGS)

# The memory of an idle relay child of the release program after the ls corpus went through a
# live session: threads, smaps_rollup and a table per mapping, with the child pinned to one
# processor and then unpinned (its runtime does not grow with the processors).
bench-child-memory: deps
	@[ -f $(RELEASE)/build.ninja ] || cmake --preset release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target quillmox loopback_relay
	python3 bench/compare/run_compare.py $(RELEASE) --memory $(ARGS)
	python3 bench/compare/run_compare.py $(RELEASE) --memory --unpinned $(ARGS)

# What an idle relay child of the release program costs with the app connected, then with its
# agent redrawing a status line ten times a second: CPU and wake-ups a second, beside mosh-server
# when it is installed (Debian's mosh, used by nothing else).
bench-idle: deps
	@[ -f $(RELEASE)/build.ninja ] || cmake --preset release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target quillmox loopback_relay
	python3 bench/compare/run_compare.py $(RELEASE) --activity $(ARGS)

# entry/program/relay_child_code.txt again from a live session of the release program under
# callgrind (valgrind, not needed by any other target) and, where perf is installed, its page
# faults; the release link that follows reads it.
relay-code-order: deps
	@[ -f $(RELEASE)/build.ninja ] || cmake --preset release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target quillmox quillmox_unordered loopback_relay
	python3 bench/compare/relay_code_order.py $(RELEASE) $(ARGS)
	cmake --build $(RELEASE) -j $(JOBS) --target quillmox

# A mirrored shell session for SOAK_SECONDS (300) through relay drops on a busy machine; not part
# of `make test` (scripts/soak.sh says what it checks).
soak: build
	bash scripts/soak.sh $(BUILD)

run: release
	exec $(RELEASE)/entry/quillmox $(ARGS)

# The optimised program alone, in a tree of its own (`make run` builds no tests). Configured once:
# the build configures again by itself when a CMake file changes.
release: deps
	@[ -f $(RELEASE)/build.ninja ] || cmake --preset release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target quillmox

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake -D QUILLMOX_BUILD_DIR=$(RELEASE) -D "QUILLMOX_PREFIX=$(PREFIX)" \
	  -P desktop/install/uninstall.cmake

clean:
	rm -rf build
