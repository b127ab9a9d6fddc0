# Entry points: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: run test test-asan test-tsan bench deps build

deps:
	@./scripts/deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build
	@if [ -x build/release/velmo ]; then exec build/release/velmo; \
	else echo "Libraries built under build/release; the server executable is not part of the tree yet."; fi

test-asan: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_ASAN=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Concurrency suites are named *Concurrency* and run once more under TSan.
test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Concurrency'

test: test-asan test-tsan

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
