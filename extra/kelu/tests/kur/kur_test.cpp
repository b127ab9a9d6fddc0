// The database endpoint over real sockets on 127.0.0.1: REST documents, the token and anonymous
// reading, CORS preflight, streamed queries (slow readers held to the queue bound, readers that
// leave cancelling their query, two stalled readers leaving the endpoint free), the WebSocket
// line protocol, and the addresses and tokens the endpoint refuses to start with.
#include "kur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelu.h"
#include "kelu_int.h"
#include "kur_client.h"
#include "zval.h"
#include "zvp.h"

namespace {

using kurtest::Http;
using kurtest::Response;
using kurtest::Ws;
using namespace std::chrono_literals;

const std::string k_token = "s3cret-t0ken";
// The header line carries its own CRLF, so a test can append further header lines to it, as the
// X-Hints requests do.
const std::string k_auth = "X-Access-Token: " + k_token + "\r\n";

// Gives each test a fresh directory but opens nothing itself: a test calls open_db with the token,
// address and flags it wants. All tests then work through the one db, kur and port kept here.
class Kur : public ::testing::Test {
 protected:
  // path lies inside dir, so removing dir at the end takes the database file with it.
  std::string dir, path;
  // Non-null means a database is open. TearDown decides by this alone whether there is something
  // to close, so a refused start has to leave it null.
  KELU *db = nullptr;
  KUR *kur = nullptr;
  // Chosen again by every open_db, so a client must be built after that call.
  int port = 0;
  // Small enough for the streaming tests to pass it; the hold long enough to never end them.
  int32_t hold_ms = 60000;

  // A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the server does: a reader that left must not end the process
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kur-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/test.db";
  }
  // The database is closed before its directory is removed. The check on closing is an EXPECT, so
  // the directory goes even when closing fails.
  void TearDown() override {
    if (db) {
      EXPECT_EQ(close_db(), 0u);
    }
    (void)zvp_removedir(dir.c_str());
  }
  // Opens the store, then starts the endpoint with the options held by the opened database rather
  // than the local o. The first non-zero code is returned. If the endpoint refuses after the store
  // has opened, the store is closed again, so a failed call leaves neither behind.
  zvrc open_db(const char *token, bool read_anon = false, const char *bind = "127.0.0.1", bool cors = false) {
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    o.http.enabled = true;
    // A free port for each start lets a test close and open again without meeting its own earlier
    // socket.
    o.http.port = port = kurtest::free_port();
    o.http.bind = bind;
    o.http.access_token = token;
    o.http.read_anon = read_anon;
    o.http.cors = cors;
    // The smallest buffer makes the queue bound reachable with a few megabytes of documents, and
    // it is the value the queue_peak checks compare against.
    o.http.reader_buffer_size = KELU_READER_BUFFER_MIN;
    // hold_ms is read only here, so a test that wants another hold must set it before calling
    // open_db.
    o.http.reader_hold_ms = hold_ms;
    zvrc rc = kelu_open(&o, &db);
    // Runs only when the store opened, since kelu_opts needs a live db.
    if (!rc) rc = kur_start(db, &kelu_opts(db)->http, &kur);
    if (rc && db) (void)kelu_close(&db);  // the refusal is the result
    return rc;
  }
  // As the server closes: the endpoint, then the database it borrows.
  zvrc close_db() {
    kur_shutdown(kur);
    kur = nullptr;
    return kelu_close(&db);
  }
  // Stores a document through the library and not through the endpoint, so a test can prepare data
  // whatever its token rules are. ASSERT leaves only this helper: the calling test goes on after a
  // failure.
  void put(const char *coll, const std::string &json, int64_t id) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, json.c_str()), 0u) << json;
    ASSERT_EQ(kelu_put(db, coll, k, id), 0u);
    kul_destroy(&k);
  }
  // n documents of about size bytes each in collection c.
  void fill(int n, size_t size) {
    // The padding holds no tab or quote, so the JSON stays valid and counting tabs in an answer
    // counts its result lines. Ids run from 1 to n and equal the field i, which lets filters on i
    // pick known ids.
    std::string pad(size, 'x');
    for (int i = 1; i <= n; ++i) put("c", "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}", i);
  }
  // Each call takes a new snapshot. A predicate that calls it twice compares two moments, not one.
  kur_stats stats() {
    kur_stats s{};
    kur_stats_get(kur, &s);
    return s;
  }
  // Waits until pred holds (the endpoint works on its own threads).
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }
};

// The streaming cases, run again under TSan.
class KurConcurrency : public Kur {};

TEST(KurErrors, TextsEndWithTheirNames) {
  ASSERT_EQ(kur_init(), 0u);
// The list expands to one check for each of its entries, so a code added to KUR_ERROR_LIST is
// covered without touching this test.
#define KUR_X(code, name, text) EXPECT_STREQ(zvlog_explain(code), text) << #name;
  KUR_ERROR_LIST(KUR_X)
#undef KUR_X
  EXPECT_NE(std::string(zvlog_explain(KUR_ERROR_WS_ACCESS_DENIED)).find("(KUR_ERROR_WS_ACCESS_DENIED)"), std::string::npos);
  // A code without a text gives null, not an empty or generic string.
  EXPECT_EQ(kur_ecodefn(nullptr, 88003), nullptr);
}

TEST_F(Kur, RefusesUnsafeStarts) {
  struct Case {
    const char *token;
    const char *bind;
    zvrc rc;
  } cases[] = {
      {"", "127.0.0.1", ZV_ERROR_NOT_ALLOWED},        // an empty token
      {"t", "0.0.0.0", ZV_ERROR_NOT_ALLOWED},         // not loopback, no TLS
      {nullptr, "0.0.0.0", ZV_ERROR_NOT_ALLOWED},     // not loopback, no token
      {"t", "::", ZV_ERROR_NOT_ALLOWED},
  };
  // Every refusal must leave db null, because the next round opens the same path through the same
  // pointer.
  for (const Case &c : cases) {
    EXPECT_EQ(open_db(c.token, false, c.bind), c.rc) << (c.token ? c.token : "(none)") << " " << c.bind;
    EXPECT_EQ(db, nullptr);
  }
  // Loopback by name or number, with or without a token.
  ASSERT_EQ(open_db(nullptr, false, nullptr), 0u);  // "localhost"
  // With no token configured, a request without the header is answered.
  EXPECT_EQ(Http(port).request("OPTIONS", "/").status, 200);
  // The first database is closed before the same path is opened again with a token.
  ASSERT_EQ(close_db(), 0u);
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  EXPECT_NE(kur, nullptr);
}

// The steps build on each other: the ids and statuses further down depend on the documents written
// above them.
TEST_F(Kur, RestDocuments) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  Http h(port);
  Response r = h.request("PUT", "/c/7", k_auth, "{\"a\":1}");
  EXPECT_EQ(r.status, 200) << r.body;
  r = h.request("GET", "/c/7", k_auth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_NE(r.body.find("\"a\": 1"), std::string::npos) << r.body;  // printed with indentation
  // Kept because r is reused. HEAD must announce the length that GET just sent, and nothing
  // changes document 7 between the two.
  const size_t len = r.body.size();
  r = h.request("HEAD", "/c/7", k_auth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(len));
  // The explicit PUT of id 7 moves the collection's counter, so the first POST gets 7 + 1 = 8.
  r = h.request("POST", "/c", k_auth, "{\"a\":2}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "8");  // the next id
  r = h.request("PATCH", "/c/8", k_auth, "{\"b\":3}");
  EXPECT_EQ(r.status, 200) << r.body;
  r = h.request("GET", "/c/8", k_auth);
  EXPECT_NE(r.body.find("\"b\": 3"), std::string::npos) << r.body;
  EXPECT_EQ(h.request("DELETE", "/c/8", k_auth).status, 200);
  EXPECT_EQ(h.request("GET", "/c/8", k_auth).status, 404);
  // Deleting a document that is already gone is reported as 404, not as a quiet success.
  EXPECT_EQ(h.request("DELETE", "/c/8", k_auth).status, 404);
  // An unknown collection answers like a missing document.
  EXPECT_EQ(h.request("GET", "/nope/1", k_auth).status, 404);

  r = h.request("OPTIONS", "/", k_auth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_NE(r.body.find("\"collections\""), std::string::npos) << r.body;

  // Each request carries the right token, so the status comes from the target or the body alone.
  // The ids probe the edges: 9223372036854775807 is 2^63 - 1 and parses, so it is merely not
  // found, while one more is refused. The 20-digit id is worth 1 and still refused, so the length
  // counts as well as the value.
  struct Case {
    const char *method, *target, *body;
    int status;
  } bad[] = {
      {"GET", "/c/0", "", 400},
      {"GET", "/c/x1", "", 400},
      {"GET", "/c/1x", "", 400},
      {"GET", "/c", "", 400},
      {"GET", "/c/9223372036854775807", "", 404},  // 19 digits, the largest id
      {"GET", "/c/9223372036854775808", "", 400},  // past 64 bits
      {"GET", "/c/00000000000000000001", "", 400},  // 20 digits
      {"POST", "/c/1", "{}", 400},
      {"PUT", "/c/1", "", 400},
      {"PUT", "/c/1", "{\"a\":", 400},
      {"PUT", "/c/1", "17", 400},
      {"PATCH", "/c/7", "[{\"op\":\"bogus\",\"path\":\"/a\"}]", 400},
      {"OPTIONS", "/c", "", 400},
      {"DELETE", "/c", "", 400},
  };
  for (const Case &c : bad) {
    r = h.request(c.method, c.target, k_auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
  // A name of 256 characters is a malformed request (400), unlike an unknown but acceptable name,
  // which gives 404.
  std::string long_name(256, 'n');
  EXPECT_EQ(h.request("GET", "/" + long_name + "/1", k_auth).status, 400);
}

TEST_F(Kur, TokenGuardsEveryRequest) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  // The document exists, so a refusal below cannot be mistaken for a missing document.
  put("c", "{\"a\":1}", 1);
  Http h(port);
  // No token gives 401 and a wrong one gives 403. The two stay distinct for documents, queries and
  // the WebSocket handshake alike.
  EXPECT_EQ(h.request("GET", "/c/1").status, 401);
  EXPECT_EQ(h.request("PUT", "/c/1", "", "{}").status, 401);
  EXPECT_EQ(h.request("GET", "/c/1", "X-Access-Token: wrong\r\n").status, 403);
  // One token has the right start and an extra character, the next lacks only its first character.
  // Both must fail, so a comparison that stops at the shorter length or accepts a part would show
  // here.
  EXPECT_EQ(h.request("GET", "/c/1", "X-Access-Token: " + k_token + "x\r\n").status, 403);
  EXPECT_EQ(h.request("GET", "/c/1", "X-Access-Token: " + k_token.substr(1) + "\r\n").status, 403);
  EXPECT_EQ(h.request("POST", "/", "", "@c/*").status, 401);
  EXPECT_EQ(h.request("GET", "/c/1", k_auth).status, 200);
  // The handshake itself is refused, before any upgrade to the line protocol.
  EXPECT_EQ(Ws(port).status, 401);
  EXPECT_EQ(Ws(port, "X-Access-Token: nope\r\n").status, 403);
  EXPECT_EQ(Ws(port, k_auth).status, 101);
}

// With read_anon set, a request without a token may read but not write. Password fields are cut
// out of user documents, and three collections are closed altogether, by document address and by
// query.
TEST_F(Kur, AnonymousReadersSeeNoSecrets) {
  ASSERT_EQ(open_db(k_token.c_str(), true), 0u);
  put("c", "{\"a\":1}", 1);
  put("users", "{\"name\":\"ann\",\"pwh\":\"HASH\",\"salt\":\"SALT\"}", 1);
  put("sessions", "{\"sid\":\"S\"}", 1);
  put("tickets", "{\"t\":\"T\"}", 1);
  put("acme", "{\"key\":\"K\"}", 1);
  Http h(port);
  Response r = h.request("GET", "/users/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("ann"), std::string::npos);
  EXPECT_EQ(r.body.find("HASH"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("SALT"), std::string::npos) << r.body;
  EXPECT_NE(h.request("GET", "/users/1", k_auth).body.find("HASH"), std::string::npos);  // the token sees all
  for (const char *c : {"sessions", "tickets", "acme"}) {
    EXPECT_EQ(h.request("GET", std::string("/") + c + "/1").status, 403) << c;
    EXPECT_EQ(h.request("POST", "/", "", std::string("@") + c + "/*").status, 403) << c;
  }
  EXPECT_EQ(h.request("POST", "/", "", "@users/[pwh = \"HASH\"]").status, 403);  // no oracle on hashes
  EXPECT_EQ(h.request("PUT", "/c/1", "", "{}").status, 403);
  EXPECT_EQ(h.request("DELETE", "/c/1").status, 403);
  // Queries arrive by POST whether they read or write, so the method cannot decide this. The
  // refusal has to come from what the query does.
  EXPECT_EQ(h.request("POST", "/", "", "@c/* | del").status, 403);
  EXPECT_EQ(h.request("POST", "/", "", "@c/* | apply {\"z\":1}").status, 403);
  r = h.request("POST", "/", "", "@c/*");
  EXPECT_EQ(r.status, 200);
  // A result line is CRLF, the id, a tab and the document in compact form, unlike the indented
  // form of a single GET.
  EXPECT_EQ(r.body, "\r\n1\t{\"a\":1}");

  Ws w(port);
  // An anonymous reader gets the connection, and each command is then judged on its own.
  ASSERT_EQ(w.status, 101);
  EXPECT_EQ(w.ask("k set c 1 {}"), "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_ACCESS_DENIED)));
  EXPECT_EQ(w.ask("k info"), "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_ACCESS_DENIED)));
  EXPECT_EQ(w.ask("k get sessions 1"), "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_ACCESS_DENIED)));
  std::string got = w.ask("k get users 1");
  EXPECT_NE(got.find("ann"), std::string::npos);
  EXPECT_EQ(got.find("HASH"), std::string::npos) << got;
  EXPECT_EQ(w.ask("k query c /* | del"), "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_ACCESS_DENIED)));
}

TEST_F(Kur, CorsPreflightAdmitsTheTokenHeader) {
  ASSERT_EQ(open_db(k_token.c_str(), false, "127.0.0.1", true), 0u);
  Http h(port);
  // The browser asks without the token (it never sends it on a preflight).
  Response r = h.request("OPTIONS", "/c/1",
                         "Origin: http://example.test\r\nAccess-Control-Request-Method: PUT\r\n"
                         "Access-Control-Request-Headers: x-access-token\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  // A browser sends a custom header on the real request only if the preflight reply lists it, so
  // without this entry no page could present the token.
  EXPECT_NE(r.header("access-control-allow-headers").find("X-Access-Token"), std::string::npos);
  EXPECT_NE(r.header("access-control-allow-methods").find("PUT"), std::string::npos);
  r = h.request("PUT", "/c/1", k_auth, "{}");
  EXPECT_EQ(r.status, 200);
  // The allow-origin header is needed on the real reply too, or the browser withholds that reply
  // from the page.
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST_F(Kur, QueriesOverHttp) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  for (int i = 1; i <= 300; ++i) put("c", "{\"i\":" + std::to_string(i) + "}", i);
  Http h(port);
  Response r = h.request("POST", "/", k_auth, "@c/[i > 0]");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  // Each result line has exactly one tab, between the id and the document, so 300 tabs mean 300
  // results.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\t'), 300);
  for (int i : {1, 150, 300}) {
    EXPECT_NE(r.body.find("\r\n" + std::to_string(i) + "\t{\"i\":" + std::to_string(i) + "}"), std::string::npos) << i;
  }

  r = h.request("POST", "/", k_auth, "@c/[i > 100] | count");
  EXPECT_EQ(r.status, 200);
  // Ids 101 to 300 match, which makes 200. A count is sent bare, without the leading CRLF or an
  // id.
  EXPECT_EQ(r.body, "200");
  // No match is still a success with an empty body, not a 404.
  r = h.request("POST", "/", k_auth, "@c/[i > 1000]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = h.request("POST", "/", k_auth + "X-Hints: explain\r\n", "@c/[i > 1000]");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("[COLLECTOR] PLAIN"), std::string::npos) << r.body;
  // The plan ends in a line of 20 dashes, and with no results nothing follows it. The next request
  // has one result, which starts right after the dashes.
  EXPECT_EQ(r.body.substr(r.body.size() - 20), "--------------------");
  r = h.request("POST", "/", k_auth + "X-Hints: explain\r\n", "@c/[i = 2]");
  EXPECT_NE(r.body.find("--------------------\r\n2\t{\"i\":2}"), std::string::npos) << r.body;
  // The /=5 form selects by document id, here the same number as the field i.
  r = h.request("POST", "/", k_auth, "@c/=5 | /i");
  EXPECT_EQ(r.body, "\r\n5\t{\"i\":5}");

  // Client mistakes are 400 with the reason, never 500.
  struct Case {
    const char *text;
  } bad[] = {{"@c/[i >"}, {"/[i > 1]"}, {"@c/[i = :x]"}, {"@c/* | skip 1 skip 2"}};
  for (const Case &c : bad) {
    r = h.request("POST", "/", k_auth, c.text);
    EXPECT_EQ(r.status, 400) << c.text << ": " << r.body;
    EXPECT_FALSE(r.body.empty()) << c.text;
  }
  // Queries that change data run too, and the connection stays usable.
  r = h.request("POST", "/", k_auth, "@c/[i > 290] | del | count");
  EXPECT_EQ(r.status, 200) << r.body;
  // 291 is the lowest id that i > 290 selects, so its absence shows that the deletion took effect
  // and where it began.
  EXPECT_EQ(h.request("GET", "/c/291", k_auth).status, 404);
}

TEST_F(KurConcurrency, SlowReaderIsHeldToTheQueueBound) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  const int n = 1500;
  fill(n, 2000);  // about 3 MB of results, twelve times the queue bound
  Http h(port, 4096);
  ASSERT_TRUE(h.send_request("POST", "/", k_auth, "@c/*"));
  // Read in small sips with pauses: the query runs far ahead of the reader unless held back.
  std::string got;
  int sips = 0;
  // Five bytes, the zero-length last chunk, end a chunked answer. The size test comes first so
  // that the subtraction cannot wrap on a short buffer. The documents hold no such bytes, so the
  // match cannot come early.
  auto ended = [&] { return got.size() > 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0; };
  while (!ended()) {
    // A read that brings nothing more ends the loop, and the checks below then report the
    // incomplete answer instead of the test hanging.
    if (!kurtest::fill(h.fd, got, 10000, 4096)) break;
    // Pausing on every 64th read only keeps the reader slow without stretching the test.
    if (++sips % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  // The raw bytes are handed back to the client, so its own parser decodes the status and the
  // chunks.
  h.buf = got;
  Response r = h.read();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\t'), n);
  const kur_stats s = stats();
  EXPECT_LE(s.queue_peak, KELU_READER_BUFFER_MIN + 4096) << "the queue grew past its bound";
  // A peak of zero would pass the upper bound without the queue ever being used.
  EXPECT_GT(s.queue_peak, 0u);
  // Slow is not stalled: a reader that keeps reading within the hold must get its whole answer.
  EXPECT_EQ(s.queries_cancelled, 0u);
}

TEST_F(KurConcurrency, ReaderThatLeavesCancelsItsQuery) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  fill(3000, 2000);
  {
    Http h(port, 4096);
    ASSERT_TRUE(h.send_request("POST", "/", k_auth, "@c/*"));
    std::string some;
    // Bytes have arrived, so the answer is under way before the reader leaves.
    ASSERT_TRUE(kurtest::fill(h.fd, some, 5000, 4096));
    // The query must still be running at this point, or there would be nothing left to cancel.
    ASSERT_TRUE(eventually([&] { return stats().queries_running == 1; }));
  }  // closed with most of the answer unread
  // The cancelled count is cumulative, so it is 1 here and 2 after the WebSocket round. The
  // running count must fall back to 0 as well.
  EXPECT_TRUE(eventually([&] { return stats().queries_cancelled == 1 && stats().queries_running == 0; }))
      << stats().queries_cancelled << " " << stats().queries_running;
  // The same over WebSocket.
  Ws *w = new Ws(port, k_auth);
  ASSERT_EQ(w->status, 101);
  ASSERT_TRUE(w->send_text("k query c /*"));
  ASSERT_TRUE(eventually([&] { return stats().queries_running == 1; }));
  // Deleting the client closes the connection at a chosen moment, while its query is still
  // running.
  delete w;
  EXPECT_TRUE(eventually([&] { return stats().queries_cancelled == 2 && stats().queries_running == 0; }));
}

TEST_F(KurConcurrency, ReaderTooFarBehindIsDroppedAndWritersGoOn) {
  // Set before open_db, which copies it into the options.
  hold_ms = 300;
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  fill(6000, 2000);  // about 12 MB: past the 1 MiB kept for a reader and the sockets' buffers
  Http a(port, 4096);
  ASSERT_TRUE(a.send_request("POST", "/", k_auth, "@c/*"));
  Ws w(port, k_auth);
  ASSERT_TRUE(w.send_text("k query c /*"));
  // Neither reads. A write to the collection they hold waits for their hold at most.
  ASSERT_TRUE(eventually([&] { return stats().queries_running == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on the test's own thread and needs the collection that both queries are reading. The 5 s
  // limit is far above the 300 ms hold and far below the default of 60 s, so it fails if the
  // writer has to wait for the readers themselves.
  put("c", "{\"i\":0}", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(eventually([&] { return stats().queries_cancelled == 2 && stats().queries_running == 0; }));
  // Both are dropped once what was kept for them is read.
  std::string got;
  while (kurtest::fill(a.fd, got, 10000)) {
  }
  // A cut answer must lack the closing zero chunk. That is how an HTTP client tells it from a
  // complete one.
  EXPECT_NE(got.substr(got.size() - 5), "0\r\n\r\n") << "the answer looked complete";
  bool closed = false;
  // Messages already sent may still arrive, so reading goes on until the close is seen or a read
  // times out.
  while (!closed && w.read(10000, &closed) != "TIMEOUT") {
  }
  EXPECT_TRUE(closed);
}

// The hold stays at 60 s here, so neither stalled reader is dropped and both queries are expected
// to be running still at the end.
TEST_F(KurConcurrency, TwoStalledReadersLeaveTheEndpointFree) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  fill(3000, 2000);
  Http a(port, 4096), b(port, 4096);
  ASSERT_TRUE(a.send_request("POST", "/", k_auth, "@c/*"));
  ASSERT_TRUE(b.send_request("POST", "/", k_auth, "@c/*"));
  ASSERT_TRUE(eventually([&] { return stats().queries_running == 2; }));
  // Neither reads; documents and another query are still answered, also while the store's log
  // waits for them to take a savepoint.
  ASSERT_EQ(zval_request_savepoint(db->store), 0u);
  // Gives the requested savepoint time to be waiting on the two readers before the requests below
  // are made.
  std::this_thread::sleep_for(300ms);
  Http h(port);
  EXPECT_EQ(h.request("GET", "/c/3", k_auth).status, 200);
  Response r = h.request("POST", "/", k_auth, "@c/[i > 2990] | /i");
  EXPECT_EQ(r.status, 200);
  // i > 2990 selects 2991 to 3000, ten documents.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\t'), 10);
  Ws w(port, k_auth);
  EXPECT_EQ(w.ask("k query c /[i = 4] | /i"), "k\t4\t{\"i\":4}");
  // The answered query leaves the count just after its last line went out.
  EXPECT_TRUE(eventually([&] { return stats().queries_running == 2; })) << stats().queries_running;
  EXPECT_LE(stats().queue_peak, KELU_READER_BUFFER_MIN + 4096);
}

TEST_F(Kur, WebSocketCommands) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  Ws w(port, k_auth);
  ASSERT_EQ(w.status, 101);
  const std::string help = w.ask("?");
  // The exact size catches any change to the help text, so a new command means a new number here.
  EXPECT_EQ(help.size(), 403u);
  EXPECT_EQ(help.substr(0, 11), "<key> info\n");
  EXPECT_EQ(help.substr(help.size() - 14), "\n<key> <query>");
  EXPECT_EQ(w.ask("  ?  "), help);

  // These replies add a detail after the registered error text, so the expected strings are put
  // together from both parts.
  const std::string premature = "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_INVALID_MESSAGE)) +
                                " Premature end of message";
  const std::string bad_id = "k ERROR: " + std::string(zvlog_explain(KUR_ERROR_WS_INVALID_MESSAGE)) +
                             " Invalid document id specified";
  // The rows share one connection and one database and run in order: set stores 5, so add yields
  // 6, which is later deleted and looked up in vain. After rmc the last lookup fails with 70004,
  // no longer 75001, because the collection itself is gone.
  struct Case {
    const char *msg;
    std::string reply;
    // Needed where a query returns rows, since the bare key then follows as a separate message.
    // Left unread, it would be taken for the reply to the next row.
    std::string more = "";  // a query's end line
  } cases[] = {
      {"k set c 5 {\"a\":1}", "k\t5"},
      {"k add c {\"a\":2}", "k\t6"},
      {"k\tget c 5", "k\t5\t{\n \"a\": 1\n}"},
      {"k g c 6", "k\t6\t{\n \"a\": 2\n}"},
      {"k patch c 5 {\"b\":2}", "k\t5"},
      {"k idx c 4 /s", "k"},
      {"k rmi c 4 /s", "k"},
      {"k del c 6", "k\t6"},
      {"k get c 6", "k ERROR: " + std::string(zvlog_explain(75001))},
      {"k get c", premature},
      {"k get", premature},
      {"k set c 5", premature},
      {"k get c 0", bad_id},
      {"k get c abc", bad_id},
      {"k get c 12345678901234567890", bad_id},
      {"k add c {nope", "k ERROR: " + std::string(zvlog_explain(86004))},
      {"key-1 query c /[a = 1] | /a", "key-1\t5\t{\"a\":1}", "key-1"},
      {"k query c /[a = 9]", "k"},
      {"k query c /* | count", "k\t1"},
      {"k @c/[a = 1] | count", "k\t1"},
      {"k query c /[a >", "k ERROR: " + std::string(zvlog_explain(87001))},
      {"k rmc c", "k"},
      {"k get c 5", "k ERROR: " + std::string(zvlog_explain(70004))},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(w.ask(c.msg), c.reply) << c.msg;
    if (!c.more.empty()) {
      EXPECT_EQ(w.read(), c.more) << c.msg;
    }
  }

  std::string info = w.ask("k i");
  EXPECT_EQ(info.substr(0, 2), "k\t");
  EXPECT_NE(info.find("\"version\""), std::string::npos);
  // The collection was removed by the table above, and this set brings it back.
  ASSERT_EQ(w.ask("k set c 1 {\"a\":1}"), "k\t1");
  std::string ex = w.ask("k explain c /[a = 1]");
  // An explained query sends three messages: the plan, the matching row and the end line.
  EXPECT_EQ(ex.substr(0, 10), "k\texplain\t") << ex;
  EXPECT_EQ(w.read(), "k\t1\t{\"a\":1}");
  EXPECT_EQ(w.read(), "k");

  // Blank messages are ignored; the connection stays.
  ASSERT_TRUE(w.send_text(""));
  // Neither message may be answered. A reply to either would be read in place of the document
  // asked for next.
  ASSERT_TRUE(w.send_text("  \t "));
  EXPECT_EQ(w.ask("k get c 1"), "k\t1\t{\n \"a\": 1\n}");
}

// A message with no command, a key of 37 characters or a collection name of 256 ends the
// connection without a reply. A known command with missing arguments only gets an error line and
// keeps it.
TEST_F(Kur, WebSocketClosesOnMalformedMessages) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  const std::string cases[] = {"onlykey", std::string(37, 'k') + " get c 1", "k get " + std::string(256, 'c') + " 1"};
  for (const std::string &m : cases) {
    // A new connection for each case, as the one before has been closed.
    Ws w(port, k_auth);
    ASSERT_EQ(w.status, 101);
    ASSERT_TRUE(w.send_text(m));
    bool closed = false;
    // An empty result alone is not enough, so the closed flag tells a close from an empty message.
    EXPECT_EQ(w.read(5000, &closed), "") << m.substr(0, 40);
    EXPECT_TRUE(closed) << m.substr(0, 40);
  }
}

TEST_F(KurConcurrency, WebSocketQueriesComeInOrderAndHoldBack) {
  ASSERT_EQ(open_db(k_token.c_str()), 0u);
  fill(2000, 2000);  // about 4 MB
  Ws w(port, k_auth);
  ASSERT_TRUE(w.send_text("a query c /*"));
  // Sent before anything of the first answer is read, so both queries are pending on one
  // connection and their lines could mix if they were not kept in order.
  ASSERT_TRUE(w.send_text("b query c /[i = 7] | /i"));
  // The first query's results, then its end line, then the second's.
  int n = 0;
  // The loop counts messages that start with the first key and a tab. The first message that does
  // not is left in m, and it must be that query's end line.
  std::string m;
  while ((m = w.read()).rfind("a\t", 0) == 0) n++;
  EXPECT_EQ(n, 2000);
  EXPECT_EQ(m, "a");
  EXPECT_EQ(w.read(), "b\t7\t{\"i\":7}");
  EXPECT_EQ(w.read(), "b");
  EXPECT_LE(stats().queue_peak, KELU_READER_BUFFER_MIN + 4096);
}

}  // namespace
