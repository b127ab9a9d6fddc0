// Black-box tests of the embedded files against the real executable: the exact robots file,
// gzip rows by Accept-Encoding, cache rules, the script policy and nosniff on the page shells,
// overlays in front of the tables and traversal attempts through them, and avatars.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <string>

#include "core/pdh_monsters.h"
#include "pd_server.h"
#include "zvu.h"
#include "zvxstr.h"

namespace {

// start() both hands this to the server as its password and posts it in the login form, so one
// constant serves the two. It goes into the form body unescaped; its letters, digits and hyphens
// need no percent-encoding.
const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";

// plain_len is the room for the output, not the size expected: a result that does not fit makes
// the decompression fail. Failure comes back as a marker text, so the caller's comparison with the
// real content fails and shows it.
std::string gunzip(const std::string &in, size_t plain_len) {
  std::string out(plain_len, '\0');
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  size_t got = 0;
  libdeflate_result r = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "<not gzip>";
  out.resize(got);
  return out;
}

// Every "<script" of the page names its source: nothing inline for the policy to block.
bool scripts_only_by_src(const std::string &page) {
  // The search resumes one character past the last hit, so it moves forward each time. A page
  // without scripts passes.
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    size_t end = page.find('>', at);
    // The space before src= keeps an attribute such as data-src= from counting. A tag that is
    // never closed counts as a failure.
    if (end == std::string::npos || page.substr(at, end - at).find(" src=") == std::string::npos) return false;
  }
  return true;
}

// Holds one server and one administrator session per test; googletest builds a new fixture for
// each test. A test calls start() first, then get() for requests with the session or s.get() for
// requests without it.
class PdAssets : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::string sid;

  // Runs after a failed test too. The pid check skips the stop when no server is running;
  // otherwise a clean exit is part of what each test demands.
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  // Starts the server with the given configuration text and signs in. It returns void because the
  // ASSERT macros need that. Files the configuration names must be written before the call.
  void start(const std::string &config = "") {
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    o.config = config;
    ASSERT_TRUE(s.start(o)) << s.log();
    pd_test::Response r = s.post("/login.html", std::string("__username__=admin&__password__=") + k_pw, k_form);
    // A login that succeeds answers with a redirect, and its cookie is kept for get().
    ASSERT_EQ(r.status, 302) << r.raw;
    sid = r.cookie();
  }
  // extra is appended to the cookie header as it stands, so it must be whole header lines, each
  // ending in \r\n.
  pd_test::Response get(const std::string &path, const std::string &extra = "") {
    return s.get(path, s.cookie_header(sid) + extra);
  }
};

TEST_F(PdAssets, RobotsFileIsExactAndUnknownPathsAreNotAnswered) {
  start();
  pd_test::Response r = s.get("/robots.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "User-agent: *\nDisallow: /\n");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("cache-control"), "max-age=604800, immutable");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  // Asked with a session, so the 404 speaks of the missing file; without one, the gate could
  // answer first.
  EXPECT_EQ(get("/fonts/99.woff2").status, 404);
  EXPECT_EQ(s.get("/bundle.js").status, 302) << "the main table is behind the gate";
}

TEST_F(PdAssets, GzipRowsFollowAcceptEncoding) {
  start();
  // Fetched without Accept-Encoding, this body is the reference for every row below. The check
  // after it makes sure it is the login script and not an empty or other answer.
  std::string plain = s.get("/public.js").body;
  ASSERT_NE(plain.find("__password__"), std::string::npos);
  // The rows cover names in any letter case, the x-gzip alias and weights. A weight of zero
  // refuses, also when written 0.000, and * stands for gzip where gzip is not named: "*" gives
  // gzip, "br, *;q=0" does not.
  struct {
    const char *accept;
    bool gzip;
  } cases[] = {
      {nullptr, false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"GZIP", true},
      {"*", true},
      {"br, *;q=0", false},
      {"identity", false},
      {"x-gzip", true},
      {"gzip;q=0.000", false},
  };
  for (auto &c : cases) {
    // A null row sends no Accept-Encoding header at all, which is not the same as sending an empty
    // one.
    std::string extra = c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
    pd_test::Response r = s.get("/public.js", extra);
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    EXPECT_EQ(r.status, 200);
    // Expected on the plain answers as well: a shared cache must know that the other form exists,
    // whichever one it stored first.
    EXPECT_EQ(r.header("vary"), "accept-encoding");
    EXPECT_EQ(r.header("content-type"), "application/javascript;charset=UTF-8");
    EXPECT_EQ(r.header("content-encoding"), c.gzip ? "gzip" : "");
    // Twice the plain size leaves room for a body that is too long, so it shows up as a difference
    // in content and not as a failed decompression.
    EXPECT_EQ(c.gzip ? gunzip(r.body, plain.size() * 2) : r.body, plain);
  }
  // A plain row stays plain whatever the client accepts.
  pd_test::Response r = s.get("/fonts.css", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.header("vary"), "");
}

TEST_F(PdAssets, ShellsCarryScriptPolicyAndNosniff) {
  start();
  // signed_in picks the request with or without the session: the whiteboard pages must open
  // without one. The bare "/" is cached for 300 seconds, while /index.html, with the same body, is
  // cached for 604800 seconds, a week.
  struct {
    const char *path;
    bool signed_in;
    const char *cache;
  } shells[] = {
      {"/", true, "max-age=300"},
      {"/index.html", true, "max-age=604800, immutable"},
      {"/admin", true, "max-age=604800, immutable"},
      {"/admin.html", true, "max-age=604800, immutable"},
      {"/whiteboard/", false, "max-age=300"},
      {"/whiteboard/index.html", false, "max-age=300"},
  };
  for (auto &c : shells) {
    SCOPED_TRACE(c.path);
    pd_test::Response r = c.signed_in ? get(c.path) : s.get(c.path);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("content-security-policy"), "script-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), c.cache);
    EXPECT_TRUE(scripts_only_by_src(r.body)) << r.body;
  }
  EXPECT_EQ(get("/").body, get("/index.html").body);
  EXPECT_EQ(get("/admin").body, get("/admin.html").body);
  // The whiteboard's asset path comes from a file of its own.
  std::string wb = s.get("/whiteboard/").body;
  EXPECT_NE(wb.find("src='/whiteboard/asset-path.js'"), std::string::npos) << wb;
  pd_test::Response js = s.get("/whiteboard/asset-path.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.body.find("EXCALIDRAW_ASSET_PATH"), std::string::npos);
  // Files that are not shells carry only the frame rule.
  EXPECT_EQ(s.get("/public.js").header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(s.get("/public.js").header("x-frame-options"), "DENY");
}

TEST_F(PdAssets, OverlaysShadowEmbeddedFiles) {
  std::string ov = s.dir() + "/ov";
  ASSERT_EQ(mkdir(ov.c_str(), 0700), 0);
  // The file's place under the root gives its URL: ov/bundle.js answers for /bundle.js.
  pd_test::file_write(ov + "/bundle.js", "overlaid client");
  pd_test::file_write(s.dir() + "/robots.txt", "User-agent: *\nAllow: /\n");
  // The two sections work differently: a private root is a directory searched by path, a public
  // overlay ties one URL to one file. The watch entry is what changes the cache rules checked at
  // the end.
  start("[private_overlays]\nroots = " + ov + "\nwatch = " + ov +
        "/bundle.js\n[public_overlays]\n/robots.txt = " + s.dir() + "/robots.txt\n");
  pd_test::Response r = get("/bundle.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "overlaid client");
  EXPECT_EQ(get("/index.html").header("content-security-policy"), "script-src 'self'; frame-ancestors 'none'") << "not overlaid: embedded";
  EXPECT_EQ(s.get("/bundle.js").status, 302) << "private overlays are behind the gate";
  EXPECT_EQ(s.get("/robots.txt").body, "User-agent: *\nAllow: /\n");
  // While overlay files are watched, short-lived rows carry no cache rule; immutable ones keep it.
  EXPECT_EQ(s.get("/bundle.css").header("cache-control"), "");
  EXPECT_EQ(s.get("/fonts.css").header("cache-control"), "max-age=604800, immutable");
}

TEST_F(PdAssets, OverlayTraversalIsRefused) {
  std::string ov = s.dir() + "/ov";
  ASSERT_EQ(mkdir(ov.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((ov + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((s.dir() + "/outside").c_str(), 0700), 0);
  // The secret lies one level above the root, and a copy lies in a directory beside it. The paths
  // and links below lead to one of these if followed, so an escape would show the text SECRET.
  pd_test::file_write(s.dir() + "/secret.txt", "SECRET");
  pd_test::file_write(s.dir() + "/outside/secret.txt", "SECRET");
  pd_test::file_write(ov + "/sub/inner.txt", "inner");
  ASSERT_EQ(symlink((s.dir() + "/secret.txt").c_str(), (ov + "/file-out").c_str()), 0);
  // A relative link is resolved from the directory that holds it, so this one names the same file
  // as the absolute link above.
  ASSERT_EQ(symlink("../secret.txt", (ov + "/rel-out").c_str()), 0);
  ASSERT_EQ(symlink((s.dir() + "/outside").c_str(), (ov + "/dir-out").c_str()), 0);
  ASSERT_EQ(symlink("sub/inner.txt", (ov + "/inner-link").c_str()), 0);
  start("[private_overlays]\nroots = " + ov + "\n");
  // From /sub it takes two steps up to leave the root, hence the doubled dots, with either the
  // dots or the slashes percent-encoded. The last entry is a plain directory, which must not be
  // served as a file.
  const char *refused[] = {
      "/%2e%2e/secret.txt",
      "/sub/%2E%2E/%2e%2e/secret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/../secret.txt",
      "/file-out",
      "/rel-out",
      "/dir-out/secret.txt",
      "/sub",
  };
  for (const char *p : refused) {
    pd_test::Response r = get(p);
    // The kind of refusal is left open; what counts is that it is not a 200 and that no part of
    // the raw response, headers included, holds the secret.
    EXPECT_NE(r.status, 200) << p;
    EXPECT_EQ(r.raw.find("SECRET"), std::string::npos) << p;
  }
  // These two show that the overlay is in use, so the refusals above do not come from a root that
  // was never read.
  EXPECT_EQ(get("/sub/inner.txt").body, "inner");
  EXPECT_EQ(get("/inner-link").body, "inner") << "a link that stays inside the root is fine";
}

TEST_F(PdAssets, AvatarIsAnSvgWhoseShapeFollowsTheName) {
  start();
  // Cuts at the end of the opening svg tag, so two answers for one name may differ in colour and
  // still compare equal.
  auto shape = [](const std::string &svg) { return svg.substr(svg.find("'>")); };  // past the fill colour
  pd_test::Response a = get("/monster/alice"), b = get("/monster/alice");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "image/svg+xml");
  EXPECT_EQ(a.body.rfind("<svg version='1.1' xmlns='http://www.w3.org/2000/svg' viewBox='0 0 12 12' style='fill:#", 0),
            0u)
      << a.body;
  EXPECT_EQ(shape(a.body), shape(b.body));
  EXPECT_NE(a.body.find("<rect x="), std::string::npos);
  // An empty name is valid input and still gives a complete picture.
  pd_test::Response e = get("/monster/");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body.substr(e.body.size() - 6), "</svg>");
  EXPECT_EQ(s.get("/monster/alice").status, 302) << "avatars are behind the gate";
}

TEST(PdhMonsters, SameSeedGivesSameBytes) {
  // Calls the renderer directly with a fixed seed and colour, so the whole output can be compared.
  // The text is copied out before the buffer is destroyed.
  auto render = [](const char *name, uint32_t seed) {
    zvxstr *x = zvxstr_create();
    EXPECT_EQ(pdh_monster_render(name, strlen(name), seed, "#123456", x), 0u);
    std::string out = zvxstr_data(x);
    zvxstr_destroy(x);
    return out;
  };
  EXPECT_EQ(render("alice", 7), render("alice", 7));
  // Another seed changes some creature among a few names (shapes may coincide for one).
  bool differs = false;
  for (const char *n : {"alice", "bob", "carol", "dave", "erin"}) differs |= render(n, 7) != render(n, 0x80000001u);
  EXPECT_TRUE(differs);
  // High seed bits reach the shape: the tempering works on unsigned values.
  std::string hi = render("", 0xffffffffu);
  EXPECT_EQ(hi.rfind("<svg", 0), 0u);
  EXPECT_EQ(hi.substr(hi.size() - 6), "</svg>");
  // The lock of the random source is set up before the seed is first asked for. After that the
  // seed is not zero and stays the same for later calls in this process.
  ASSERT_EQ(zvu_rand_lock_init(), 0u);
  uint32_t seed = pdh_monster_seed();
  EXPECT_NE(seed, 0u);
  EXPECT_EQ(pdh_monster_seed(), seed);
}

}  // namespace
