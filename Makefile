# Entry points: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
# The media worker library: built once per key into a cache outside the clone, not sanitized;
# every build of our code imports it from there.
MEDIASOUP = JOBS=$(JOBS) ./scripts/mediasoup.sh

.PHONY: run test build-asan test-asan test-tsan bench fuzz soak deps build client settings-doc

deps:
	@./scripts/deps.sh

# The web client (client/): its pinned npm packages, installed by `npm ci` when the lock
# changes, and its build into build/client, which every build below embeds. Plain CMake
# builds without it embed src/core/assets/placeholder.
CLIENT_OUT = $(CURDIR)/build/client
CLIENT_CMAKE = -DVELMO_CLIENT_DIR="$(CLIENT_OUT)"

client/node_modules/.installed: client/package.json client/package-lock.json
	cd client && npm ci --no-audit --no-fund --loglevel=error
	touch $@

# The Node packages of the rooms end-to-end tests (tests/e2e), the same way.
tests/e2e/node_modules/.installed: tests/e2e/package.json tests/e2e/package-lock.json
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	touch $@

client: deps client/node_modules/.installed
	node client/tools/build.mjs "$(CLIENT_OUT)"

build: deps client
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMO_TESTS=OFF -DVELMO_MEDIASOUP_DIR="$$ms" $(CLIENT_CMAKE)
	cmake --build build/release -j $(JOBS)

# The server behind-proxy mode on 127.0.0.1:8080, data in build/run-data (see scripts/run.sh).
run: build
	@./scripts/run.sh

# The browser tests (VELMO_WEB_TESTS) run in this build only: once per `make test`.
build-asan: deps client
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_ASAN=ON \
	  -DVELMO_MEDIASOUP_DIR="$$ms" $(CLIENT_CMAKE) -DVELMO_WEB_TESTS=ON
	cmake --build build/asan -j $(JOBS)

test-asan: build-asan tests/e2e/node_modules/.installed
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The tests labelled "tsan" in CMake (velmo_tsan_tests: concurrency, poller, process,
# WebSocket and worker-control suites) once more under TSan.
test-tsan: deps client
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_TSAN=ON \
	  -DVELMO_MEDIASOUP_DIR="$$ms" $(CLIENT_CMAKE)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

test: test-asan test-tsan

# Longer kill -9 crash rounds of the store than the tests run (SOAK_ROUNDS each).
SOAK_ROUNDS ?= 200
soak: build-asan
	ZV_CRASH_ROUNDS=$(SOAK_ROUNDS) build/asan/zolva/zolva_tests --gtest_filter='*Crash*' 

bench: client tests/e2e/node_modules/.installed
	@./scripts/deps.sh bench
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF \
	  -DVELMO_BENCH=ON -DVELMO_MEDIASOUP_DIR="$$ms" $(CLIENT_CMAKE)
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== rooms: join latency"; tests/e2e/run.sh $(CURDIR)/bench/rooms_join_bench.mjs $(CURDIR)/build/bench/velmo 20
	@echo "== rooms: members acting at once, server on 2 processors"; tests/e2e/run.sh $(CURDIR)/bench/rooms_burst_bench.mjs $(CURDIR)/build/bench/velmo
	@echo "== rooms: 10 members sending"; tests/e2e/run.sh $(CURDIR)/bench/rooms_load_bench.mjs $(CURDIR)/build/bench/velmo 10
	@echo "== rooms with media: members joining at once, server on 2 processors"; tests/e2e/run.sh $(CURDIR)/bench/rooms_media_bench.mjs $(CURDIR)/build/bench/velmo
	@echo "== rooms: server memory under join/leave churn"; tests/e2e/run.sh $(CURDIR)/bench/rooms_churn_bench.mjs $(CURDIR)/build/bench/velmo
	@echo "== web client bundle sizes"; node client/tools/sizes.mjs "$(CLIENT_OUT)"
	@echo "== web client: sign-in to first remote video frame"; tests/e2e/run.sh $(CURDIR)/client/tests/join-bench.mjs $(CURDIR)/build/bench/velmo 5
	@echo "== web client: a meeting of six in Chromium, its bandwidth"; tests/e2e/run.sh $(CURDIR)/client/tests/meeting-bench.mjs $(CURDIR)/build/bench/velmo 6

# libFuzzer targets (clang 16), each run FUZZ_SECONDS on a scratch corpus seeded from its
# regressions; a crasher stops the run and belongs in tests/fuzz/regressions/.
FUZZ_SECONDS ?= 60
# Only these: the rest of the tree (velmo) would link the fuzzer-instrumented library without
# the sanitizer runtime.
FUZZ_TARGETS = kelu_json_fuzz kelu_binn_fuzz kelu_query_fuzz
# clang 16's own symbolizer (llvm-16): a crash's stack then names functions and lines.
FUZZ_SYMBOLIZER ?= /usr/lib/llvm-16/bin/llvm-symbolizer
fuzz:
	@./scripts/deps.sh bench
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for f in build/fuzz/extra/kelu/kelu_*_fuzz; do \
	  t=$$(basename $$f _fuzz); t=$${t#kelu_}; c=build/fuzz/corpus/$$t; mkdir -p $$c; \
	  echo "== $$f"; ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) $$f -max_total_time=$(FUZZ_SECONDS) $$c extra/kelu/tests/fuzz/regressions/$$t || exit 1; \
	done

# docs/settings.md, the operators' settings reference, printed again from the key tables.
settings-doc: build-asan
	VELMO_WRITE_SETTINGS_DOC=1 build/asan/src/tests/pd_tests --gtest_filter=Settings.ReferenceMatchesTheKeyTables
