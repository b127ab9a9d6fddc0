// Request data: query and url-encoded values, multipart bodies (whole and split at every offset
// on the wire), boundary rules, streamed bodies spooled only for routes that ask for them, the
// multipart push parser (whole, byte by byte and split at every offset) and bodies handed to a
// route's sink as they arrive.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <atomic>
#include <set>
#include <vector>
#include <string>

#include "rv_wf.h"
#include "rv_wf_fixture.h"
#include "rv_test_wait.h"
#include "zvpool.h"

namespace {

using rvtest::WfServer;

// Prints pairs as "[key=value]" in list order, so one string comparison checks content, order and
// count. Extra pairs, which multipart parts use for the file name and content type, follow the
// value as " key:value"; extra may be null.
std::string dump(const rv_pairs &list) {
  std::string out;
  for (rv_pair *p = list.first; p; p = p->next) {
    out += "[" + std::string(p->key, p->key_len) + "=" + std::string(p->val, p->val_len);
    for (rv_pair *x = p->extra ? p->extra->first : nullptr; x; x = x->next) {
      out += " " + std::string(x->key, x->key_len) + ":" + std::string(x->val, x->val_len);
    }
    out += "]";
  }
  return out;
}

// Echoes what the server parsed: the pairs, the body length after '#', then "#mp" or "#ue" for the
// form type. A body that is not a form leaves just the length, such as "#10". It returns 1 once
// the response is written.
int h_form(rv_wf_req *req, void *) {
  std::string out = dump(req->form_params) + "#" + std::to_string(req->body_len);
  if (req->flags & RV_WF_FORM_MULTIPART) out += "#mp";
  if (req->flags & RV_WF_FORM_URLENCODED) out += "#ue";
  rv_http_response_write(req->http, 200, "text/plain", out.data(), (int64_t)out.size());
  return 1;
}

// The spool files in /tmp, where other processes on the machine may spool too.
std::set<std::string> spool_files() {
  std::set<std::string> names;
  DIR *d = opendir("/tmp");
  // If the directory cannot be opened the loop ends at once and the set is empty. The 13 is the
  // length of "rv-wf-stream-", so names are matched by prefix.
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (strncmp(e->d_name, "rv-wf-stream-", 13) == 0) names.insert(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

// True when no spool file absent from before is left: another process's upload in flight ends
// within the wait, a file this server leaked stays.
bool no_new_spool_files(const std::set<std::string> &before) {
  // Each poll lists the directory afresh. Names in before that have vanished since do not matter,
  // because the check looks for additions only.
  return rvtest_wait([&] {
    for (const std::string &n : spool_files())
      if (!before.count(n)) return false;
    return true;
  });
}

class RvWfData : public WfServer {
 protected:
  // Both routes share a handler and differ in RV_WF_STREAM_BODY, so a difference in the answers
  // comes from that flag. A file_max of 0 does not mean a limit of zero bytes:
  // StreamedFormIsParsed passes 0 and its 7-byte body is accepted.
  void start_with(int32_t file_max) {
    add("/form", h_form, nullptr, RV_WF_POST);
    add("/upload", h_form, nullptr, RV_WF_POST | RV_WF_STREAM_BODY);
    rv_wf_server_spec spec{};
    spec.request_file_max_size = file_max;
    start(spec);
  }
  std::string post(const std::string &target, const std::string &ctype, const std::string &body) {
    return request("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + ctype +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Sends the whole body as one chunk, with the size in hex as HTTP requires: 11 bytes go out as
  // "b". It must not be used for an empty body, whose "0" size line would already end the request
  // and leave a second "0" chunk behind it.
  std::string chunked(const std::string &target, const std::string &body) {
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    char len[16];
    snprintf(len, sizeof(len), "%zx", body.size());
    raw += std::string(len) + "\r\n" + body + "\r\n0\r\n\r\n";
    return request(raw);
  }
};

// The boundary "XyZ 1" contains a space, so the Content-Type header has to quote it. The second
// part's data holds two near misses: the full boundary without a line break before it, and a line
// break followed by a boundary that is cut short. Both must survive as data.
const std::string k_mp_body =
    "--XyZ 1\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "first\r\n"
    "--XyZ 1\r\n"
    "content-disposition: form-data; name=\"pic\"; filename=\"p q.png\"\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "\r\n"
    "x--XyZ 1y\r\n--XyZ\r\n"
    "--XyZ 1--\r\n";

}  // namespace

TEST(RvWfParams, QueryAndFormRules) {
  // Pairs are split before they are decoded, and at the first '=': "t%3D=%26" gives the key "t="
  // and the value "&", printed as "[t==&]". An empty stretch between separators still makes a
  // pair, so "&" gives "[=]", while empty text gives none.
  struct {
    const char *text;
    const char *pairs;
  } cases[] = {
      {"a=1&b=2%203&c", "[a=1][b=2 3][c=]"},
      {"a&&b", "[a=][=][b=]"},
      {"x=1&y", "[x=1][y=]"},
      {"k=a=b", "[k=a=b]"},
      {"s=a+b&t%3D=%26", "[s=a b][t==&]"},
      {"", ""},
      {"&", "[=]"},
  };
  for (const auto &c : cases) {
    zvpool *pool = zvpool_create(0);
    rv_pairs list{};
    // The parser takes a mutable buffer, so each case gets its own copy. The list is printed
    // before the pool it was built with is destroyed.
    std::string text = c.text;
    ASSERT_EQ(rv_wf_params_parse(pool, &list, text.data(), text.size()), 0u);
    EXPECT_EQ(dump(list), c.pairs) << c.text;
    zvpool_destroy(pool);
  }
}

TEST_F(RvWfData, UrlEncodedForm) {
  start_with(0);
  std::string r = post("/form", "application/x-www-form-urlencoded", "user=a+b&pw=%21x");
  // The length counts the bytes as sent, not as decoded: "user=a+b" is 8, '&' is 1 and "pw=%21x"
  // is 7, which makes 16.
  EXPECT_EQ(body_of(r), "[user=a b][pw=!x]#16#ue");
}

TEST_F(RvWfData, MultipartWholeAndSplit) {
  start_with(0);
  std::string expect = "[a=first][pic=x--XyZ 1y\r\n--XyZ filename:p q.png content-type:image/png]#" +
                       std::to_string(k_mp_body.size()) + "#mp";
  std::string head = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=\"XyZ 1\"\r\n"
                     "Content-Length: " + std::to_string(k_mp_body.size()) + "\r\n\r\n";
  std::string raw = head + k_mp_body;
  EXPECT_EQ(body_of(request(raw)), expect);
  // The cut moves through the request head as well as the body, so header lines, boundaries and
  // data are all split at some point. Each round uses a new connection.
  for (size_t cut = 1; cut < raw.size(); ++cut) {
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, raw.substr(0, cut));
    // The pause makes it likely that the server reads the first piece by itself instead of both at
    // once.
    usleep(100);
    rvtest::send_all(fd, raw.substr(cut));
    std::string pending;
    EXPECT_EQ(body_of(rvtest::read_response(fd, pending)), expect) << cut;
    close(fd);
  }
}

TEST_F(RvWfData, MultipartInvalidBodiesAreRefused) {
  start_with(0);
  const char *ct = "multipart/form-data; boundary=B";
  struct {
    const char *body;
    bool ok;
  } cases[] = {
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", true},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--", true},
      {"xx--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", false},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n", false},
      {"--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--\r\n", false},
      {"--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--B--\r\n", false},
      {"--B\r\nContent-Dispositionx: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", false},
      {"--B\r\nbad header\r\n\r\nv\r\n--B--\r\n", false},
      {"--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--B--\r\n", false},
  };
  for (const auto &c : cases) {
    std::string r = post("/form", ct, c.body);
    if (c.ok) {
      // The prefix stops inside the length because the two accepted bodies differ by the final
      // line break: 59 bytes with it and 57 without. Both answers begin with "[a=v]#5".
      EXPECT_EQ(body_of(r).substr(0, 7), "[a=v]#5") << c.body;
    } else {
      EXPECT_EQ(status_of(r), 400) << c.body << "\n" << r;
      EXPECT_NE(r.find("connection: close"), std::string::npos) << r;
      EXPECT_NE(body_of(r).find("Bad Request: the form data is malformed"), std::string::npos) << r;
    }
  }
}

TEST_F(RvWfData, BoundaryRules) {
  start_with(0);
  std::string part = "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  // RFC 2046 allows a boundary of at most 70 characters, so these two lengths sit on either side
  // of the limit.
  std::string b70(70, 'b'), b71(71, 'b');
  EXPECT_EQ(body_of(post("/form", "multipart/form-data; boundary=" + b70, "--" + b70 + part + "--" + b70 + "--"))
                .substr(0, 5),
            "[a=v]");
  // Refused with the reason, before the body is read.
  for (const std::string &ct : {"multipart/form-data; boundary=" + b71, std::string("multipart/form-data; charset=x"),
                                std::string("multipart/form-data; boundary=a<b"),
                                std::string("multipart/form-data; boundary="),
                                std::string("multipart/form-data; boundary=\"\"")}) {
    // The body is delimited by the 71-byte boundary, so for the first type the body itself would
    // match. Checking the reason as well as the status tells a refused boundary from a malformed
    // body.
    std::string r = post("/form", ct, "--" + b71 + part + "--" + b71 + "--");
    EXPECT_EQ(status_of(r), 400) << ct << "\n" << r;
    EXPECT_NE(body_of(r).find("the multipart boundary is missing, empty, over 70 characters"), std::string::npos) << r;
  }
  EXPECT_EQ(body_of(post("/form", "multipart/form-data", "x")), "#1");  // no parameters: not a form
  // The parameter name is matched without regard to case here. The value has to be quoted because
  // it contains separators such as '(' and '/'.
  EXPECT_EQ(body_of(post("/form", "multipart/form-data; Boundary=\"a'()+_,-./:=?\"",
                         "--a'()+_,-./:=?" + part + "--a'()+_,-./:=?--"))
                .substr(0, 5),
            "[a=v]");
}

TEST_F(RvWfData, StreamedBodiesOnlyForUploadRoutes) {
  start_with(10);
  // Taken before the first upload, so that files already in /tmp are not counted as leaks at the
  // end.
  const std::set<std::string> before = spool_files();
  std::string r = chunked("/upload", "0123456789");
  EXPECT_EQ(body_of(r), "#10");
  r = chunked("/upload", "0123456789a");  // over the limit: answered, then closed
  EXPECT_EQ(status_of(r), 413) << r;
  EXPECT_NE(r.find("connection: close"), std::string::npos) << r;
  // A length known to be over the limit is refused before a byte of the body is sent.
  int fd = rvtest::connect_to(port);
  // The client announces a body and waits for permission to send it. Getting 413 as the first
  // status, rather than 100, shows that the length alone decided, and the connection must then be
  // closed.
  rvtest::send_all(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\nExpect: 100-continue\r\n\r\n");
  bool closed = false;
  r = rvtest::read_some(fd, 1000, &closed);
  close(fd);
  EXPECT_EQ(status_of(r), 413) << r;
  EXPECT_TRUE(closed);
  // The body is just 3 bytes, well under the limit of 10. It is refused because this route lacks
  // RV_WF_STREAM_BODY, and an unknown target gets 404 instead of 413 for the same body.
  r = chunked("/form", "a=1");
  EXPECT_EQ(status_of(r), 413) << r;
  r = chunked("/nowhere", "a=1");
  EXPECT_EQ(status_of(r), 404) << r;
  // Written by hand because chunked() cannot send an empty body.
  r = request("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(r), "#0");
  EXPECT_TRUE(no_new_spool_files(before));
}

TEST_F(RvWfData, StreamedFormIsParsed) {
  start_with(0);
  // The body comes as chunks of 3 and 4 bytes, and the parser must see them joined as "a=1&b=2", 7
  // bytes without the chunk framing.
  std::string r = request(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n4\r\n&b=2\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(r), "[a=1][b=2]#7#ue");
}

namespace {

// What the push parser reports: "[name filename:.. content-type:..=data]" per part, then "#ok",
// or "#bad" where it failed.
std::string push_parse(const std::string &boundary, const std::vector<std::string> &pieces) {
  // The parser reports no end of a part, so open remembers that a bracket is pending. It is closed
  // when the next part starts or after the parse is over.
  struct out_t {
    std::string s;
    bool open = false;
  } out;
  rv_multipart mp;
  mp.user = &out;
  // The callbacks capture nothing, so their state comes through the user pointer set above.
  // Writing "=" here rather than in on_data lets a part without data still print as "[a=]".
  mp.on_part = [](void *u, const rv_wf_part *p) -> zvrc {
    auto *o = (out_t *)u;
    if (o->open) o->s += "]";
    o->s += "[" + std::string(p->name, p->name_len);
    if (p->filename) o->s += " filename:" + std::string(p->filename, p->filename_len);
    if (p->ctype) o->s += " content-type:" + std::string(p->ctype, p->ctype_len);
    o->s += "=";
    o->open = true;
    return 0;
  };
  mp.on_data = [](void *u, const char *d, size_t n) -> zvrc {
    // An empty piece must never be reported; a part without data gets on_part alone.
    EXPECT_GT(n, 0u);
    ((out_t *)u)->s.append(d, n);
    return 0;
  };
  // A failed init returns without dispose; after a successful one, dispose runs whether or not the
  // parse failed.
  if (rv_multipart_init(&mp, boundary.data(), boundary.size())) return "init failed";
  zvrc rc = 0;
  for (const std::string &piece : pieces)
    if (!rc) rc = rv_multipart_feed(&mp, piece.data(), piece.size());
  // The first error stops the feeding and skips this call. Finish is what catches a body that ran
  // out before its closing boundary, since each feed up to then may have succeeded.
  if (!rc) rc = rv_multipart_finish(&mp);
  rv_multipart_dispose(&mp);
  if (out.open) out.s += "]";
  return out.s + (rc ? "#bad" : "#ok");
}

struct mp_case {
  const char *boundary;
  std::string body;
  std::string expect;
};

// Data already reported cannot be taken back, so a body without its closing boundary gives
// "[a=v]#bad". The line break after "v" is not reported, as it could have begun a delimiter. Bytes
// after the closing boundary are ignored, and the last row makes a part's headers longer than
// RV_MULTIPART_HEAD_MAX.
const std::vector<mp_case> &mp_cases() {
  static const std::vector<mp_case> cases = {
      {"XyZ 1", k_mp_body, "[a=first][pic filename:p q.png content-type:image/png=x--XyZ 1y\r\n--XyZ]#ok"},
      {"B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", "[a=v]#ok"},
      {"B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--", "[a=v]#ok"},
      {"B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--B--after", "[a=]#ok"},
      // Near-delimiters inside the data: cut off, followed by other bytes, doubled CRs.
      {"B", "--B\r\ncontent-disposition: form-data; name=f\r\n\r\n\r\r\n--\r\n-B\r\n--Bx\r\n--B\r-\r\n--B-x\r\n--B--",
       "[f=\r\r\n--\r\n-B\r\n--Bx\r\n--B\r-\r\n--B-x]#ok"},
      {"B",
       "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; "
       "name=b\r\n\r\n2\r\n--B--",
       "[a=1][b=2]#ok"},
      {"B", "xx--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n", "[a=v]#bad"},
      {"B", "--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\nContent-Dispositionx: form-data; name=\"a\"\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\nbad header\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--B--\r\n", "#bad"},
      {"B", "--B\r\n\r\nv\r\n--B--", "#bad"},
      {"B", "--Bx\r\n", "#bad"},
      {"B", "--B", "#bad"},
      {"B", "", "#bad"},
      {"B",
       "--B\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(RV_MULTIPART_HEAD_MAX, 'p') +
           "\r\n\r\nv\r\n--B--",
       "#bad"},
  };
  return cases;
}

}  // namespace

TEST(RvMultipart, PushParserWholeBytewiseAndSplit) {
  for (const mp_case &c : mp_cases()) {
    EXPECT_EQ(push_parse(c.boundary, {c.body}), c.expect) << c.body;
    std::vector<std::string> bytes;
    // Each piece holds a single byte, so the parser has to carry its state across calls at all
    // positions. The empty body gives no pieces and goes straight to finish.
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(push_parse(c.boundary, bytes), c.expect) << "byte by byte: " << c.body;
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      // The assertion stops at the first cut that fails, since neighbouring cuts would probably
      // repeat the same failure. How many data calls were made is not compared, just the joined
      // result.
      ASSERT_EQ(push_parse(c.boundary, {c.body.substr(0, cut), c.body.substr(cut)}), c.expect)
          << "cut at " << cut << ": " << c.body;
    }
  }
}

namespace {

// A sink route: the handler checks the head, then takes the body as it comes, counting the
// pieces; a part named "stop" is refused with 413 before its data.
struct sink_log {
  std::string s;
  // The test thread polls these two while the server is still handling a request, so they are
  // atomic. The string is a plain one and is read by the tests through the response.
  std::atomic<int> pieces{0};
  std::atomic<bool> aborted{false};
};
sink_log g_sink;

int h_sink(rv_wf_req *req, void *) {
  // The log is shared by all requests, so it is reset before the body arrives. Without this an
  // abort flag left by one request would satisfy the wait for the next.
  g_sink.s.clear();
  g_sink.pieces = 0;
  g_sink.aborted = false;
  // The length is known from the head; a chunked request has none and logs "len=-1;".
  g_sink.s = "len=" + std::to_string(rv_wf_body_length(req)) + ";";
  rv_wf_body_sink sink{};
  // Returning 0 goes on with the body. Another value is the status the client gets, so 413 here
  // ends the upload before the part's data is logged.
  sink.on_part = [](rv_wf_req *, const rv_wf_part *p) -> int {
    std::string name(p->name, p->name_len);
    if (name == "stop") return 413;
    g_sink.s += "[" + name + "]";
    return 0;
  };
  sink.on_data = [](rv_wf_req *, const char *d, size_t n) -> int {
    g_sink.s.append(d, n);
    g_sink.pieces++;
    return 0;
  };
  // Runs when the body is complete and sends the log back, so the client sees exactly which parts
  // and bytes reached the sink.
  sink.on_end = [](rv_wf_req *req) -> int {
    rv_http_response_write(req->http, 200, "text/plain", g_sink.s.data(), (int64_t)g_sink.s.size());
    return 1;
  };
  sink.on_abort = [](rv_wf_req *) { g_sink.aborted = true; };
  // RV_WF_PROCESSED leaves the request without a response for now; on_end writes it later. If the
  // sink cannot be set, the handler answers 500.
  return rv_wf_body_sink_set(req, &sink) ? 500 : RV_WF_PROCESSED;
}

class RvWfSink : public WfServer {
 protected:
  void SetUp() override {
    WfServer::SetUp();
    add("/sink", h_sink, nullptr, RV_WF_POST | RV_WF_BODY_SINK);
    add("/form", h_form, nullptr, RV_WF_POST);
    // These limits fix the sizes used in the tests below: 1 MiB is the most that is buffered whole
    // and 4 MiB the most that is streamed. Bodies of about 1.2 and 1.5 MiB are therefore streamed,
    // and one of 5 MiB is refused.
    rv_wf_server_spec spec{};
    spec.request_buf_max_size = 1 << 20;  // larger bodies are streamed (the least it takes)
    spec.request_file_max_size = 4 << 20;
    start(spec);
  }
  // The second argument must bring its own line break, because what is added after it is the blank
  // line that ends the head.
  static std::string head(const std::string &ctype, const std::string &length_or_chunked) {
    return "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Type: " + ctype + "\r\n" + length_or_chunked + "\r\n";
  }
};

}  // namespace

TEST_F(RvWfSink, MultipartPartsArriveAsTheyCome) {
  std::string data(1536 * 1024, 'd');
  // A lone CR could be the start of a delimiter, so the parser has to recognise that it is not and
  // pass it on in its place.
  data[100000] = '\r';
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + data + "\r\n--B--\r\n";
  std::string r = request(
      head("multipart/form-data; boundary=B", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  EXPECT_EQ(status_of(r), 200) << r.substr(0, 300);
  std::string got = body_of(r);
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 40 bytes rather
  // than two strings of 1.5 MiB.
  EXPECT_TRUE(got == "len=" + std::to_string(body.size()) + ";[f]" + data) << got.size() << " " << got.substr(0, 40);
  EXPECT_GT(g_sink.pieces, 2) << "a large body comes in pieces, not spooled whole";
  EXPECT_FALSE(g_sink.aborted);
  // Chunked, and a small body that came whole: the same path.
  std::string small = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--B--";
  char len[16];
  // The small body is 55 bytes, so its chunk size is sent as "37".
  snprintf(len, sizeof len, "%zx", small.size());
  r = request(head("multipart/form-data; boundary=B", "Transfer-Encoding: chunked\r\n") + len + "\r\n" + small +
              "\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(r), "len=-1;[a]v");
  r = request(head("multipart/form-data; boundary=B", "Content-Length: " + std::to_string(small.size()) + "\r\n") +
              small);
  EXPECT_EQ(body_of(r), "len=" + std::to_string(small.size()) + ";[a]v");
  // Not multipart: the raw bytes.
  r = request(head("application/octet-stream", "Content-Length: 3\r\n") + "raw");
  // No brackets appear, because on_part is not called for a body that is not multipart.
  EXPECT_EQ(body_of(r), "len=3;raw");
}

// Malformed uploads are answered with 400 and the reason, whether the body comes in one piece
// or split anywhere, and the sink is told it ends.
TEST_F(RvWfSink, MalformedMultipartIsAnsweredWithItsReason) {
  // Ends after the line break that follows its data, so a row has to add "--B--" to close the
  // body. The first row leaves it out, and another declares a length 3 bytes short of this part,
  // which makes the body end inside "data".
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\ndata\r\n";
  struct Case {
    const char *name;
    std::string ctype, body;
    int64_t length;  // the Content-Length sent; -1: the body's
    const char *reason;
  } cases[] = {
      {"no closing boundary", "multipart/form-data; boundary=B", part, -1, "ends before its closing boundary"},
      {"quote in the file name", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"b.txt\"\r\n\r\nd\r\n--B--", -1,
       "headers are malformed"},
      {"file name of 10,000 bytes", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + std::string(10000, 'n') +
           "\"\r\n\r\nd\r\n--B--",
       -1, "over 8192 bytes"},
      {"part header of 100 KB", "multipart/form-data; boundary=B",
       "--B\r\nX-Pad: " + std::string(100000, 'p') + "\r\nContent-Disposition: form-data; name=f\r\n\r\nd\r\n--B--", -1,
       "over 8192 bytes"},
      {"length shorter than the body", "multipart/form-data; boundary=B", part + "--B--\r\n",
       (int64_t)part.size() - 3, "ends before its closing boundary"},
      {"no opening boundary", "multipart/form-data; boundary=B", "x" + part + "--B--", -1,
       "does not open with its boundary"},
      {"boundary of 71 bytes", "multipart/form-data; boundary=" + std::string(71, 'b'), part + "--B--", -1,
       "the multipart boundary is missing, empty, over 70"},
      {"empty boundary", "multipart/form-data; boundary=", part + "--B--", -1,
       "the multipart boundary is missing, empty, over 70"},
  };
  for (const Case &c : cases) {
    const size_t len = c.length < 0 ? c.body.size() : (size_t)c.length;
    const std::string raw = head(c.ctype, "Content-Length: " + std::to_string(len) + "\r\n") + c.body;
    // The first cut sends everything at once. For the rows that end in a line break and "--B--", 7
    // bytes from the end is just before that closing delimiter, so the second piece holds it
    // whole.
    for (size_t cut : {raw.size(), raw.size() / 2, raw.size() - 7}) {
      int fd = rvtest::connect_to(port);
      rvtest::send_all(fd, raw.substr(0, cut));
      usleep(2000);
      if (cut < raw.size()) rvtest::send_all(fd, raw.substr(cut));
      std::string pending;
      const std::string r = rvtest::read_response(fd, pending);
      close(fd);
      EXPECT_EQ(status_of(r), 400) << c.name << " cut at " << cut << "\n" << r.substr(0, 300);
      EXPECT_NE(body_of(r).find(c.reason), std::string::npos) << c.name << "\n" << r.substr(0, 300);
      EXPECT_NE(r.find("connection: close"), std::string::npos) << c.name;
    }
  }
}

TEST_F(RvWfSink, RefusedOrMalformedBodiesAbort) {
  // A client that goes away in the middle.
  std::string big(1200 * 1024, 'x');
  int fd = rvtest::connect_to(port);
  rvtest::send_all(fd, head("multipart/form-data; boundary=B", "Content-Length: 3000000\r\n") +
                           "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n" + big);
  // The connection may be closed only after the sink has received data; otherwise this would not
  // test an upload broken off in the middle.
  ASSERT_TRUE(rvtest_wait([] { return g_sink.pieces.load() > 0; }));
  close(fd);
  EXPECT_TRUE(rvtest_wait([] { return g_sink.aborted.load(); }));
  std::string stop = "--B\r\nContent-Disposition: form-data; name=stop\r\n\r\n" + big + "\r\n--B--";
  std::string r = request(
      head("multipart/form-data; boundary=B", "Content-Length: " + std::to_string(stop.size()) + "\r\n") + stop);
  EXPECT_EQ(status_of(r), 413) << r.substr(0, 300);
  EXPECT_NE(r.find("connection: close"), std::string::npos) << r.substr(0, 300);
  // Waits instead of checking at once, because the response can reach the client before on_abort
  // has run.
  EXPECT_TRUE(rvtest_wait([] { return g_sink.aborted.load(); }));
  std::string bad = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n" + big;  // never closed
  // The declared length is correct, so the missing boundary shows when the body ends, after the
  // sink has already taken data. The answer is then 400, and the sink is still told to abort.
  r = request(head("multipart/form-data; boundary=B", "Content-Length: " + std::to_string(bad.size()) + "\r\n") + bad);
  EXPECT_EQ(status_of(r), 400) << r.substr(0, 300);
  EXPECT_TRUE(rvtest_wait([] { return g_sink.aborted.load(); }));
  // Over the streamed limit.
  std::string huge = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(5 << 20, 'h') + "\r\n--B--";
  char len[16];
  snprintf(len, sizeof len, "%zx", huge.size());
  r = request(head("multipart/form-data; boundary=B", "Transfer-Encoding: chunked\r\n") + len + "\r\n" + huge +
              "\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(r), 413) << r.substr(0, 300);
  EXPECT_TRUE(rvtest_wait([] { return g_sink.aborted.load(); }));
}
