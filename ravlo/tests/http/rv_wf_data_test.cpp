// Request data: query and url-encoded values, multipart bodies (whole and split at every offset
// on the wire), boundary rules, and streamed bodies spooled only for routes that ask for them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "rv_wf.h"
#include "rv_wf_fixture.h"
#include "rv_test_wait.h"
#include "zvpool.h"

namespace {

using rvtest::WfServer;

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
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (strncmp(e->d_name, "rv-wf-stream-", 13) == 0) names.insert(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

// True when no spool file absent from before is left: another process's upload in flight ends
// within the wait, a file this server leaked stays.
bool no_new_spool_files(const std::set<std::string> &before) {
  return rvtest_wait([&] {
    for (const std::string &n : spool_files())
      if (!before.count(n)) return false;
    return true;
  });
}

class RvWfData : public WfServer {
 protected:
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
  std::string chunked(const std::string &target, const std::string &body) {
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    char len[16];
    snprintf(len, sizeof(len), "%zx", body.size());
    raw += std::string(len) + "\r\n" + body + "\r\n0\r\n\r\n";
    return request(raw);
  }
};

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
    std::string text = c.text;
    ASSERT_EQ(rv_wf_params_parse(pool, &list, text.data(), text.size()), 0u);
    EXPECT_EQ(dump(list), c.pairs) << c.text;
    zvpool_destroy(pool);
  }
}

TEST_F(RvWfData, UrlEncodedForm) {
  start_with(0);
  std::string r = post("/form", "application/x-www-form-urlencoded", "user=a+b&pw=%21x");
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
  for (size_t cut = 1; cut < raw.size(); ++cut) {
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, raw.substr(0, cut));
    usleep(100);
    rvtest::send_all(fd, raw.substr(cut));
    std::string pending;
    EXPECT_EQ(body_of(rvtest::read_response(fd, pending)), expect) << cut;
    close(fd);
  }
}

TEST_F(RvWfData, MultipartInvalidBodiesClose) {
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
      EXPECT_EQ(body_of(r).substr(0, 7), "[a=v]#5") << c.body;
    } else {
      EXPECT_EQ(r.rfind("CLOSED:", 0), 0u) << c.body << "\n" << r;
    }
  }
}

TEST_F(RvWfData, BoundaryRules) {
  start_with(0);
  std::string part = "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  std::string b70(70, 'b'), b71(71, 'b');
  EXPECT_EQ(body_of(post("/form", "multipart/form-data; boundary=" + b70, "--" + b70 + part + "--" + b70 + "--"))
                .substr(0, 5),
            "[a=v]");
  std::string r = post("/form", "multipart/form-data; boundary=" + b71, "--" + b71 + part + "--" + b71 + "--");
  EXPECT_EQ(r.rfind("CLOSED:", 0), 0u);
  EXPECT_EQ(body_of(post("/form", "multipart/form-data", "x")), "#1");  // no parameters: not a form
  EXPECT_EQ(post("/form", "multipart/form-data; charset=x", "x").rfind("CLOSED:", 0), 0u);
  EXPECT_EQ(post("/form", "multipart/form-data; boundary=a<b", "x").rfind("CLOSED:", 0), 0u);
  EXPECT_EQ(body_of(post("/form", "multipart/form-data; Boundary=\"a'()+_,-./:=?\"",
                         "--a'()+_,-./:=?" + part + "--a'()+_,-./:=?--"))
                .substr(0, 5),
            "[a=v]");
}

TEST_F(RvWfData, StreamedBodiesOnlyForUploadRoutes) {
  start_with(10);
  const std::set<std::string> before = spool_files();
  std::string r = chunked("/upload", "0123456789");
  EXPECT_EQ(body_of(r), "#10");
  r = chunked("/upload", "0123456789a");  // over the limit: answered, then closed
  EXPECT_EQ(status_of(r), 413) << r;
  EXPECT_NE(r.find("connection: close"), std::string::npos) << r;
  // A length known to be over the limit is refused before a byte of the body is sent.
  int fd = rvtest::connect_to(port);
  rvtest::send_all(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\nExpect: 100-continue\r\n\r\n");
  bool closed = false;
  r = rvtest::read_some(fd, 1000, &closed);
  close(fd);
  EXPECT_EQ(status_of(r), 413) << r;
  EXPECT_TRUE(closed);
  r = chunked("/form", "a=1");
  EXPECT_EQ(status_of(r), 413) << r;
  r = chunked("/nowhere", "a=1");
  EXPECT_EQ(status_of(r), 404) << r;
  r = request("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(r), "#0");
  EXPECT_TRUE(no_new_spool_files(before));
}

TEST_F(RvWfData, StreamedFormIsParsed) {
  start_with(0);
  std::string r = request(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n4\r\n&b=2\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(r), "[a=1][b=2]#7#ue");
}
