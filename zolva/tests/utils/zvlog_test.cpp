// Tests of error values, the explainer registry and the log: packing of errno, the generic
// texts, the 256-slot table, the default writer's line formats byte for byte, and the entry
// points' hand-over to the installed writer.
#include "zvlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "zvp.h"
#include "zvt_isolated.h"

namespace {

// A memory stream that the default writer can be pointed at.
class MemOut {
 public:
  // The stream fills buf_ and len_ through these two addresses, and they are only current after a
  // flush or a close. A MemOut must therefore not be copied or moved while its stream is open.
  MemOut() : out_(open_memstream(&buf_, &len_)) {}
  ~MemOut() {
    // Closing comes before the free, because the stream still writes to buf_, and may reallocate
    // it, until it is closed.
    fclose(out_);
    free(buf_);
  }
  FILE *file() const {
    return out_;
  }
  // Returns what was written since the last call. The flush brings buf_ and len_ up to date and
  // the rewind makes the next text start at offset 0. The length follows the stream position, so a
  // shorter second text does not bring back the tail of a longer first one.
  std::string take() {
    fflush(out_);
    std::string s(buf_, len_);
    rewind(out_);
    return s;
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  // Declared after buf_ and len_ so that their initialisers run first; in the other order they
  // would overwrite what open_memstream had stored.
  FILE *out_;
};

class Zvlog : public ::testing::Test {
 protected:
  // The expected stamps are written in UTC, so the zone is fixed and tzset makes the C library
  // reread it. zvlog_init runs before every test and has to succeed on repeated calls too.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(zvlog_init(), 0u);
  }
  // The writer and its options are shared by the whole process, and tests install pointers to
  // their own locals. Resetting both here keeps the next test from using a dead stack address.
  void TearDown() override {
    zvlog_set_fn(nullptr, nullptr);
  }
};

// Calls the default writer directly, so the timestamp is fixed.
void write_line(FILE *out, int level, zvrc code, int errnum, int werror, const char *file, int line,
                       uint64_t ts, bool plain, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The stream in the options takes precedence over the stderr argument passed below, which is why
  // the tests find the line in their MemOut.
  zvlog_default_opts opts{out};
  zvrc rc = zvlog_default_fn(stderr, nullptr, level, code, errnum, werror, file, line, ts, &opts, fmt, args, plain);
  va_end(args);
  EXPECT_EQ(rc, 0u);
}

// 14 Nov 2023 22:13:20 UTC and 5 ms.
constexpr uint64_t TS = 1700000000005;

// In a packed value bit 62 marks the presence of an errno, bits 32 to 61 hold it and the low 32
// bits hold the code. With code 70002 (0x11172) and errno 2 that gives 0x4000000200011172.
TEST_F(Zvlog, ErrnoPacking) {
  EXPECT_EQ(zvrc_with_errno(70002, 0), 70002u);
  zvrc rc = zvrc_with_errno(70002, 2);
  EXPECT_EQ(rc, 0x4000000200011172u);
  // Taking the errno also removes it from the value, so the second take below finds 0 and the
  // plain code stays.
  EXPECT_EQ(zvrc_take_errno(&rc), 2);
  EXPECT_EQ(rc, 70002u);
  EXPECT_EQ(zvrc_take_errno(&rc), 0);
  EXPECT_EQ(rc, 70002u);

  // Upper bits of the code are dropped; only 30 bits of errno are kept.
  EXPECT_EQ(zvrc_with_errno(0xABCD000000011171u, 5), 0x4000000500011171u);
  // 0x7FFFFFFF cut to 30 bits is 0x3FFFFFFF, and the marker in bit 62 turns the upper half back
  // into 0x7FFFFFFF.
  EXPECT_EQ(zvrc_with_errno(70001, 0x7FFFFFFF), 0x7FFFFFFF00011171u);

  // Bit 63 set: a whole code, whatever bit 62 says.
  for (zvrc whole : {0xC000000200011172u, 0x8000000200011172u, 0x0000000200011172u}) {
    // The third value has neither bit 63 nor bit 62 set, so the 2 in its upper half is not taken
    // for an errno either.
    zvrc v = whole;
    EXPECT_EQ(zvrc_take_errno(&v), 0);
    EXPECT_EQ(v, whole);
  }
  // Stripping differs from taking: it cuts even a whole code down to its low 32 bits.
  rc = 0xC000000200011172u;
  zvrc_strip_errno(&rc);
  EXPECT_EQ(rc, 70002u);
}

TEST_F(Zvlog, GenericTextsEndInTheirNames) {
  int count = 0;
// Expanding the error list with this macro checks each entry against the explainer, so a new entry
// is covered without a new test line; only the count below has to be raised. The std::min keeps
// substr in range for a text shorter than its own name.
#define ZV_X(code, name, text)                                                      \
  ++count;                                                                          \
  EXPECT_STREQ(zv_explain_generic(nullptr, code), text) << #name;                   \
  if (text) {                                                                       \
    std::string t = text ? text : "", tail = std::string("(") + #name + ")";        \
    EXPECT_GE(t.size(), tail.size()) << #name;                                      \
    EXPECT_EQ(t.substr(t.size() - std::min(t.size(), tail.size())), tail) << #name; \
  }
  ZV_ERROR_LIST(ZV_X)
#undef ZV_X
  EXPECT_EQ(count, 23);
  EXPECT_STREQ(zv_explain_generic(nullptr, 70019), " Invalid value. (ZV_ERROR_INVALID_VALUE)");
  EXPECT_STREQ(zv_explain_generic(nullptr, 70022), "Unsupported opration. (ZV_ERROR_UNSUPPORTED)");
}

TEST_F(Zvlog, ExplainUsesLow32Bits) {
  // Null means that no explainer knows a text. The next two codes lie just below 70000 and just
  // above 70022.
  EXPECT_EQ(zvlog_explain(ZV_ERROR_TRY_AGAIN), nullptr);
  EXPECT_EQ(zvlog_explain(69999), nullptr);
  EXPECT_EQ(zvlog_explain(70023), nullptr);
  // The errno in the upper half must not disturb the lookup of the code.
  EXPECT_STREQ(zvlog_explain(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM)), "Memory allocation failed. (ZV_ERROR_ALLOC)");
  EXPECT_STREQ(zvlog_explain(ZV_ERROR_FAIL), "Unspecified error. (ZV_ERROR_FAIL)");
}

// Knows one code only. Returning null for the others lets the scan go on to the next slot.
const char *probe_explainer(locale_t, uint32_t code) {
  return code == 4242 ? "probe (PROBE)" : nullptr;
}

// Fills the process-wide table completely, which would spoil later tests, so the DISABLED_ prefix
// keeps it out of a normal run and The257thRegistrationFails starts it by name.
TEST(ZvlogIsolated, DISABLED_TableHolds256Explainers) {
  ASSERT_EQ(zvlog_init(), 0u);  // slot 0: the generic explainer
  ASSERT_EQ(zvlog_init(), 0u);  // once only
  // The same function is registered 255 times: duplicates are not merged, each one takes a slot.
  for (int i = 1; i < 256; ++i) ASSERT_EQ(zvlog_add_explainer(probe_explainer), 0u) << i;
  EXPECT_EQ(zvlog_add_explainer(probe_explainer), (zvrc)ZV_ERROR_FAIL);  // the 257th
  EXPECT_EQ(zvlog_add_explainer(probe_explainer), (zvrc)ZV_ERROR_FAIL);
  // The refused registrations leave the table usable, from slot 0 up to the probes behind it.
  EXPECT_STREQ(zvlog_explain(70000), "Unspecified error. (ZV_ERROR_FAIL)");
  EXPECT_STREQ(zvlog_explain(4242), "probe (PROBE)");
  EXPECT_EQ(zvlog_explain(1), nullptr);  // the scan ends after the last slot
  ZVT_ISOLATED_END();
}

TEST_F(Zvlog, The257thRegistrationFails) {
  EXPECT_EQ(zvt_run_isolated("ZvlogIsolated.DISABLED_TableHolds256Explainers"), ZVT_ISOLATED_OK);
}

TEST_F(Zvlog, DefaultWriterLineFormats) {
  const std::string t = "14 Nov 22:13:20.005 ";
  const std::string alloc = "Memory allocation failed. (ZV_ERROR_ALLOC)";
  const std::string fail = "Unspecified error. (ZV_ERROR_FAIL)";
  char enoent[256];
  // Copied because a later strerror call, perhaps inside the writer, may overwrite the returned
  // text.
  snprintf(enoent, sizeof(enoent), "%s", strerror(ENOENT));
  struct {
    int level;
    zvrc code;
    int errnum, werror;
    const char *file;
    int line;
    const char *text;
    std::string want;
  } cases[] = {
      {ZVLOG_ERROR, 70013, 2, 0, "/src/zolva/zvfoo.cpp", 12, "boom",
       t + "ERROR zvfoo.cpp:12 70013|2|0|" + alloc + "|" + enoent + "|: boom\n"},
      {ZVLOG_ERROR, 70000, 0, 0, "zvfoo.cpp", 0, "no line",
       t + "ERROR 70000|0|0|" + fail + "||: no line\n"},
      {ZVLOG_INFO, 70000, 0, 0, "zvfoo.cpp", 12, "info", t + "INFO 70000|0|0|" + fail + "||: info\n"},
      {ZVLOG_INFO, 0, 0, 0, "zvfoo.cpp", 12, "info", t + "INFO: info\n"},
      {ZVLOG_WARN, 0, 0, 0, "a/b/zvbar.cpp", 7, "warn", t + "WARN zvbar.cpp:7: warn\n"},
      {ZVLOG_DEBUG, 0, 0, 0, nullptr, 7, "dbg", t + "DEBUG: dbg\n"},
      {ZVLOG_WARN, 0, 0, 3, nullptr, 0, "w", t + "WARN 0|0|3|||: w\n"},
      {ZVLOG_WARN, 0, ENOENT, 0, nullptr, 0, "e", t + "WARN 0|2|0||" + enoent + "|: e\n"},
      {ZVLOG_ERROR, 12345, 0, 0, "x.c", 1, "", t + "ERROR x.c:1 12345|0|0|||: \n"},
      {9, 0, 0, 0, nullptr, 0, "nine", t + "UNKNOW: nine\n"},
      {-1, 0, 0, 0, nullptr, 0, "neg", t + "UNKNOW: neg\n"},
      {ZVLOG_ERROR, 0, 0, 0, "dir/name//", 5, "slash", t + "ERROR name:5: slash\n"},
      {ZVLOG_ERROR, 0, 0, 0, nullptr, 0, nullptr, t + "ERROR: \n"},
  };
  MemOut mem;
  for (auto &c : cases) {
    write_line(mem.file(), c.level, c.code, c.errnum, c.werror, c.file, c.line, TS, true, c.text);
    EXPECT_EQ(mem.take(), c.want) << c.want;
  }
}

TEST_F(Zvlog, DefaultWriterFormatsOrWritesPlain) {
  MemOut mem;
  write_line(mem.file(), ZVLOG_WARN, 0, 0, 0, nullptr, 0, TS, false, "%d-%s", 42, "x");
  EXPECT_EQ(mem.take(), "14 Nov 22:13:20.005 WARN: 42-x\n");
  // No arguments follow the format here, so a writer that interpreted it despite the plain flag
  // would read arguments that do not exist.
  write_line(mem.file(), ZVLOG_WARN, 0, 0, 0, nullptr, 0, TS, true, "100%s %d");
  EXPECT_EQ(mem.take(), "14 Nov 22:13:20.005 WARN: 100%s %d\n");
}

TEST_F(Zvlog, DefaultWriterMillisecondsAndLongPaths) {
  MemOut mem;
  struct {
    uint64_t ts;
    // Milliseconds are padded to three digits: 50 ms must read .050, not .50 or .5.
    const char *stamp;
  } stamps[] = {{0, "01 Jan 00:00:00.000"}, {999, "01 Jan 00:00:00.999"}, {1700000000050, "14 Nov 22:13:20.050"}};
  for (auto &s : stamps) {
    write_line(mem.file(), ZVLOG_DEBUG, 0, 0, 0, nullptr, 0, s.ts, true, "m");
    EXPECT_EQ(mem.take(), std::string(s.stamp) + " DEBUG: m\n");
  }

  // A path too long for the stack buffer goes through a heap copy.
  for (size_t len : {4095u, 4096u, 9000u}) {
    // "/tail.cpp" has 9 characters, so the path is exactly len long. With its terminator, 4095
    // fills 4096 bytes and 4096 needs one more.
    std::string path = std::string(len - 9, 'd') + "/tail.cpp";
    write_line(mem.file(), ZVLOG_ERROR, 0, 0, 0, path.c_str(), 3, TS, true, "m");
    EXPECT_EQ(mem.take(), "14 Nov 22:13:20.005 ERROR tail.cpp:3: m\n");
  }

  // An errno without a known text still gives the C library's text.
  write_line(mem.file(), ZVLOG_ERROR, 0, 9999, 0, nullptr, 0, TS, true, "m");
  std::string want = std::string("14 Nov 22:13:20.005 ERROR 0|9999|0||") + strerror(9999) + "|: m\n";
  EXPECT_EQ(mem.take(), want);
}

TEST_F(Zvlog, NullOutSilencesWriterAndEntryPoints) {
  // A null stream inside the options means silence. Null options, as set in TearDown, are a
  // different case.
  zvlog_default_opts opts{nullptr};
  // Never read, because the call below passes plain as true.
  va_list none{};
  EXPECT_EQ(zvlog_default_fn(stderr, nullptr, ZVLOG_ERROR, 70000, 0, 0, "f.c", 1, TS, &opts, "x", none, true), 0u);
  // A null function selects the default writer, which then receives these options.
  zvlog_set_fn(nullptr, &opts);
  testing::internal::CaptureStderr();
  zvlog(ZVLOG_ERROR, ZV_ERROR_FAIL, "f.c", 1, "hidden %d", 1);
  zvlog_text(ZVLOG_ERROR, ZV_ERROR_FAIL, "f.c", 1, "hidden");
  EXPECT_EQ(zvlog_rc(ZVLOG_ERROR, ZV_ERROR_FAIL, "f.c", 1, "hidden"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Records what the entry points hand to the writer.
struct Captured {
  FILE *out;
  int level;
  zvrc code;
  int errnum, werror;
  // The strings are copies, since the file pointer and the argument list need not outlive the
  // writer's call.
  std::string file;
  int line;
  uint64_t ts;
  void *opts;
  std::string text;
  bool plain;
  int calls;
};
// Global because the writer is a plain function pointer and cannot carry state of its own.
Captured g_cap;
// What capture_fn returns; a test sets it to an error to play a failing writer.
zvrc g_cap_result;

// Stands in for the default writer: it renders the text as that one does, plain or formatted, and
// keeps all arguments. Texts of 256 characters or more are cut.
zvrc capture_fn(FILE *out, locale_t, int level, zvrc code, int errnum, int werror, const char *file, int line,
                uint64_t ts, void *opts, const char *fmt, va_list args, bool plain) {
  char buf[256] = "";
  if (fmt && plain) snprintf(buf, sizeof(buf), "%s", fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (fmt && !plain) vsnprintf(buf, sizeof(buf), fmt, args);
#pragma GCC diagnostic pop
  // The old call count is read before the assignment replaces g_cap, so it goes up by one per
  // call. A null file becomes "", as a std::string cannot be built from null.
  g_cap = {out, level, code, errnum, werror, file ? file : "", line, ts, opts, buf, plain, g_cap.calls + 1};
  return g_cap_result;
}

// Turns its variable arguments into the va_list that zvlog_va needs and passes a stream of the
// caller's choice instead of stderr.
zvrc via_va(FILE *out, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  zvrc rc = zvlog_va(out, ZVLOG_DEBUG, 0, "v.c", 9, fmt, args, false);
  va_end(args);
  return rc;
}

TEST_F(Zvlog, EntryPointsHandOverToInstalledWriter) {
  // Only its address matters: the options pointer must reach the writer unchanged.
  int marker = 0;
  g_cap = {};
  g_cap_result = 0;
  zvlog_set_fn(capture_fn, &marker);
  EXPECT_EQ(zvlog_get_fn(), &capture_fn);

  // The two clock readings enclose the call, so the stamp can be checked without knowing its exact
  // value.
  uint64_t before = 0, after = 0;
  ASSERT_EQ(zvp_time_ms(&before, false), 0u);
  // The packed errno must arrive split: the bare code in one argument, EIO in the other.
  zvlog(ZVLOG_WARN, zvrc_with_errno(ZV_ERROR_IO_ERRNO, EIO), "/x/f.c", 3, "a %s %d", "b", 1);
  ASSERT_EQ(zvp_time_ms(&after, false), 0u);
  EXPECT_EQ(g_cap.out, stderr);
  EXPECT_EQ(g_cap.level, ZVLOG_WARN);
  EXPECT_EQ(g_cap.code, (zvrc)ZV_ERROR_IO_ERRNO);
  EXPECT_EQ(g_cap.errnum, EIO);
  EXPECT_EQ(g_cap.werror, 0);
  EXPECT_EQ(g_cap.file, "/x/f.c");
  EXPECT_EQ(g_cap.line, 3);
  EXPECT_GE(g_cap.ts, before);
  EXPECT_LE(g_cap.ts, after);
  EXPECT_EQ(g_cap.opts, &marker);
  EXPECT_EQ(g_cap.text, "a b 1");
  EXPECT_FALSE(g_cap.plain);

  zvlog_text(ZVLOG_ERROR, 0xC000000200011172u, "f.c", 4, "100% %s");
  EXPECT_EQ(g_cap.code, 0xC000000200011172u);  // a whole code, no errno
  EXPECT_EQ(g_cap.errnum, 0);
  EXPECT_EQ(g_cap.text, "100% %s");
  EXPECT_TRUE(g_cap.plain);

  MemOut mem;
  EXPECT_EQ(via_va(mem.file(), "n=%d", 5), 0u);
  EXPECT_EQ(g_cap.out, mem.file());
  EXPECT_EQ(g_cap.text, "n=5");
  // One call each from zvlog, zvlog_text and zvlog_va.
  EXPECT_EQ(g_cap.calls, 3);

  // A failing writer is reported on standard error; zvlog_rc also returns its result.
  g_cap_result = ZV_ERROR_FAIL;
  testing::internal::CaptureStderr();
  zvlog(ZVLOG_ERROR, 0, nullptr, 0, "x");
  EXPECT_EQ(zvlog_rc(ZVLOG_ERROR, 0, nullptr, 0, "x"), (zvrc)ZV_ERROR_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Logging function returned with error: 70000\nLogging function returned with error: 70000\n");

  zvlog_set_fn(nullptr, nullptr);
  EXPECT_EQ(zvlog_get_fn(), &zvlog_default_fn);
}

TEST_F(Zvlog, MacrosAndReportThroughDefaultWriter) {
  MemOut mem;
  zvlog_default_opts opts{mem.file()};
  zvlog_set_fn(nullptr, &opts);

  ZVL_INFO("hello %d", 5);
  std::string line = mem.take();
  // "DD Mon HH:MM:SS.mmm " then the level.
  ASSERT_GE(line.size(), 20u);
  // Day, month and time up to the seconds take 15 characters, the dot is at index 15 and the
  // milliseconds end at 18. The rest of the line starts at 19.
  EXPECT_EQ(line[15], '.');
  EXPECT_EQ(line.substr(19), " INFO: hello 5\n");

  // Must stay directly above the zvrc_report call, whose line number it predicts.
  int here = __LINE__ + 1;
  EXPECT_EQ(zvrc_report(ZV_ERROR_ALLOC), (zvrc)ZV_ERROR_ALLOC);
  line = mem.take();
  EXPECT_EQ(line.substr(19), " ERROR zvlog_test.cpp:" + std::to_string(here) +
                                 " 70013|0|0|Memory allocation failed. (ZV_ERROR_ALLOC)||: \n");
}

TEST(ZvlogConcurrency, LinesNeverInterleave) {
  MemOut mem;
  zvlog_default_opts opts{mem.file()};
  zvlog_set_fn(nullptr, &opts);
  constexpr int THREADS = 4, LINES = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, since the loop changes it while the threads are already running.
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i) ZVL_WARN(ZV_ERROR_FAIL, "thread %d line %d %s", t, i, "payload-payload");
    });
  }
  // The join has to come before the reset and before take(), because MemOut has no lock of its own
  // and opts must outlive the last write.
  for (auto &th : threads) th.join();
  zvlog_set_fn(nullptr, nullptr);

  std::string all = mem.take();
  size_t pos = 0;
  int lines = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string l = all.substr(pos, nl - pos);
    EXPECT_NE(l.find(" WARN zvlog_test.cpp:"), std::string::npos) << l;
    // Exactly one 19-character stamp may precede the level; a fragment of another thread's line
    // would shift it. The check of the last 16 characters does the same for the line's end.
    EXPECT_EQ(l.find(" WARN"), 19u) << l;
    EXPECT_EQ(l.substr(l.size() - 16), " payload-payload") << l;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, THREADS * LINES);
}

}  // namespace
