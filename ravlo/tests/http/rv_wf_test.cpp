// Web framework routes and dispatch over real sockets: matching rules, the walk order, skipped
// subtrees, handler results, methods, path decoding, captures, limits and the route dump.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "rv_wf.h"
#include "rv_wf_fixture.h"

namespace {

using rvtest::WfServer;

// Handlers leave tags in one process-wide trace, and the tests compare it with what a live server
// answers, so the order of the walk is checked along with its result. A handler that passes
// appends its tag and the rest of the path and returns 0, while an answering one drains the trace
// into the body it sends. Routes are added before start(), and requests follow it. Entries that no
// answer drained stay for the next request, so tests that compare the trace empty it first.
struct Trace {
  std::mutex mtx;
  std::string text;
  // The semicolon closes each entry, so "a@/b" followed by "a/b" reads "a@/b;a/b;". The lock lets
  // handlers and the test body use the trace from different threads.
  void add(const std::string &s) {
    std::lock_guard lk(mtx);
    text += s + ";";
  }
  // Copy and clear happen under one lock, so an entry added meanwhile lands in this result or in
  // the next and is not lost.
  std::string take() {
    std::lock_guard lk(mtx);
    std::string t = text;
    text.clear();
    return t;
  }
};
Trace g_trace;

// Records its tag and lets the walk go on.
int h_pass(rv_wf_req *req, void *ud) {
  // The rest is what this route's own match left over: for /a/b a prefix route /a logs "/b", a
  // route without a pattern the whole path.
  g_trace.add(std::string((const char *)ud) + "@" + req->path_unmatched);
  return 0;
}

// Answers with the trace, the decoded path and the rest.
int h_answer(rv_wf_req *req, void *ud) {
  g_trace.add((const char *)ud);
  // The tag was added just before, so it is the last entry of the trace in the body, and the trace
  // is empty again for the next request.
  std::string body = g_trace.take() + "|" + req->path + "|" + req->path_unmatched;
  rv_pair *x = rv_pair_find(&req->query_params, "x", -1);
  if (x) body += "|x=" + std::string(x->val, x->val_len);
  return rv_http_response_write(req->http, 200, "text/plain", body.data(), (int64_t)body.size()) ? 1 : -1;
}

// Lists the captures of the current route, then the last match of the whole request. For /123 and
// the group ([0-9]+) that gives "123," and "123", together "123,123".
int h_captures(rv_wf_req *req, void *) {
  std::string body;
  for (rv_wf_route_match *m = rv_wf_request_match_first(req); m; m = m->next) {
    // The list belongs to the request and can hold matches of other routes, so they are filtered
    // by route.
    if (m->route == req->route) body += std::string(m->sp, m->ep) + ",";
  }
  rv_wf_route_match *last = rv_wf_request_match_last(req);
  body += last ? std::string(last->sp, last->ep) : "-";
  return rv_http_response_write(req->http, 200, "text/plain", body.data(), (int64_t)body.size()) ? 1 : -1;
}

// Writes no answer: the walk leaves out the children but goes on with later siblings, and ends in
// 404 if none of them answers.
int h_skip(rv_wf_req *, void *ud) {
  g_trace.add((const char *)ud);
  return RV_WF_SKIP_CHILDREN;
}

// The response is already written when the skip is returned, so the walk must not put a 404 after
// it.
int h_answer_then_skip(rv_wf_req *req, void *) {
  (void)rv_http_response_write(req->http, 403, "text/plain", "denied", 6);
  return RV_WF_SKIP_CHILDREN;
}

// The number travels in the pointer value itself; going through intptr_t keeps -1 negative.
int h_result(rv_wf_req *, void *ud) { return (int)(intptr_t)ud; }

class RvWf : public WfServer {};

}  // namespace

TEST_F(RvWf, NoRoutesAnswers404) {
  start();
  std::string r = get("/anything");
  EXPECT_EQ(status_of(r), 404);
  EXPECT_NE(r.find("content-type: text/plain"), std::string::npos) << r;
}

TEST_F(RvWf, WalkOrderAndMatchingRules) {
  add(nullptr, h_pass, (void *)"all", RV_WF_METHODS_ALL);
  // The prefix flag lets a route with a handler match /a/b and hand "/b" to its child.
  rv_wf_route *a = add("/a", h_pass, (void *)"a", RV_WF_MATCH_PREFIX);
  add("/b", h_answer, (void *)"a/b", 0, a);
  // Covers the same path as the chain above but comes later in the walk, so its tag must not show
  // up in any answer.
  add("/a/b", h_answer, (void *)"sibling", 0);
  // Has neither a handler nor the prefix flag, yet its child must be reached for /static/x.
  rv_wf_route *st = add("/static", nullptr);
  add("/x", h_answer, (void *)"static/x", 0, st);
  add("/static-x", h_answer, (void *)"static-x");
  add("/exact", h_answer, (void *)"exact");
  add("/p+q", h_answer, (void *)"plus");
  // Patterns are compared with the decoded path, so "%20" in the target meets this blank, while
  // the "+" of the route above stays a plus.
  add("/a b", h_answer, (void *)"blank");
  start();
  struct {
    const char *target;
    int status;
    const char *body;
  } cases[] = {
      {"/a/b", 200, "all@/a/b;a@/b;a/b;|/a/b|"},
      {"/static/x", 200, "all@/static/x;static/x;|/static/x|"},
      {"/static-x", 200, "all@/static-x;static-x;|/static-x|"},  // not under the /static prefix
      {"/exact", 200, "all@/exact;exact;|/exact|"},
      {"/exactly", 404, nullptr},
      {"/p+q", 200, "all@/p+q;plus;|/p+q|"},
      {"/a%20b?x=1", 200, "all@/a b;blank;|/a b||x=1"},
      {"/ab", 404, nullptr},
  };
  for (const auto &c : cases) {
    // A 404 leaves its passing entries behind: /exactly ends with "all@/exactly;" in the trace,
    // which would open the next body.
    g_trace.take();
    std::string r = get(c.target);
    EXPECT_EQ(status_of(r), c.status) << c.target << "\n" << r;
    if (c.body) {
      EXPECT_EQ(body_of(r), c.body) << c.target;
    }
  }
}

TEST_F(RvWf, SiblingTriedWhereElderBegan) {
  rv_wf_route *a = add("/a", h_pass, (void *)"a", RV_WF_MATCH_PREFIX);
  // Does not match the rest "/b", so the walk goes back up, and the next sibling must again see
  // the full /a/b.
  add("/c", h_pass, (void *)"a/c", 0, a);
  add("/a/b", h_answer, (void *)"a/b");
  start();
  g_trace.take();
  EXPECT_EQ(body_of(get("/a/b")), "a@/b;a/b;|/a/b|");
}

TEST_F(RvWf, SkipLeavesOutTheWholeSubtree) {
  rv_wf_route *guard = add(nullptr, h_skip, (void *)"guard", RV_WF_METHODS_ALL);
  rv_wf_route *adm = add("/admin", h_pass, (void *)"admin", 0, guard);
  add("/users", h_answer, (void *)"users", 0, adm);
  // A sibling of the guard, not a child, so it still runs; it matches the whole path and logs an
  // empty rest, "later@;".
  add("/admin/users", h_pass, (void *)"later", 0);
  rv_wf_route *deny = add("/deny", h_answer_then_skip, nullptr);
  // Would answer 200 if it were reached, so a 403 shows that the skip held.
  add("/x", h_answer, (void *)"deny/x", 0, deny);
  start();
  g_trace.take();
  std::string r = get("/admin/users");
  EXPECT_EQ(status_of(r), 404) << r;  // falls through to 404, never hangs
  EXPECT_EQ(g_trace.take(), "guard;later@;");
  r = get("/deny/x");
  EXPECT_EQ(status_of(r), 403) << r;
  EXPECT_EQ(body_of(r), "denied");
}

TEST_F(RvWf, HandlerResults) {
  add("/403", h_result, (void *)(intptr_t)403);
  // 700 and 42 are positive but not accepted as a status to send, so both become 500, unlike 403
  // above.
  add("/700", h_result, (void *)(intptr_t)700);
  add("/42", h_result, (void *)(intptr_t)42);
  add("/close", h_result, (void *)(intptr_t)-1);
  start();
  std::string r = get("/403");
  EXPECT_EQ(status_of(r), 403);
  EXPECT_NE(r.find("content-type: text/plain"), std::string::npos);
  EXPECT_EQ(status_of(get("/700")), 500);
  EXPECT_EQ(status_of(get("/42")), 500);
  // Searching backwards from position 0 can match only there, which makes this a test for the
  // start of the text.
  EXPECT_EQ(get("/close").rfind("CLOSED:", 0), 0u);
}

TEST_F(RvWf, MethodsAndBadPaths) {
  add("/get", h_answer, (void *)"get");
  add("/any", h_answer, (void *)"any", RV_WF_METHODS_ALL);
  start();
  // PATCH is a known method that this route does not take: the answer is 404, as for an unknown
  // path.
  EXPECT_EQ(status_of(request("PATCH /get HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")), 404);
  EXPECT_EQ(status_of(request("DELETE /any HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
  // A method outside the table is answered 501, whatever its length; names are case-sensitive.
  for (const char *m : {"BREW", "UNLOCK", "GE", "DELETEX", "get"}) {
    std::string r = request(std::string(m) + " /any HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << m << r;
    EXPECT_EQ(body_of(r), "Not Implemented") << m;
  }
  // The escape decodes to a NUL byte; a path that merely matched no route would give 404, so 400
  // shows that the path itself is refused.
  EXPECT_EQ(status_of(get("/a%00b")), 400);
}

TEST_F(RvWf, RegularExpressionRoutes) {
  add("^/([0-9]+)", h_captures, nullptr);
  // Without a handler it serves as a prefix: "/v1" is consumed and "/items" is left for the child.
  rv_wf_route *v = add("^/v[0-9]", nullptr);
  add("/items", h_answer, (void *)"items", 0, v);
  // The first alternative alone would match only "/a" and leave "b"; covering the whole path
  // forces the second one.
  add("^/(a|ab)", h_captures, nullptr);
  add("^/(x)(y)?z", h_captures, nullptr);
  start();
  EXPECT_EQ(body_of(get("/123")), "123,123");
  EXPECT_EQ(status_of(get("/x/123")), 404);
  EXPECT_EQ(status_of(get("/123x")), 404);
  g_trace.take();
  EXPECT_EQ(body_of(get("/v1/items")), "items;|/v1/items|");
  EXPECT_EQ(body_of(get("/ab")), "ab,ab");  // an exact route is anchored at the end
  EXPECT_EQ(body_of(get("/xz")), "x,x");    // a group that did not take part is not recorded
}

TEST_F(RvWf, RouteBuildingErrors) {
  rv_wf_route *p = ctx->root;
  // 125 nested adds below the root succeed, and the one after them is refused.
  for (int i = 0; i < 125; ++i) {
    rv_wf_route spec{};
    spec.parent = p;
    spec.pattern = "/l";
    rv_wf_route *next = nullptr;
    // Only the parent is set, not ctx: the parent is enough to place the route.
    ASSERT_EQ(rv_wf_route_add(&spec, &next), 0u) << i;
    p = next;
  }
  rv_wf_route spec{};
  spec.parent = p;
  EXPECT_EQ(rv_wf_route_add(&spec, nullptr), (zvrc)WF_ERROR_MAX_NESTED_ROUTES);
  EXPECT_STREQ(zvlog_explain(WF_ERROR_MAX_NESTED_ROUTES),
               "Reached the maximum number of nested routes: 127 (WF_ERROR_MAX_NESTED_ROUTES)");
  rv_wf_ctx *other = nullptr;
  ASSERT_EQ(rv_wf_create(nullptr, &other), 0u);
  spec = {};
  // The context named here and the one that owns the parent differ, which is the error under test.
  spec.ctx = other;
  spec.parent = ctx->root;
  EXPECT_EQ(rv_wf_route_add(&spec, nullptr), (zvrc)WF_ERROR_PARENT_ROUTER_FROM_DIFFERENT_CONTEXT);
  spec = {};
  spec.ctx = ctx;
  // The bracket and the group are both left open, so the expression cannot compile.
  spec.pattern = "^([a-z";
  EXPECT_EQ(rv_wf_route_add(&spec, nullptr), (zvrc)WF_ERROR_REGEXP_INVALID);
  EXPECT_EQ(rv_wf_route_add(nullptr, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  // The fixture does not know this second context, so the test destroys it.
  rv_wf_destroy(other);
}

TEST(RvWfErrors, TextsEndWithTheirNames) {
// Expanded once per entry of the error list. The 2 stands for the parentheses, so the tail
// compared is exactly "(NAME)".
#define WF_CHECK(code, name, text)                                                      \
  {                                                                                    \
    std::string t = text;                                                              \
    EXPECT_EQ(t.substr(t.size() - strlen(#name) - 2), std::string("(") + #name + ")"); \
  }
  WF_ERROR_LIST(WF_CHECK)
#undef WF_CHECK
}

TEST_F(RvWf, RouteDump) {
  rv_wf_route *api = add("/api", nullptr, nullptr, RV_WF_GET | RV_WF_POST, nullptr, "api");
  add("^/v[0-9]+", nullptr, nullptr, RV_WF_METHODS_ALL, api);
  // The methods are given in another order than they are printed in, DELETE,HEAD,OPTIONS.
  add(nullptr, nullptr, nullptr, RV_WF_HEAD | RV_WF_DELETE | RV_WF_OPTIONS, api, "t");
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  rv_wf_route_print(ctx->root, f);
  // The stream sets buf and len for good only when it is closed, so this must come before the
  // comparison; buf is then freed by the test.
  fclose(f);
  // Two more blanks mark each level. A brace opens the regular expression route, shown without its
  // "^", and the two routes with children end in ">".
  EXPECT_STREQ(buf,
               "0001 [root:*> \n"
               "0002   [api:/api> GET,POST\n"
               "0003     {/v[0-9]+] ALL\n"
               "0004     [t:*] DELETE,HEAD,OPTIONS\n");
  free(buf);
}
