// JSON parse and print of 1 KB, 100 KB and 10 MB documents, and pointer lookups at depth
// 1, 3 and 6, against RapidJSON (DOM, default and in-situ parsing) and nlohmann-json. Ratios
// (rival time / our time) follow the table; a tree of 100,000 members to binn is ours alone.
// Before timing, each size is printed by both sides from both sides' parses and the texts
// must be equal.
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "kul_ptr.h"
#include "zvxstr.h"

namespace {

// Benchmarks are registered and the goals set by static initializers that run before main; the
// macro on the last line then supplies main. The timed functions share the texts cached by doc_of,
// or build one with deep_doc, and do their setup before the timing loop. Our parse and print
// functions first ask outputs_equal whether both libraries agree on that size, and a mismatch
// marks the benchmark as failed instead of timing it. Trees of ours live in a zvpool, so
// destroying the pool comes after the last use of any node.
std::string make_doc(size_t target) {
  std::string s = "[";
  // The size is tested before each whole record is added, so the text ends at or a little past
  // target and is never cut inside a record.
  for (int i = 0; s.size() < target; i++) {
    if (i) s += ",";
    // Record 2 gets score 2.25 and x 14. A fraction of .25 is exact in binary, so the printers
    // have no rounding to disagree about.
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i) +
         "\",\"score\":" + std::to_string(i) + ".25,\"active\":true,\"tags\":[\"a\",\"b\\n\"],\"nested\":{\"x\":" +
         std::to_string(i * 7) + ",\"y\":[1,2,3],\"z\":null}}";
  }
  return s + "]";
}

// All three texts are built on the first call, whichever size is asked for. The benchmarks call
// this ahead of their loops, so that cost is not timed. Any kb other than 1 and 100 selects the 10
// MB text.
const std::string &doc_of(int kb) {
  static std::string d1 = make_doc(1024), d100 = make_doc(100 * 1024), d10m = make_doc(10 * 1024 * 1024);
  return kb == 1 ? d1 : kb == 100 ? d100 : d10m;
}

const char *label(int kb) { return kb == 1 ? "1KB" : kb == 100 ? "100KB" : "10MB"; }

std::string print_ours_text(const KUL_NODE *root) {
  zvxstr *x = zvxstr_create();
  std::string out;
  // Zero means success. A failed print leaves out empty, which outputs_equal rejects. The text is
  // copied by length before the buffer is destroyed.
  if (!kul_node_as_json(root, kul_xstr_printer, x, 0)) out.assign(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return out;
}

std::string print_rapidjson_text(const rapidjson::Document &doc) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

// Both parsers (RapidJSON in both modes) read the document alike and both printers write the
// same text, so the timings compare the same work.
bool outputs_equal(int kb) {
  // The answer is kept per size because the parse and print benchmarks both ask, and repeated runs
  // ask again. A failure is remembered too, so its message is printed once per size.
  static std::map<int, bool> checked;
  auto it = checked.find(kb);
  if (it != checked.end()) return it->second;
  const std::string &d = doc_of(kb);
  zvpool *pool = zvpool_create(0);
  KUL_NODE *root = nullptr;
  bool ok = !kul_node_from_json(d.c_str(), &root, pool);
  rapidjson::Document a, b;
  a.Parse(d.c_str());
  // In-situ parsing decodes strings inside its input and b then points into it, so it needs a
  // writable copy that lives until b has been printed; the text from doc_of is shared and must
  // stay unchanged.
  std::string copy = d;
  b.ParseInsitu(copy.data());
  ok = ok && !a.HasParseError() && !b.HasParseError();
  if (ok) {
    std::string ours = print_ours_text(root), theirs = print_rapidjson_text(a);
    ok = !ours.empty() && ours == theirs && theirs == print_rapidjson_text(b);
    // Our printer on RapidJSON's output, and RapidJSON on ours, give the text back.
    KUL_NODE *again = nullptr;
    ok = ok && !kul_node_from_json(theirs.c_str(), &again, pool) && print_ours_text(again) == ours;
  }
  // root and again both live in this pool, so it goes only after both have been printed.
  zvpool_destroy(pool);
  if (!ok) fprintf(stderr, "outputs differ for %s\n", label(kb));
  return checked[kb] = ok;
}

void parse_ours(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  // SkipWithError does not return. Called before the loop, it makes the loop run zero times, and
  // the code after it still executes.
  if (!outputs_equal(kb)) st.SkipWithError("outputs differ");
  for (auto _ : st) {
    // A default pool that grows as the tree needs (not one sized after the document).
    zvpool *pool = zvpool_create(0);
    KUL_NODE *root = nullptr;
    if (kul_node_from_json(d.c_str(), &root, pool)) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
    // Freeing the tree is part of the timed work, as it is for the rivals, whose documents are
    // destroyed at the end of each iteration.
    zvpool_destroy(pool);
  }
  // Both factors are widened before multiplying: 1,000 iterations over 10 MB is already more than
  // 32 bits can hold.
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void parse_rapidjson(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  for (auto _ : st) {
    rapidjson::Document doc;
    doc.Parse(d.c_str());
    if (doc.HasParseError()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

// In-situ parsing writes into its input, so each run restores it first (one memcpy, timed).
void parse_rapidjson_insitu(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  // The extra byte holds the terminating NUL that in-situ parsing stops at; the memcpy below
  // copies it along with the text.
  std::vector<char> buf(d.size() + 1);
  for (auto _ : st) {
    memcpy(buf.data(), d.c_str(), d.size() + 1);
    rapidjson::Document doc;
    doc.ParseInsitu(buf.data());
    if (doc.HasParseError()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void parse_nlohmann(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  for (auto _ : st) {
    // This parse throws on malformed input, so there is no error flag to test.
    nlohmann::json j = nlohmann::json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void print_ours(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  if (!outputs_equal(kb)) st.SkipWithError("outputs differ");
  // The tree is built once, outside the loop, so the pool's size affects only untimed setup.
  zvpool *pool = zvpool_create(d.size() * 2);
  KUL_NODE *root = nullptr;
  if (kul_node_from_json(d.c_str(), &root, pool)) st.SkipWithError("parse failed");
  for (auto _ : st) {
    // The starting capacity matches the Reserve call in print_rapidjson, so neither side is
    // charged for growing from a small buffer.
    zvxstr *x = zvxstr_create_cap(d.size() + 16);
    if (kul_node_as_json(root, kul_xstr_printer, x, 0)) st.SkipWithError("print failed");
    benchmark::DoNotOptimize(zvxstr_data(x));
    zvxstr_destroy(x);
  }
  zvpool_destroy(pool);
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void print_rapidjson(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  rapidjson::Document doc;
  doc.Parse(d.c_str());
  for (auto _ : st) {
    rapidjson::StringBuffer buf;
    buf.Reserve(d.size() + 16);
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void print_nlohmann(benchmark::State &st, int kb) {
  const std::string &d = doc_of(kb);
  nlohmann::json j = nlohmann::json::parse(d);
  for (auto _ : st) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

// Ten siblings ahead of the path at every level, so a lookup walks past members.
std::string deep_doc() {
  std::string s;
  const char *keys[] = {"a", "b", "c", "d", "e", "f"};
  // Each level opens an object, writes k0 to k9 and then the key whose value is the next level.
  // The innermost value is 42, and the second loop closes the six objects.
  for (int lvl = 0; lvl < 6; lvl++) {
    s += "{";
    for (int i = 0; i < 10; i++) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    s += std::string("\"") + keys[lvl] + "\":";
  }
  s += "42";
  for (int lvl = 0; lvl < 6; lvl++) s += "}";
  return s;
}

// The results are 9 at depth 1, 9 at depth 3 and 42 at depth 6. The k9 lookups pass nine siblings
// in the last object; a lettered step passes ten.
const char *ptr_of(int depth) { return depth == 1 ? "/k9" : depth == 3 ? "/a/b/k9" : "/a/b/c/d/e/f"; }

void ptr_ours(benchmark::State &st, int depth) {
  std::string d = deep_doc();
  zvpool *pool = zvpool_create_empty();
  KUL_NODE *root = nullptr, *n = nullptr;
  if (kul_node_from_json(d.c_str(), &root, pool)) st.SkipWithError("parse failed");
  for (auto _ : st) {
    if (kul_node_at(root, ptr_of(depth), &n)) st.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(n);
  }
  zvpool_destroy(pool);
}

void ptr_rapidjson(benchmark::State &st, int depth) {
  std::string d = deep_doc();
  rapidjson::Document doc;
  doc.Parse(d.c_str());
  for (auto _ : st) {
    // The pointer is built from its text inside the loop because kul_node_at also takes text;
    // parsing the path is thus timed on each side.
    const rapidjson::Value *v = rapidjson::Pointer(ptr_of(depth)).Get(doc);
    if (!v) st.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(v);
  }
}

void ptr_nlohmann(benchmark::State &st, int depth) {
  nlohmann::json j = nlohmann::json::parse(deep_doc());
  for (auto _ : st) {
    // A missing path throws here. Binding a reference avoids timing a copy of the value.
    const nlohmann::json &v = j.at(nlohmann::json::json_pointer(ptr_of(depth)));
    benchmark::DoNotOptimize(&v);
  }
}

// A tree of one object with 100,000 members written to binn, as a document is before it is
// stored: the conversion must stay linear in the member count.
void to_binn_ours(benchmark::State &st) {
  zvpool *pool = zvpool_create_empty();
  KUL_NODE *root = nullptr;
  bool ok = !kul_node_from_json("{}", &root, pool);
  // The first failed insertion ends the loop, and ok then keeps the conversion from being timed on
  // a partial tree.
  for (int i = 0; ok && i < 100000; i++)
    ok = !kul_node_add_i64(root, ("e" + std::to_string(i)).c_str(), i, nullptr, pool);
  if (!ok) st.SkipWithError("tree not built");
  for (auto _ : st) {
    binn item;
    if (kul_node_to_binn(&item, root)) st.SkipWithError("conversion failed");
    // Each iteration releases its own result, so memory does not build up across iterations, and
    // the release is timed.
    binn_item_free(&item);
  }
  zvpool_destroy(pool);
  st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}

int register_all() {
  // These values must be ones that label and doc_of know: any other would run the 10 MB text under
  // the name 10MB. The part of a name before the colon is the group that the ratio goals refer to.
  for (int kb : {1, 100, 10240}) {
    std::string l = label(kb);
    benchmark::RegisterBenchmark(("parse_" + l + ":ours").c_str(), parse_ours, kb);
    benchmark::RegisterBenchmark(("parse_" + l + ":rapidjson").c_str(), parse_rapidjson, kb);
    benchmark::RegisterBenchmark(("parse_" + l + ":rapidjson_insitu").c_str(), parse_rapidjson_insitu, kb);
    benchmark::RegisterBenchmark(("parse_" + l + ":nlohmann").c_str(), parse_nlohmann, kb);
    benchmark::RegisterBenchmark(("print_" + l + ":ours").c_str(), print_ours, kb);
    benchmark::RegisterBenchmark(("print_" + l + ":rapidjson").c_str(), print_rapidjson, kb);
    benchmark::RegisterBenchmark(("print_" + l + ":nlohmann").c_str(), print_nlohmann, kb);
  }
  for (int depth : {1, 3, 6}) {
    std::string l = "pointer_depth" + std::to_string(depth);
    benchmark::RegisterBenchmark((l + ":ours").c_str(), ptr_ours, depth);
    benchmark::RegisterBenchmark((l + ":rapidjson").c_str(), ptr_rapidjson, depth);
    benchmark::RegisterBenchmark((l + ":nlohmann").c_str(), ptr_nlohmann, depth);
  }
  benchmark::RegisterBenchmark("to_binn_100k_members:ours", to_binn_ours);
  return 0;
}

// Initializers in one source file run in order of declaration: registration, goals, then the
// printed note. The integers exist only to make the calls happen.
const int registered = register_all();
const int goals_set = velmo_bench::ratio_goal("parse_10MB", "rapidjson", 1.0) +
                      velmo_bench::ratio_goal("print_1KB", "rapidjson", 1.0) +
                      velmo_bench::ratio_goal("print_100KB", "rapidjson", 1.0) +
                      velmo_bench::ratio_goal("print_10MB", "rapidjson", 1.0);
const int noted = (std::printf("Fairness: both sides parse into a DOM from a NUL-terminated text and print it compact; "
                                "RapidJSON by default and in situ (its input restored each run, timed); our pool "
                                "starts at its default size and grows (chunks of 2 MiB and more freed by one run are kept "
                                "a few seconds and serve the next; RapidJSON takes its memory from malloc); "
                                "printed texts checked equal before timing; "
                                "ratios are medians of 5 interleaved runs.\n"
                                "Goals: parse_10MB and print_1KB, print_100KB, print_10MB against rapidjson at "
                                "least 1.0.\n"),
                    0);

}  // namespace

VELMO_BENCH_MAIN_REPEATED(5)
