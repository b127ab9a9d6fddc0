// Response helpers (gzip threshold, bodies that do not compress, JSON), the attached-record
// list (replace, remove, dispose, callbacks outside the request mutex) and the chat markup
// allow-list against the usual injection shapes.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ravlo_extra.h"
#include "rv_wf_fixture.h"

namespace {

// The answer send_handler gives. The route holds a bare pointer to it, so a test keeps its specs
// as locals that stay in scope while requests run.
struct body_spec {
  std::string body;
  bool gzip;
};

int send_handler(rv_wf_req *req, void *ud) {
  auto *b = (body_spec *)ud;
  // The flag goes to the helper unchanged, so whether the body is really compressed is the
  // helper's decision, which is what the tests look at.
  return rvx_response_send(req, "application/json", b->body.data(), b->body.size(), b->gzip);
}

int json_handler(rv_wf_req *req, void *) {
  KUL *k = nullptr;
  if (kul_from_json(&k, "{\"a\":[1,\"x\"],\"b\":true}")) return 500;
  int r = rvx_response_json(req, k, 0, false);
  // The handler owns the document and destroys it once the helper has returned, keeping the result
  // in r until then.
  kul_destroy(&k);
  return r;
}

class RvxResponse : public rvtest::WfServer {};

// Looks a header up without regard to the case the server wrote it in; name itself must be given
// in lower case. A header that is absent gives "", which the tests read as "not sent".
std::string header_of(const std::string &resp, const std::string &name) {
  size_t end = resp.find("\r\n\r\n");
  std::string head = resp.substr(0, end);
  // Lower-casing changes bytes but not their positions, so an offset found in head also fits resp,
  // and the value is cut from there with its case intact.
  for (char &c : head) c = (char)tolower((unsigned char)c);
  // The line break before and the colon after tie the name to a whole header name, so "vary"
  // cannot match inside a longer one.
  size_t p = head.find("\r\n" + name + ":");
  if (p == std::string::npos) return "";
  // Steps over the line break (2), the name and the colon (1): for "vary" the value starts at p +
  // 7.
  size_t v = p + 2 + name.size() + 1;
  size_t e = head.find("\r\n", v);
  std::string val = resp.substr(v, e - v);
  while (!val.empty() && val[0] == ' ') val.erase(0, 1);
  return val;
}

std::string gunzip(const std::string &z) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  // One MiB is the room for the unpacked body. A larger one fails to decompress and gives the
  // marker below, as damaged data does; n then trims the buffer to the real length.
  std::string out(1 << 20, '\0');
  size_t n = 0;
  libdeflate_result r = libdeflate_gzip_decompress(d, z.data(), z.size(), out.data(), out.size(), &n);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "(bad gzip)";
  out.resize(n);
  return out;
}

TEST_F(RvxResponse, GzipFromThresholdOnAndOnlyWhenAsked) {
  // One byte to each side of the threshold: 255 bytes stay plain, 256 are compressed. A run of one
  // letter shrinks well even with the gzip header and trailer added.
  std::string small(255, 'a'), big(256, 'a');
  body_spec s255{small, true}, s256{big, true}, plain{big, false};
  add("/s255", send_handler, &s255);
  add("/s256", send_handler, &s256);
  add("/plain", send_handler, &plain);
  start();
  // gzip stands second and carries a weight, so the server has to read the list and not just
  // compare the whole value.
  const std::string gz = "Accept-Encoding: deflate, gzip;q=0.5\r\n";
  std::string r = get("/s255", gz);
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-encoding"), "");
  EXPECT_EQ(body_of(r), small);
  r = get("/s256", gz);
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-encoding"), "gzip");
  // The same address gives different bytes depending on the request header, and a cache has to be
  // told so.
  EXPECT_EQ(header_of(r, "vary"), "accept-encoding");
  EXPECT_LT(body_of(r).size(), big.size());
  EXPECT_EQ(gunzip(body_of(r)), big);
  r = get("/plain", gz);
  EXPECT_EQ(header_of(r, "content-encoding"), "");
  EXPECT_EQ(body_of(r), big);
}

// The caller's gzip flag is a wish: a client that does not take gzip gets the plain body.
TEST_F(RvxResponse, GzipOnlyForClientsThatAcceptIt) {
  // Well past the 256-byte threshold and easy to compress, so the request header alone decides the
  // outcome of each case.
  std::string big(1000, 'a');
  body_spec b{big, true};
  add("/b", send_handler, &b);
  start();
  const struct {
    const char *headers;
    bool gzip;
  } cases[] = {
      {"", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip;q=0, deflate\r\n", false},
      {"Accept-Encoding: gzip; q=0.000\r\n", false},
      {"Accept-Encoding: GZIP\r\n", true},
      {"Accept-Encoding: br, gzip;q=0.1\r\n", true},
      {"Accept-Encoding: *\r\n", true},
  };
  for (const auto &c : cases) {
    std::string r = get("/b", c.headers);
    EXPECT_EQ(status_of(r), 200) << c.headers;
    EXPECT_EQ(header_of(r, "content-encoding"), c.gzip ? "gzip" : "") << c.headers;
    EXPECT_EQ(c.gzip ? gunzip(body_of(r)) : body_of(r), big) << c.headers;
  }
}

TEST_F(RvxResponse, BodyThatDoesNotCompressGoesAsIs) {
  // A fixed seed gives the same bytes on each run. At 4096 bytes the body is over the threshold,
  // so it stays plain because of its content and not its size.
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char &c : noise) c = (char)(rng() & 0xff);
  body_spec b{noise, true};
  add("/noise", send_handler, &b);
  start();
  std::string r = get("/noise", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-encoding"), "");
  EXPECT_EQ(body_of(r), noise);
}

TEST_F(RvxResponse, JsonDocumentIsCompactJson) {
  add("/j", json_handler);
  start();
  std::string r = get("/j");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  EXPECT_EQ(body_of(r), "{\"a\":[1,\"x\"],\"b\":true}");
}

// ---- Attached records ----

struct rec {
  // Must stay the first member: the list knows just the rvx_data, and the callbacks cast that
  // pointer back to rec.
  rvx_data head;
  int id;
  // A pointer and not a vector, because make() gets the record from calloc, which runs no
  // constructors.
  std::vector<std::string> *log;
  rv_http_request *http;
};

// Whether another thread could take the request mutex now (it is free of this thread).
bool mutex_free(rv_http_request *http) {
  bool ok = false;
  // The try has to come from another thread. The fixture's mutex is recursive, so a trylock by the
  // thread that already holds it would succeed and hide the lock.
  std::thread t([&] {
    if (pthread_mutex_trylock(&http->mtx) == 0) {
      ok = true;
      pthread_mutex_unlock(&http->mtx);
    }
  });
  t.join();
  return ok;
}

void rec_close(rvx_data *d) {
  auto *r = (rec *)d;
  // A callback run under the mutex logs "close2(locked)" in place of "close2", so the exact
  // comparisons of events() also check the locking.
  r->log->push_back("close" + std::to_string(r->id) + (mutex_free(r->http) ? "" : "(locked)"));
}

void rec_dispose(rvx_data *d) {
  auto *r = (rec *)d;
  r->log->push_back("dispose" + std::to_string(r->id) + (mutex_free(r->http) ? "" : "(locked)"));
  // Frees what make() allocated, and comes last because the log line still reads the record.
  free(r);
}

class RvxData : public ::testing::Test {
 protected:
  // Zeroed, so user_data starts as an empty list. No server is involved; the tests drive the list
  // functions on this bare request.
  rv_http_request http{};
  std::vector<std::string> log;
  void SetUp() override {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&http.mtx, &a);
    pthread_mutexattr_destroy(&a);
  }
  void TearDown() override {
    // Comes before the mutex is destroyed: the callbacks of records still attached probe the mutex
    // and write to the log.
    rvx_data_dispose_all(&http);
    pthread_mutex_destroy(&http.mtx);
  }
  // Makes a record that the list owns once it is pushed or set. Without own_dispose the dispose
  // callback is null, and the list frees the record itself as a single block.
  rvx_data *make(int kind, int id, bool own_dispose = true) {
    auto *r = (rec *)calloc(1, sizeof(rec));
    r->head.kind = kind;
    r->head.close = rec_close;
    r->head.dispose = own_dispose ? rec_dispose : nullptr;
    r->id = id;
    r->log = &log;
    r->http = &http;
    return &r->head;
  }
  // The ids from the head of the list on. A push goes to the front, so pushing 1, 2, 3 reads "3 2
  // 1 ".
  std::string order() {
    std::string s;
    for (rvx_data *d = (rvx_data *)http.user_data; d; d = d->next) s += std::to_string(((rec *)d)->id) + " ";
    return s;
  }
  std::string events() {
    std::string s;
    for (auto &e : log) s += e + " ";
    // Emptied on each call, so a test sees just the callbacks since its last look.
    log.clear();
    return s;
  }
};

TEST_F(RvxData, SetReplacesSameKindInPlaceOutsideTheMutex) {
  rvx_data_push(&http, make(1, 1));
  rvx_data_push(&http, make(2, 2));
  rvx_data_push(&http, make(3, 3));
  EXPECT_EQ(order(), "3 2 1 ");
  // Kind 2 is present, so record 20 takes the place of record 2 between 3 and 1, and the old
  // record is closed and disposed of.
  rvx_data_set(&http, make(2, 20));
  EXPECT_EQ(order(), "3 20 1 ");
  EXPECT_EQ(events(), "close2 dispose2 ");
  // No record of kind 4 exists, so this set acts as a push to the front and no callback runs.
  rvx_data_set(&http, make(4, 4, false));
  EXPECT_EQ(order(), "4 3 20 1 ");
  EXPECT_EQ(events(), "");
  EXPECT_EQ(((rec *)rvx_data_find(&http, 3))->id, 3);
  EXPECT_EQ(rvx_data_find(&http, 9), nullptr);
}

TEST_F(RvxData, RemoveTakesEveryRecordOfTheKind) {
  rvx_data_push(&http, make(1, 1));
  rvx_data_push(&http, make(2, 2));
  rvx_data_push(&http, make(1, 3));
  rvx_data_remove(&http, 1);
  EXPECT_EQ(order(), "2 ");
  // Both matches are closed, in list order, before the first is disposed of, so a close callback
  // may still look at the other records being removed.
  EXPECT_EQ(events(), "close3 close1 dispose3 dispose1 ");
  rvx_data_remove(&http, 7);
  EXPECT_EQ(events(), "");
}

TEST_F(RvxData, DisposeAllClosesEverythingThenDisposes) {
  rvx_data_push(&http, make(1, 1));
  rvx_data_push(&http, make(2, 2, false));  // freed as one block
  rvx_data_dispose_all(&http);
  EXPECT_EQ(http.user_data, nullptr);
  // Record 2 shows a close but no dispose, as it has no dispose callback.
  EXPECT_EQ(events(), "close2 close1 dispose1 ");
}

// ---- Chat markup ----

std::string html(const char *json) {
  zvpool *pool = zvpool_create(0);
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(json, &n, pool), 0u) << json;
  char *h = nullptr;
  zvrc rc = rvx_json_to_html(n, &h);
  // Keeps three outcomes apart in the table: a refused tree, a call that gave no string, and the
  // text, which may be empty when an element was dropped. It copies the text, so h can be freed.
  std::string s = rc == ZV_ERROR_INVALID_VALUE ? "(refused)" : h ? h : "(null)";
  free(h);
  zvpool_destroy(pool);
  return s;
}

TEST(RvxHtml, AllowListTable) {
  // The J delimiter is needed because the JSON contains )" as in "alert(1)", which would end a
  // plain raw string. Tag names match by exact case, so "B" is kept and "b" dropped, while
  // attribute names such as HREF match in either case. A bad attribute is left out and its element
  // stays; a control byte in text or in a kept attribute refuses the whole tree, but one in a
  // dropped attribute does not.
  struct {
    const char *json;
    const char *html;
  } cases[] = {
      // Text and the five special characters.
      {R"J("x < y & \"z\" 'w' >")J", "x &lt; y &amp; &quot;z&quot; &#39;w&#39; &gt;"},
      {R"J({"t":"B","c":["x < y"]})J", "<B>x &lt; y</B>"},
      {R"J({"t":"b","c":["x"]})J", ""},
      {R"J(["a",{"t":"I","c":["b"]},1,true,null])J", "a<I>b</I>"},
      {R"J({"t":"P","c":[{"t":"STRONG","c":["s"]},{"t":"BR"}]})J", "<P><STRONG>s</STRONG><BR/></P>"},
      {R"J({"t":"UL","c":[{"t":"LI","c":["1"]},{"t":"LI"}]})J", "<UL><LI>1</LI><LI></LI></UL>"},
      // Elements outside the list go with their content.
      {R"J({"t":"SCRIPT","c":["alert(1)"]})J", ""},
      {R"J({"t":"script","c":["alert(1)"]})J", ""},
      {R"J({"t":"DIV","a":{"data-x":"1"},"c":["in div"]})J", ""},
      {R"J({"t":"IFRAME","a":{"src":"https://e.org"}})J", ""},
      {R"J({"t":"SVG","c":[{"t":"B","c":["x"]}]})J", ""},
      {R"J({"t":"B><SCRIPT","c":["x"]})J", ""},
      {R"J({"t":"IMG SRC=x ONERROR=alert(1)"})J", ""},
      {R"J({"c":["no tag"]})J", ""},
      {R"J({"t":5,"c":["x"]})J", ""},
      // Attributes: title and alt anywhere, href on A, src on IMG, nothing else.
      {R"J({"t":"A","a":{"href":"javascript:alert(1)","title":"t"},"c":["x"]})J", "<A target=_blank title=\"t\">x</A>"},
      {R"J({"t":"A","a":{"href":"https://e.org/?a=1&b=2"},"c":["x"]})J",
       "<A target=_blank href=\"https://e.org/?a=1&amp;b=2\">x</A>"},
      {R"J({"t":"A","a":{"HREF":"MAILTO:a@e.org"},"c":["m"]})J", "<A target=_blank href=\"MAILTO:a@e.org\">m</A>"},
      {R"J({"t":"A","a":{"href":"http://e.org","onclick":"x()","target":"_self","class":"c","style":"s"}})J",
       "<A target=_blank href=\"http://e.org\"></A>"},
      {R"J({"t":"IMG","a":{"src":"https://e.org/i.png","onerror":"alert(1)","alt":"pic"}})J",
       "<IMG src=\"https://e.org/i.png\" alt=\"pic\"/>"},
      {R"J({"t":"IMG","a":{"src":"data:image/svg+xml;base64,PHN2Zz4="}})J", "<IMG/>"},
      {R"J({"t":"IMG","a":{"href":"https://e.org"}})J", "<IMG/>"},
      {R"J({"t":"SPAN","a":{"src":"https://e.org","title":""},"c":["s"]})J", "<SPAN title>s</SPAN>"},
      // Schemes hidden by blanks, control bytes, entities or case.
      {R"J({"t":"A","a":{"href":" javascript:alert(1)"}})J", "<A target=_blank></A>"},
      {R"J({"t":"A","a":{"href":"java\tscript:alert(1)"}})J", "<A target=_blank></A>"},
      {R"J({"t":"A","a":{"href":"JaVaScRiPt:alert(1)"}})J", "<A target=_blank></A>"},
      {R"J({"t":"A","a":{"href":"&#106;avascript:alert(1)"}})J", "<A target=_blank></A>"},
      {R"J({"t":"A","a":{"href":"http://e.org/\u0000x"}})J", "(refused)"},
      {R"J({"t":"A","a":{"href":"https://e.org/ onmouseover=alert(1)"}})J", "<A target=_blank></A>"},
      {R"J({"t":"A","a":{"href":"//e.org"}})J", "<A target=_blank></A>"},
      // Breaking out of an attribute value or a tag.
      {R"J({"t":"SPAN","a":{"title":"\"><script>alert(1)</script>"},"c":["s"]})J",
       "<SPAN title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">s</SPAN>"},
      {R"J({"t":"SPAN","a":{"title":"a'b\"c"}})J", "<SPAN title=\"a&#39;b&quot;c\"></SPAN>"},
      {R"J("</B><script>alert(1)</script>")J", "&lt;/B&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"J("&lt;b&gt;")J", "&amp;lt;b&amp;gt;"},
      {R"J({"t":"B","a":"x","c":"not an array"})J", "<B></B>"},
      // Control bytes would cut the text or hide inside it: the whole tree is refused.
      {R"J({"t":"IMG","a":{"src":"http://x/","alt":"\u0000\""}})J", "(refused)"},
      {R"J(["ok",{"t":"B","c":["a\u0000b"]}])J", "(refused)"},
      {R"J({"t":"SPAN","a":{"title":"\u0001"}})J", "(refused)"},
      {R"J({"t":"SPAN","a":{"data-x":"\u0000"},"c":["s"]})J", "<SPAN>s</SPAN>"},
      {R"J("del\u007f")J", "(refused)"},
      {R"J("esc\u001b[31m")J", "(refused)"},
      {R"J("tab\tline\nret\r")J", "tab\tline\nret\r"},
  };
  for (auto &c : cases) EXPECT_EQ(html(c.json), c.html) << c.json;
  char *empty = nullptr;
  // No tree is not an error: the result is an allocated empty string, which the caller frees like
  // any other.
  ASSERT_EQ(rvx_json_to_html(nullptr, &empty), 0u);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);
}

TEST(RvxHtml, PlainTextIsEscapedAndControlBytesRefused) {
  struct {
    // A std::string because one input holds a zero byte: "a\0b" is built with its length of 3,
    // where a C string would end after the "a".
    std::string in;
    const char *html;  // null: refused
  } cases[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"Bye & \"see\" you 'soon'", "Bye &amp; &quot;see&quot; you &#39;soon&#39;"},
      {"", ""},
      {std::string("a\0b", 3), nullptr},
      {"bell\a", nullptr},
      {"two\nlines", "two\nlines"},
  };
  for (auto &c : cases) {
    char *h = nullptr;
    zvrc rc = rvx_text_to_html(c.in.data(), c.in.size(), &h);
    if (c.html) {
      // Stops the test on failure, before h is compared as a string.
      ASSERT_EQ(rc, 0u) << c.in;
      EXPECT_STREQ(h, c.html);
    } else {
      EXPECT_EQ(rc, (zvrc)ZV_ERROR_INVALID_VALUE) << c.in;
      // A refusal leaves the output null, so the free below does nothing in that case.
      EXPECT_EQ(h, nullptr);
    }
    free(h);
  }
}

}  // namespace
