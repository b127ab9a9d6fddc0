// zvhmap against std::unordered_map: put and get of 1M 64-bit keys and 1M string keys.
// String keys are not copied by either side (std uses string_view), so both measure hashing,
// probing and growth only. Keys come from a fixed pseudo-random sequence; lookups run in a
// shuffled order so that neither side profits from allocating its entries in insertion order.
#include <string>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "zvhmap.h"

namespace {

// Number of keys in each map and of operations in each iteration. lookup_order() stores indices as
// uint32_t, so N must fit in 32 bits, and the "1M" in the benchmark names has to follow it.
constexpr size_t N = 1000000;

// The state moves by an odd constant and the mixing steps can each be undone, so outputs do not
// repeat within 2^64 calls. The N keys are therefore distinct, and a fill really ends with N
// entries.
uint64_t splitmix(uint64_t &s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Built on the first call and kept until exit. The benchmarks fetch the reference before their
// loop, which keeps key generation out of the measured time.
const std::vector<uint64_t> &u64_keys() {
  static std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(N);
    uint64_t s = 42;
    for (auto &x : k) x = splitmix(s);
    return k;
  }();
  return keys;
}

// The maps store pointers into these strings, not copies, so the vector must stay unchanged while
// a map built from it is alive.
const std::vector<std::string> &str_keys() {
  static std::vector<std::string> keys = [] {
    std::vector<std::string> k(N);
    uint64_t s = 7;
    for (auto &x : k) x = "session:" + std::to_string(splitmix(s));
    return k;
  }();
  return keys;
}

// A fixed permutation of 0 .. N-1.
const std::vector<uint32_t> &lookup_order() {
  static std::vector<uint32_t> order = [] {
    std::vector<uint32_t> o(N);
    for (uint32_t i = 0; i < N; i++) o[i] = i;
    uint64_t s = 99;
    // Fisher-Yates shuffle: position i swaps with a random position in 0 .. i, so the last step, i
    // = 1, picks 0 or 1. Swapping only moves values, which is why every index still occurs exactly
    // once.
    for (size_t i = N - 1; i > 0; i--) std::swap(o[i], o[splitmix(s) % (i + 1)]);
    return o;
  }();
  return order;
}

// Carries the integer itself in the pointer's bits. The result must never be dereferenced, and the
// full 64 bits survive only where uintptr_t is that wide.
void *as_key(uint64_t k) { return (void *)(uintptr_t)k; }

// Creation and destruction sit inside the timed loop, so the figure covers growth from an empty
// map and the release of its memory. A nonzero return from zvhmap_put marks the benchmark as
// failed.
void put_u64_ours(benchmark::State &state) {
  const auto &keys = u64_keys();
  for (auto _ : state) {
    zvhmap *hm = zvhmap_create_u64(nullptr);
    for (uint64_t k : keys) {
      if (zvhmap_put(hm, as_key(k), as_key(k))) state.SkipWithError("put failed");
    }
    benchmark::DoNotOptimize(zvhmap_count(hm));
    zvhmap_destroy(hm);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void put_u64_std(benchmark::State &state) {
  const auto &keys = u64_keys();
  for (auto _ : state) {
    // Declared inside the loop so that its destructor is timed too, matching the zvhmap_destroy on
    // the other side.
    std::unordered_map<uint64_t, void *> m;
    for (uint64_t k : keys) m[k] = as_key(k);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void get_u64_ours(benchmark::State &state) {
  const auto &keys = u64_keys();
  zvhmap *hm = zvhmap_create_u64(nullptr);
  for (uint64_t k : keys) {
    if (zvhmap_put(hm, as_key(k), as_key(k))) state.SkipWithError("put failed");
  }
  for (auto _ : state) {
    // The values are summed and handed to DoNotOptimize, otherwise the compiler could drop lookups
    // whose results nobody uses.
    uintptr_t sum = 0;
    for (uint32_t i : lookup_order()) sum += (uintptr_t)zvhmap_get(hm, as_key(keys[i]));
    benchmark::DoNotOptimize(sum);
  }
  zvhmap_destroy(hm);
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void get_u64_std(benchmark::State &state) {
  const auto &keys = u64_keys();
  std::unordered_map<uint64_t, void *> m;
  for (uint64_t k : keys) m[k] = as_key(k);
  for (auto _ : state) {
    uintptr_t sum = 0;
    // Dereferences find() without comparing to end(): that holds because the map was filled with
    // all the keys and lookup_order() yields only indices below N.
    for (uint32_t i : lookup_order()) sum += (uintptr_t)m.find(keys[i])->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void put_str_ours(benchmark::State &state) {
  const auto &keys = str_keys();
  for (auto _ : state) {
    zvhmap *hm = zvhmap_create_str(nullptr);
    for (const auto &k : keys) {
      // Key and value are the same address inside the string, so storing the value needs no
      // allocation of its own.
      if (zvhmap_put(hm, (void *)k.c_str(), (void *)k.data())) state.SkipWithError("put failed");
    }
    benchmark::DoNotOptimize(zvhmap_count(hm));
    zvhmap_destroy(hm);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void put_str_std(benchmark::State &state) {
  const auto &keys = str_keys();
  for (auto _ : state) {
    std::unordered_map<std::string_view, const void *> m;
    for (const auto &k : keys) m[k] = k.data();
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void get_str_ours(benchmark::State &state) {
  const auto &keys = str_keys();
  zvhmap *hm = zvhmap_create_str(nullptr);
  for (const auto &k : keys) {
    if (zvhmap_put(hm, (void *)k.c_str(), (void *)k.data())) state.SkipWithError("put failed");
  }
  for (auto _ : state) {
    uintptr_t sum = 0;
    for (uint32_t i : lookup_order()) sum += (uintptr_t)zvhmap_get(hm, keys[i].c_str());
    benchmark::DoNotOptimize(sum);
  }
  zvhmap_destroy(hm);
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

void get_str_std(benchmark::State &state) {
  const auto &keys = str_keys();
  std::unordered_map<std::string_view, const void *> m;
  for (const auto &k : keys) m[k] = k.data();
  for (auto _ : state) {
    uintptr_t sum = 0;
    // The view is rebuilt from the bare C string so that this side also has to find the length, as
    // zvhmap_get receives nothing but a pointer.
    for (uint32_t i : lookup_order()) sum += (uintptr_t)m.find(std::string_view(keys[i].c_str()))->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * N));
}

}  // namespace

BENCHMARK(put_u64_ours)->Name("zvhmap_put_u64_1M:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(put_u64_std)->Name("zvhmap_put_u64_1M:std")->Unit(benchmark::kMillisecond);
BENCHMARK(get_u64_ours)->Name("zvhmap_get_u64_1M:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(get_u64_std)->Name("zvhmap_get_u64_1M:std")->Unit(benchmark::kMillisecond);
BENCHMARK(put_str_ours)->Name("zvhmap_put_str_1M:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(put_str_std)->Name("zvhmap_put_str_1M:std")->Unit(benchmark::kMillisecond);
BENCHMARK(get_str_ours)->Name("zvhmap_get_str_1M:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(get_str_std)->Name("zvhmap_get_str_1M:std")->Unit(benchmark::kMillisecond);

VELMO_BENCH_MAIN()
