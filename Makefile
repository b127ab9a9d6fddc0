# Entry points: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
# The media worker library: built once per key into a cache outside the clone, not sanitized;
# every build of our code imports it from there.
MEDIASOUP = JOBS=$(JOBS) ./scripts/mediasoup.sh

.PHONY: run test build-asan test-asan test-tsan bench fuzz soak deps build

deps:
	@./scripts/deps.sh

build: deps
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMO_TESTS=OFF -DVELMO_MEDIASOUP_DIR="$$ms"
	cmake --build build/release -j $(JOBS)

# The server behind-proxy mode on 127.0.0.1:8080, data in build/run-data (see scripts/run.sh).
run: build
	@./scripts/run.sh

build-asan: deps
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_ASAN=ON \
	  -DVELMO_MEDIASOUP_DIR="$$ms"
	cmake --build build/asan -j $(JOBS)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Concurrency suites (named *Concurrency*), the poller, process and WebSocket suites
# and the worker-control suites once more under TSan.
test-tsan: deps
	ms=$$($(MEDIASOUP)) && cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_TSAN=ON \
	  -DVELMO_MEDIASOUP_DIR="$$ms"
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Concurrency|RvProc|RvPoller|RvWs|Wrc'

test: test-asan test-tsan

# Longer kill -9 crash rounds of the store than the tests run (SOAK_ROUNDS each).
SOAK_ROUNDS ?= 200
soak: build-asan
	ZV_CRASH_ROUNDS=$(SOAK_ROUNDS) build/asan/zolva/zolva_tests --gtest_filter='*Crash*' 

bench:
	@./scripts/deps.sh bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# libFuzzer targets (clang 16), each run FUZZ_SECONDS on a scratch corpus seeded from its
# regressions; a crasher stops the run and belongs in tests/fuzz/regressions/.
FUZZ_SECONDS ?= 60
fuzz:
	@./scripts/deps.sh bench
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/extra/kelu/kelu_*_fuzz; do \
	  t=$$(basename $$f _fuzz); t=$${t#kelu_}; c=build/fuzz/corpus/$$t; mkdir -p $$c; \
	  echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) $$c extra/kelu/tests/fuzz/regressions/$$t || exit 1; \
	done
