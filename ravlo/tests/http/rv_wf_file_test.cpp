// Static files over real sockets: entity tags and conditional answers, single and multiple
// ranges, 416 answers, HEAD, directory routes, FIFOs and devices, headers after a failed open,
// and files that change while sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "rv_wf.h"
#include "rv_wf_fixture.h"

namespace {

using rvtest::WfServer;

// Requests go to a live server and the tests judge the raw status, headers and body that come
// back. The fixture makes a fresh directory under /tmp with small files of known size and time,
// attaches file handlers and directory routes to it, and only then starts the server. h_file does
// the serving through rv_wf_file_serve, taking its path from the route's user data. Tests that
// change a file during sending work on the socket directly, because the change has to fall between
// the headers and the end of the body. g_dir names the directory for the fixture and the tests
// alike, and is set anew in SetUp.
std::string g_dir;

int h_file(rv_wf_req *req, void *ud) { return rv_wf_file_serve(req, "text/plain", (const char *)ud); }

// Registered second on "/missing", so it answers when h_file could not open its file. It returns 1
// once the answer is written and -1 if the write fails.
int h_fallback(rv_wf_req *req, void *) {
  return rv_http_response_write(req->http, 200, "text/plain", "fallback", 8) ? 1 : -1;
}

// Creates or overwrites a file, then optionally pins its time so that the entity tag is
// predictable. A negative mtime_ms leaves the current time in place. The ASSERT macros return from
// this helper only, so the calling test goes on after a failure here.
void write_file(const std::string &path, const std::string &data, int64_t mtime_ms = -1) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
  if (mtime_ms >= 0) {
    // utimensat takes the access time first and the modification time second, each split into
    // seconds and nanoseconds: 1000 ms becomes 1 s and 0 ns.
    timespec ts[2] = {{mtime_ms / 1000, (mtime_ms % 1000) * 1000000}, {mtime_ms / 1000, (mtime_ms % 1000) * 1000000}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

// Waits until the answer's first bytes wait on fd unread: its length is sent, and a body far
// larger than the sockets' buffers is then mostly still on the server's side.
bool answer_under_way(int fd) {
  return rvtest_wait([fd] {
    // FIONREAD counts the unread bytes without consuming them, so the test can still read the
    // answer from its start.
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  });
}

// The routes hold bare pointers into ten, empty, big and g_dir, so these strings must not be
// reassigned once SetUp has registered them.
class RvWfFile : public WfServer {
 protected:
  std::string ten, empty, big;
  void SetUp() override {
    WfServer::SetUp();
    // mkdtemp writes the final name over the X's, which is why this is a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/rvwf-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    ten = g_dir + "/ten.txt";
    empty = g_dir + "/empty.txt";
    big = g_dir + "/big.bin";
    // Ten bytes at 1000 ms give the tag "000A-03E8": the size 10 is 000A in hex and the time 1000
    // is 03E8. Changing either one breaks the tags expected throughout the tests.
    write_file(ten, "0123456789", 1000);
    write_file(empty, "");
    mkdir((g_dir + "/sub").c_str(), 0700);
    write_file(g_dir + "/sub/page.html", "<p>hi</p>");
    add("/ten", h_file, (void *)ten.c_str(), RV_WF_GET | RV_WF_HEAD);
    add("/empty", h_file, (void *)empty.c_str());
    // The file does not exist yet. The tests that use this route write it before they send their
    // request.
    add("/big", h_file, (void *)big.c_str());
    // Two handlers share this pattern, and their order matters: the file handler has to fail first
    // for the fallback to be reached.
    add("/missing", h_file, (void *)"/nonexistent/file");
    add("/missing", h_fallback);
    add("/dirpath", h_file, (void *)g_dir.c_str());
    rv_wf_route spec{};
    spec.ctx = ctx;
    spec.pattern = "/files";
    spec.flags = RV_WF_GET | RV_WF_HEAD | RV_WF_MATCH_PREFIX;
    ASSERT_NE(rv_wf_route_dir_attach(&spec, g_dir.c_str()), nullptr);
    ASSERT_EQ(rv_wf_route_add(&spec, nullptr), 0u);
    // Same directory, but without RV_WF_HEAD in the flags, to show that HEAD is still answered
    // there.
    rv_wf_route get_only{};
    get_only.ctx = ctx;
    get_only.pattern = "/get-only";
    get_only.flags = RV_WF_GET | RV_WF_MATCH_PREFIX;
    ASSERT_NE(rv_wf_route_dir_attach(&get_only, g_dir.c_str()), nullptr);
    ASSERT_EQ(rv_wf_route_add(&get_only, nullptr), 0u);
    start();
  }
  void TearDown() override {
    WfServer::TearDown();
    std::string cmd = "rm -rf " + g_dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A HEAD answer has a length but no body: read what comes.
  std::string head(const std::string &target) {
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, "HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading by content-length would wait for ten bytes that never come. Taking the raw bytes
    // also means that a body sent by mistake would show up in the result.
    std::string r = rvtest::read_some(fd, 300);
    close(fd);
    return r;
  }
  // Returns a header's value, or an empty string if it is absent, so comparing with "" tests for
  // absence. The name is matched case-sensitively and must be given as the server writes it, in
  // lower case.
  static std::string header(const std::string &resp, const std::string &name) {
    size_t at = resp.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    size_t e = resp.find("\r\n", at + 2);
    // The 4 stands for the line break before the name and the ": " after it. For "etag" the value
    // therefore starts 8 characters past at.
    return resp.substr(at + 4 + name.size(), e - at - 4 - name.size());
  }
};

}  // namespace

TEST_F(RvWfFile, EntityTagAnd304) {
  std::string r = get("/ten");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header(r, "etag"), "\"000A-03E8\"");
  EXPECT_EQ(header(r, "accept-ranges"), "bytes");
  EXPECT_EQ(header(r, "content-type"), "text/plain");
  EXPECT_EQ(body_of(r), "0123456789");
  r = head("/ten");
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header(r, "content-length"), "10") << r;
  EXPECT_EQ(body_of(r), "");
}

TEST_F(RvWfFile, ConditionalRequests) {
  // Each row adds request headers to a GET of the ten-byte file. The If-Range date equals the
  // file's own time of 1000 ms and still yields 200, so a date does not validate a range here. A
  // tag with its closing quote missing does not match either.
  struct {
    const char *headers;
    int status;
  } cases[] = {
      {"If-None-Match: \"000A-03E8\"\r\n", 304},
      {"If-None-Match: W/\"000A-03E8\"\r\n", 304},  // weak comparison
      {"If-None-Match: \"x\", W/\"y\",\"000A-03E8\"\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: 000A-03E8\r\n", 304},  // as tags were handed out before they were quoted
      {"If-None-Match: \"000A-03E9\"\r\n", 200},
      {"If-None-Match: \"000A-03E8\r\n", 200},
      {"If-None-Match: \"000A-03E8\"\r\nRange: bytes=0-1\r\n", 304},  // before the range
      {"If-None-Match: \"other\"\r\nRange: bytes=0-1\r\n", 206},
      {"If-Range: \"000A-03E8\"\r\nRange: bytes=0-1\r\n", 206},
      {"If-Range: \"stale\"\r\nRange: bytes=0-1\r\n", 200},
      {"If-Range: W/\"000A-03E8\"\r\nRange: bytes=0-1\r\n", 200},  // strong comparison
      {"If-Range: Thu, 01 Jan 1970 00:00:01 GMT\r\nRange: bytes=0-1\r\n", 200},
      {"If-Range: \"stale\"\r\nRange: bytes=20-30\r\n", 200},  // not even checked
  };
  for (const auto &c : cases) {
    std::string r = get("/ten", c.headers);
    EXPECT_EQ(status_of(r), c.status) << c.headers << "\n" << r;
    // The current tag comes with all three kinds of answer, 304 included.
    EXPECT_EQ(header(r, "etag"), "\"000A-03E8\"") << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), "0123456789") << c.headers;
    } else if (c.status == 206) {
      EXPECT_EQ(body_of(r), "01") << c.headers;
    } else if (c.status == 304) {
      EXPECT_EQ(header(r, "content-length"), "") << c.headers;
    }
  }
}

// The file's last byte is 9, so "-3" means 10 - 3 = 7 up to 9, and "8-20" is cut to 8-9. A range
// that starts at or past 10, or that cannot be parsed, gets 416 with the size alone in
// content-range. The last row lists 17 ranges and gets the whole file.
TEST_F(RvWfFile, SingleRanges) {
  struct {
    const char *range;
    int status;
    const char *body;
    const char *content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=8-20", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes= 1-2", 206, "12", "bytes 1-2/10"},
      {"bytes=0-3,2-5", 206, "012345", "bytes 0-5/10"},  // overlaps merge into one range
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=12-15", 416, nullptr, "bytes */10"},
      {"bytes=4-2", 416, nullptr, "bytes */10"},
      {"bytes=a-b", 416, nullptr, "bytes */10"},
      {"bytes=-", 416, nullptr, "bytes */10"},
      {"bytes=1 -2", 416, nullptr, "bytes */10"},
      {"bytes=1", 416, nullptr, "bytes */10"},
      {"bytes=99999999999999999999-", 416, nullptr, "bytes */10"},
      {"bytes=-0", 416, nullptr, "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},  // a unit not understood: ignored
      {"bytes=0-0,2-2,4-4,6-6,8-8,0-0,2-2,4-4,6-6,8-8,0-0,2-2,4-4,6-6,8-8,1-1,3-3", 200, "0123456789", ""},
  };
  for (const auto &c : cases) {
    std::string r = get("/ten", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(status_of(r), c.status) << c.range << "\n" << r;
    // Rows answered with 200 expect "", which is what header() returns when there is no
    // content-range.
    EXPECT_EQ(header(r, "content-range"), c.content_range) << c.range;
    if (c.body) {
      EXPECT_EQ(body_of(r), c.body) << c.range;
      EXPECT_EQ(header(r, "content-length"), std::to_string(strlen(c.body))) << c.range;
      EXPECT_EQ(header(r, "etag"), "\"000A-03E8\"") << c.range;
    }
  }
  // No byte range fits an empty file, yet the answer is an empty 200 and not 416. Its tag is only
  // checked for presence, as the file's time was not pinned.
  std::string r = get("/empty", "Range: bytes=0-4\r\n");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header(r, "content-length"), "0");
  EXPECT_NE(header(r, "etag"), "");
}

TEST_F(RvWfFile, MultipleRanges) {
  int fd = rvtest::connect_to(port);
  // The ranges are asked for in descending order but come back ascending, 0-1 before 4-5.
  rvtest::send_all(fd, "GET /ten HTTP/1.1\r\nHost: x\r\nRange: bytes=4-5,0-1\r\n\r\n");
  bool closed = false;
  std::string r = rvtest::read_some(fd, 2000, &closed);
  close(fd);
  // The answer declares no content-length, so the close is what marks its end.
  EXPECT_TRUE(closed);
  EXPECT_EQ(status_of(r), 206) << r;
  std::string ct = header(r, "content-type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=\"", 0), 0u) << ct;
  // The prefix up to and including the opening quote is 32 characters long, and the boundary after
  // it is another 32.
  std::string b = ct.substr(32, 32);
  EXPECT_EQ(header(r, "content-length"), "");
  EXPECT_EQ(body_of(r), "--" + b + "\r\ncontent-type: text/plain\r\ncontent-range: bytes 0-1/10\r\n\r\n01\r\n--" + b +
                            "\r\ncontent-type: text/plain\r\ncontent-range: bytes 4-5/10\r\n\r\n45\r\n--" + b + "--\r\n");
}

TEST_F(RvWfFile, DirectoryRoutes) {
  std::string r = get("/files/sub/page.html");
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header(r, "content-type"), "text/html");
  EXPECT_EQ(body_of(r), "<p>hi</p>");
  EXPECT_EQ(status_of(get("/files//sub/page.html")), 200);
  // ten.txt does exist one level up, so the 404 comes from the ".." itself, both plain and
  // percent-encoded.
  EXPECT_EQ(status_of(get("/files/sub/../ten.txt")), 404);
  EXPECT_EQ(status_of(get("/files/sub/%2e%2e/ten.txt")), 404);
  EXPECT_EQ(status_of(get("/files/sub")), 404);  // a directory
  EXPECT_EQ(status_of(get("/files")), 404);
  r = head("/files/ten.txt");  // like GET, without the body
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header(r, "content-length"), "10");
  EXPECT_EQ(header(r, "etag"), "\"000A-03E8\"");
  EXPECT_EQ(body_of(r), "");
  EXPECT_EQ(status_of(head("/get-only/ten.txt")), 200);  // a directory serves HEAD with GET
  EXPECT_EQ(status_of(get("/dirpath")), 404);
}

// A FIFO would hold a pool thread in open(2) until a writer comes; a device is not a file.
TEST_F(RvWfFile, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(mkfifo((g_dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (g_dir + "/null").c_str()), 0);
  // Five of the six requests name the FIFO, so that blocked opens would add up and use the pool's
  // threads.
  for (const char *target : {"/files/fifo", "/files/fifo", "/files/null", "/files/fifo", "/files/fifo", "/files/fifo"}) {
    EXPECT_EQ(status_of(request(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 1500)), 404) << target;
  }
  EXPECT_EQ(body_of(get("/files/ten.txt")), "0123456789");  // no pool thread is stuck
  // Releases any reader still waiting in open(2), so that a failure does not hang the teardown.
  for (int i = 0; i < 8; ++i) {
    // A non-blocking open for writing fails at once if nobody has the FIFO open for reading, and
    // otherwise lets the waiting reader go.
    int w = open((g_dir + "/fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    usleep(10000);
  }
}

// The tag and accept-ranges belong to a file being served, so they must not leak into the answer
// of the next handler.
TEST_F(RvWfFile, FailedOpenLeavesNoHeaders) {
  std::string r = get("/missing");
  EXPECT_EQ(body_of(r), "fallback");
  EXPECT_EQ(header(r, "etag"), "");
  EXPECT_EQ(header(r, "accept-ranges"), "");
}

TEST_F(RvWfFile, ShrinkingFileEndsTheConnection) {
  write_file(big, std::string(64 << 20, 'b'));
  int fd = rvtest::connect_to(port);
  rvtest::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer_under_way(fd));
  // This has to come after the wait: by then the full 64 MiB length has been declared, and it can
  // no longer be met from a file of 1000 bytes. Closing the connection is how the client learns
  // that the body is incomplete.
  ASSERT_EQ(truncate(big.c_str(), 1000), 0);
  bool closed = false;
  std::string r = rvtest::read_some(fd, 5000, &closed);
  close(fd);
  EXPECT_EQ(header(r, "content-length"), std::to_string(64 << 20));
  EXPECT_TRUE(closed);
  EXPECT_LT(body_of(r).size(), (size_t)(64 << 20));
}

TEST_F(RvWfFile, GrowingFileSendsTheDeclaredLength) {
  write_file(big, std::string(64 << 20, 'g'));
  int fd = rvtest::connect_to(port);
  rvtest::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer_under_way(fd));
  int w = open(big.c_str(), O_WRONLY | O_APPEND);
  // The added bytes are 'm' while the original ones are 'g', so a single 'm' in the body would
  // reveal that data past the declared length was sent.
  std::string more(1 << 20, 'm');
  ASSERT_EQ(write(w, more.data(), more.size()), (ssize_t)more.size());
  close(w);
  std::string pending;
  std::string r = rvtest::read_response(fd, pending, 20000);
  // Only the first 200 characters are printed on failure, as the answer is over 64 MiB long.
  ASSERT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r.substr(0, 200);
  std::string body = body_of(r);
  EXPECT_EQ(body.size(), (size_t)(64 << 20));
  EXPECT_EQ(body.find('m'), std::string::npos);
  rvtest::send_all(fd, "GET /ten HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection is still in step
  EXPECT_EQ(body_of(rvtest::read_response(fd, pending)), "0123456789");
  close(fd);
}
