// Cookies and sessions: the session cookie's form, which cookie items count, ids that are not
// ours, the per-request cache, id renewal, and the bounded in-memory store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "rv_wf.h"
#include "rv_wf_fixture.h"

namespace {

using rvtest::WfServer;

// Handlers on a live server put, read, delete, clear and renew session data, and report what they
// saw in the response body. The tests pass session ids from one request to the next in a Cookie
// header. The server is given a store whose functions forward to the in-memory store g_mem, so
// that reads reaching the store can be counted here and told apart from reads met by the request's
// cache. The last two tests call an in-memory store directly, without a server.
std::atomic<int> g_store_gets{0};
rv_wf_session_store g_mem;  // the wrapped in-memory store

// The store argument is ignored, here and in the forwarders below, because the server holds the
// wrapper while the data lives in g_mem. Passing the wrapper on would hand the in-memory functions
// a store without their state.
char *counting_get(rv_wf_session_store *, const char *sid, const char *key) {
  g_store_gets++;
  return g_mem.get(&g_mem, sid, key);
}
zvrc fwd_put(rv_wf_session_store *, const char *sid, const char *k, const char *v) { return g_mem.put(&g_mem, sid, k, v); }
void fwd_del(rv_wf_session_store *, const char *sid, const char *k) { g_mem.del(&g_mem, sid, k); }
void fwd_clear(rv_wf_session_store *, const char *sid) { g_mem.clear(&g_mem, sid); }
void fwd_dispose(rv_wf_session_store *) { g_mem.dispose(&g_mem); }
bool fwd_exists(rv_wf_session_store *, const char *sid) { return g_mem.exists(&g_mem, sid); }

std::string reply(rv_wf_req *req, const std::string &body) {
  return rv_http_response_write(req->http, 200, "text/plain", body.data(), (int64_t)body.size()) ? "ok" : "fail";
}

int h_put(rv_wf_req *req, void *) {
  rv_pair *v = rv_pair_find(&req->query_params, "v", -1);
  EXPECT_EQ(rv_wf_session_put(req, "k", v ? v->val : "none"), 0u);
  // The width pads the number to 5000 characters, 4999 spaces and a "1", which tests a formatted
  // value of some length. h_get reports that length.
  EXPECT_EQ(rv_wf_session_printf(req, "big", "%5000d", 1), 0u);
  // The id is read after the puts, since a request without a session gets its id from the first
  // put.
  reply(req, rv_wf_session_id(req));
  return 1;
}

int h_get(rv_wf_req *req, void *) {
  const char *a = rv_wf_session_get(req, "k");
  const char *b = rv_wf_session_get(req, "k");  // from the request's cache
  // Compares the pointers, not the text: the second read must return the very same cached string.
  EXPECT_EQ(a, b);
  const char *big = rv_wf_session_get(req, "big");
  // Gives the value of "k" and the length of "big", such as "v|5000", or "(none)|0" when neither
  // is there.
  std::string out = std::string(a ? a : "(none)") + "|" + std::to_string(big ? strlen(big) : 0);
  reply(req, out);
  return 1;
}

int h_del(rv_wf_req *req, void *) {
  rv_wf_session_del(req, "k");
  rv_wf_session_del(req, "big");
  // The id stays with the request even after its last key is deleted, unlike after a clear.
  reply(req, rv_wf_session_id(req) ? "has-id" : "no-id");
  return 1;
}

int h_clear(rv_wf_req *req, void *) {
  rv_wf_session_clear(req);
  reply(req, rv_wf_session_id(req) ? "has-id" : "no-id");
  return 1;
}

int h_renew(rv_wf_req *req, void *) {
  // Copied before the renewal, so that the reply can show the old id beside the new one.
  std::string old = rv_wf_session_id(req) ? rv_wf_session_id(req) : "";
  EXPECT_EQ(rv_wf_session_id_renew(req), 0u);
  EXPECT_EQ(rv_wf_session_put(req, "k", "fresh"), 0u);
  reply(req, old + ">" + rv_wf_session_id(req));
  return 1;
}

int h_cookies(rv_wf_req *req, void *) {
  rv_wf_cookie_opts o{};
  // A negative age is sent as Max-Age=0, which makes the browser drop the cookie. Zero, set
  // further down, leaves the attribute out.
  o.max_age_sec = -1;
  EXPECT_EQ(rv_wf_cookie_add(req, "gone", "x", o), 0u);
  o.max_age_sec = 0;
  o.domain = "example.org";
  EXPECT_EQ(rv_wf_cookie_add(req, "plain", "y", o), 0u);
  // A line break in the value would start a header of its own, and a ";" in a name or value would
  // begin a new attribute. These calls must fail and add nothing to the answer.
  EXPECT_EQ(rv_wf_cookie_add(req, "bad", "a\r\nset-cookie: x=1", o), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_wf_cookie_add(req, "bad", "a;b", o), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_wf_cookie_add(req, "b;d", "a", o), (zvrc)ZV_ERROR_INVALID_ARGS);
  o.path = "/\x01";
  EXPECT_EQ(rv_wf_cookie_add(req, "bad", "a", o), (zvrc)ZV_ERROR_INVALID_ARGS);
  // This id has 33 characters. The next one has the right 32 but ends in a character that is
  // neither letter nor digit.
  EXPECT_EQ(rv_wf_session_id_set(req, "0123456789abcdef0123456789abcdefX"), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_wf_session_id_set(req, "0123456789abcdef0123456789abcde!"), (zvrc)ZV_ERROR_INVALID_ARGS);
  reply(req, "cookies");
  return 1;
}

int h_first(rv_wf_req *req, void *) {
  req->http->session_cookie_max_age_sec = 3600;
  // Returning 0 passes the request on to the route's own handler, which then runs with the cookie
  // age set here.
  return 0;
}

class RvWfSession : public WfServer {
 protected:
  void SetUp() override {
    WfServer::SetUp();
    // g_mem must be ready before start(), as the forwarders use it from the first request on. It
    // is set up anew for each test.
    ASSERT_EQ(rv_wf_session_store_memory_init(&g_mem), 0u);
    // Added first and without a pattern, so that it runs ahead of the handlers below.
    add(nullptr, h_first, nullptr, RV_WF_METHODS_ALL);
    add("/put", h_put);
    add("/get", h_get);
    add("/del", h_del);
    add("/clear", h_clear);
    add("/renew", h_renew);
    add("/cookies", h_cookies);
    rv_wf_server_spec spec{};
    // The initialiser is positional, so the functions must stay in the order of the struct's
    // members, with the null between dispose and exists.
    spec.session_store = {counting_get, fwd_put, fwd_del, fwd_clear, fwd_dispose, nullptr, fwd_exists};
    start(spec);
  }
  // Sends no cookie, so the put has to create a session. The body h_put returns is the new id.
  std::string new_session(const std::string &v) {
    std::string r = get("/put?v=" + v);
    EXPECT_EQ(status_of(r), 200) << r;
    return body_of(r);
  }
  static std::string cookie_line(const std::string &resp, const std::string &name) {
    size_t at = resp.find("\r\nset-cookie: " + name + "=");
    if (at == std::string::npos) return "";
    size_t e = resp.find("\r\n", at + 2);
    // Skips 14 characters, the line break and "set-cookie: ", so the result starts with the
    // cookie's name.
    return resp.substr(at + 14, e - at - 14);
  }
};

}  // namespace

TEST_F(RvWfSession, CookieCarriesANewSession) {
  std::string r = get("/put?v=one");
  std::string sid = body_of(r);
  ASSERT_EQ(sid.size(), 32u);
  for (char c : sid) EXPECT_TRUE(isalnum((unsigned char)c)) << sid;
  EXPECT_EQ(cookie_line(r, "sessionid"),
            "sessionid=\"" + sid + "\"; Max-Age=3600; Path=/; Httponly; samesite=lax");
  r = get("/get", "Cookie: sessionid=\"" + sid + "\"\r\n");
  EXPECT_EQ(body_of(r), "one|5000");
  // The cookie is sent again with the same id when an existing session is used.
  EXPECT_NE(cookie_line(r, "sessionid").find(sid), std::string::npos);
  EXPECT_NE(new_session("two"), sid);
}

TEST_F(RvWfSession, WhichCookieItemCounts) {
  std::string sid = new_session("v1");
  std::string other = new_session("v2");
  // If the session cookie appears twice, the first one counts: the row with both ids yields v1,
  // not v2. Ids of 31 or 33 characters, a stray "!" and a longer cookie name all leave the request
  // without a session.
  struct {
    std::string cookie;
    const char *body;
  } cases[] = {
      {"sessionid=" + sid, "v1|5000"},
      {"a=b=c; path=/x; sessionid=\"" + sid + "\"", "v1|5000"},  // "=" and "/" in other cookies
      {"theme=dark;sessionid=" + sid + "; sessionid=" + other, "v1|5000"},
      {"sessionid=" + sid.substr(0, 31), "(none)|0"},
      {"sessionid=" + sid + "x", "(none)|0"},
      {"sessionid=ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "(none)|0"},  // well formed but not ours
      {"sessionid=" + sid.substr(0, 31) + "!", "(none)|0"},
      {"xsessionid=" + sid, "(none)|0"},
  };
  for (const auto &c : cases) {
    std::string r = get("/get", "Cookie: " + c.cookie + "\r\n");
    EXPECT_EQ(body_of(r), c.body) << c.cookie;
  }
  // An id the client picked is not adopted: the next put makes a fresh one.
  std::string r = get("/put?v=x", "Cookie: sessionid=ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\r\n");
  EXPECT_NE(body_of(r), "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST_F(RvWfSession, CacheDelClearRenew) {
  std::string sid = new_session("v");
  std::string ck = "Cookie: sessionid=" + sid + "\r\n";
  // Reset after new_session, so that only the reads of the next request are counted.
  g_store_gets = 0;
  EXPECT_EQ(body_of(get("/get", ck)), "v|5000");
  EXPECT_EQ(g_store_gets.load(), 2);  // "k" once despite two reads, and "big"
  EXPECT_EQ(body_of(get("/del", ck)), "has-id");
  EXPECT_EQ(body_of(get("/get", ck)), "(none)|0");  // the last key went, and the session with it
  sid = new_session("v");
  ck = "Cookie: sessionid=" + sid + "\r\n";
  std::string r = get("/clear", ck);
  EXPECT_EQ(body_of(r), "no-id");
  EXPECT_EQ(cookie_line(r, "sessionid"), "");
  EXPECT_EQ(body_of(get("/get", ck)), "(none)|0");
  sid = new_session("v");
  ck = "Cookie: sessionid=" + sid + "\r\n";
  r = get("/renew", ck);
  std::string b = body_of(r);
  // The reply is the old id, ">" and the new id: 32 + 1 + 32 = 65 characters. The new one
  // therefore starts at index 33.
  ASSERT_EQ(b.size(), 65u);
  EXPECT_EQ(b.substr(0, 32), sid);
  std::string fresh = b.substr(33);
  EXPECT_NE(fresh, sid);
  EXPECT_NE(cookie_line(r, "sessionid").find(fresh), std::string::npos);
  EXPECT_EQ(body_of(get("/get", ck)), "(none)|0");
  // "big" is gone although the old session had it: renewal does not carry the data over, and only
  // what was put afterwards is found under the new id.
  EXPECT_EQ(body_of(get("/get", "Cookie: sessionid=" + fresh + "\r\n")), "fresh|0");
}

TEST_F(RvWfSession, CookieAttributes) {
  std::string r = get("/cookies");
  // Neither Domain nor Path appears, since the options had none set when this cookie was added.
  EXPECT_EQ(cookie_line(r, "gone"), "gone=\"x\"; Max-Age=0");
  EXPECT_EQ(cookie_line(r, "plain"), "plain=\"y\"; Domain=example.org");
  EXPECT_EQ(r.find("set-cookie: bad"), std::string::npos);
  EXPECT_EQ(cookie_line(r, "sessionid"), "");  // no session, no session cookie
}

TEST(RvWfSessionStore, MemoryStoreBasics) {
  rv_wf_session_store st;
  ASSERT_EQ(rv_wf_session_store_memory_init(&st), 0u);
  const char *sid = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(st.get(&st, sid, "k"), nullptr);
  EXPECT_FALSE(st.exists(&st, sid));
  ASSERT_EQ(st.put(&st, sid, "k", "1"), 0u);
  ASSERT_EQ(st.put(&st, sid, "k", "2"), 0u);
  ASSERT_EQ(st.put(&st, sid, "j", "3"), 0u);
  char *v = st.get(&st, sid, "k");
  EXPECT_STREQ(v, "2");
  // The store's get returns a heap string that the caller has to free.
  free(v);
  st.clear(&st, sid);
  EXPECT_FALSE(st.exists(&st, sid));
  st.dispose(&st);
  EXPECT_EQ(st.user_data, nullptr);
}

TEST(RvWfSessionStore, MemoryStoreIsBoundedAndExpires) {
  rv_wf_session_store st;
  // Allows two sessions, each with a lifetime of one second.
  ASSERT_EQ(rv_wf_session_store_memory_init_limits(&st, 2, 1), 0u);
  std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  ASSERT_EQ(st.put(&st, a.c_str(), "k", "1"), 0u);
  // Makes the first session clearly older than the second, so that there is no tie over which one
  // is dropped when the third arrives.
  usleep(5000);
  ASSERT_EQ(st.put(&st, b.c_str(), "k", "1"), 0u);
  ASSERT_EQ(st.put(&st, c.c_str(), "k", "1"), 0u);  // the least recently used goes
  EXPECT_FALSE(st.exists(&st, a.c_str()));
  EXPECT_TRUE(st.exists(&st, b.c_str()));
  EXPECT_TRUE(st.exists(&st, c.c_str()));
  // At 1.1 s this outlasts the one-second lifetime, even if counted from the checks just above.
  usleep(1100000);
  EXPECT_FALSE(st.exists(&st, b.c_str()));
  EXPECT_EQ(st.get(&st, c.c_str(), "k"), nullptr);
  st.dispose(&st);
}
