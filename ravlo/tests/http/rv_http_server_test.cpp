// HTTP server over real sockets on 127.0.0.1: raw bytes in, raw bytes out. Framing attacks,
// pipelining, keep-alive decisions, body streaming both ways, response formats and time-outs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rv_http_server.h"
#include "rv_poller.h"
#include "rv_test_server.h"

namespace {

using rvtest::read_response;
using rvtest::read_some;
using rvtest::send_all;

// Body bytes gathered over several callbacks. The handler hangs it on req->user_data and pairs it
// with an on_request_dispose that deletes it.
struct Collected {
  std::string body;
};

// Gathers a streamed body piece by piece, asking for the next through *again, until an empty piece
// marks the end. The answer is the total size and the first 16 bytes, so a body of 2 MiB + 17
// bytes gives "2097169:" and sixteen q's without being echoed whole.
bool on_stream_piece(rv_http_request *req, bool *again) {
  Collected *c = (Collected *)req->user_data;
  rv_val piece = rv_http_request_chunk_get(req);
  if (!piece.len) {
    std::string total = std::to_string(c->body.size()) + ":" + c->body.substr(0, 16);
    return rv_http_response_write(req, 200, "text/plain", total.data(), (int64_t)total.size());
  }
  c->body.append(piece.buf, piece.len);
  *again = true;
  return true;
}

// Producer for /chunked, with its step kept in req->user_slot, which handler() zeroes. The handler
// wrote "abc"; the first call here adds "de" and names itself as the next callback, and the second
// ends the body.
bool on_chunk_out(rv_http_request *req, bool *again) {
  int &step = *(int *)&req->user_slot;
  ++step;
  if (step == 1) return rv_http_response_chunk_write(req, "de", 2, on_chunk_out, again) == 0;
  return rv_http_response_chunk_end(req) == 0;
}

// Producer for /streamed-out. The first call writes a piece and names itself as the next callback;
// the second passes no callback, which makes its piece the last.
bool on_stream_out(rv_http_request *req, bool *again) {
  int &step = *(int *)&req->user_slot;
  ++step;
  if (step == 1) {
    rv_http_response_stream_write(req, "piece-one;", -1, nullptr, on_stream_out, again);
  } else if (step == 2) {
    // A heap copy, so that there is something for the free function handed over with it to
    // release. The first piece is a literal and therefore passes no release function.
    char *heap = strdup("piece-two");
    rv_http_response_stream_write(req, heap, -1, free, nullptr, again);
  }
  return true;
}

// Many small chunks, written from inside on_chunk: they are gathered below a bound and written
// in several runs above it.
bool on_many_chunks(rv_http_request *req, bool *again) {
  // The counter reaches 3000 on the last write and 3001 on the call that ends the body, so exactly
  // 3000 chunks of 10 bytes go out.
  if (++req->user_slot <= 3000) return rv_http_response_chunk_write(req, "0123456789", 10, on_many_chunks, again) == 0;
  return rv_http_response_chunk_end(req) == 0;
}

// Waits for g_chunk_release (the connection's next event asks again), then sends one more chunk.
std::atomic<bool> g_chunk_release{false};
// While the flag is down this returns true without writing or setting *again, which means waiting,
// not failing. After the release, the first call sends "later" and the second ends the body.
bool on_chunk_wait(rv_http_request *req, bool *again) {
  if (!g_chunk_release.load()) return true;
  if (req->user_slot++ == 0) return rv_http_response_chunk_write(req, "later", 5, on_chunk_wait, again) == 0;
  return rv_http_response_chunk_end(req) == 0;
}

// Counts the resumes that found their connection gone. It is raised in the callback and read by
// the test thread, hence atomic.
std::atomic<int> g_resumed_gone{0};

// Runs once the held request is resumed. A null req says that the connection ended meanwhile, so
// there is nothing to answer. This callback owns the text and deletes it in both cases.
bool on_resumed(rv_http_request *req, void *arg) {
  auto *text = (std::string *)arg;
  bool ok = true;
  if (req) ok = rv_http_response_write(req, 200, nullptr, text->data(), (int64_t)text->size());
  else g_resumed_gone++;
  delete text;
  return ok;
}

// Holds the request and resumes it from another thread after ms.
bool answer_held(rv_http_request *req, int ms) {
  // The hold comes before the thread starts; otherwise a quick thread could resume a request that
  // is not yet held.
  rv_http_request_hold(req);
  auto *text = new std::string("resumed");
  // Captures by value, because this function returns while the thread still sleeps. Ownership of
  // the text passes through the resume call to on_resumed.
  std::thread([req, text, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    rv_http_request_resume(req, on_resumed, text);
  }).detach();
  return true;
}

// Picks the behaviour under test by the exact request target. Returning true means the answer is
// written or will come later; returning false, as /refuse does, closes the connection with no
// answer.
bool handler(rv_http_request *req) {
  rv_val t = rv_http_request_target(req);
  std::string target(t.buf, t.len);
  // The chunk and stream producers count their steps from zero here, so the slot is cleared for
  // each request that reaches the handler.
  req->user_slot = 0;
  if (target == "/hello") return rv_http_response_write(req, 200, nullptr, "hello", 5);
  if (target == "/echo") {
    rv_val b = rv_http_request_body(req);
    if (b.len && b.buf[b.len] != 0) return false;  // in-memory bodies end in a NUL
    // The odd spelling checks that header lookup ignores case: clients in these tests send
    // "User-Agent" and "user-agent".
    rv_val ua = rv_http_request_header_get(req, "USER-agent", -1);
    std::string out = std::string(b.buf ? b.buf : "", b.len) + "|" + std::string(ua.buf ? ua.buf : "", ua.len);
    // The content type argument has three forms: nullptr gives text/plain, an empty string leaves
    // the header out, as here, and other text is sent as given.
    return rv_http_response_write(req, 201, "", out.data(), (int64_t)out.size());
  }
  if (target == "/stream") {
    if (!rv_http_request_is_streamed(req)) return rv_http_response_write(req, 200, nullptr, "in-memory", -1);
    // Allocated after the in-memory case has returned, and paired with its dispose callback before
    // the first piece is asked for.
    req->user_data = new Collected();
    req->on_request_dispose = [](rv_http_request *r) { delete (Collected *)r->user_data; };
    rv_http_request_chunk_next(req, on_stream_piece);
    return true;
  }
  if (target == "/chunked") {
    return rv_http_response_chunk_write(req, "abc", 3, on_chunk_out, nullptr) == 0;
  }
  if (target == "/chunk-end-only") return rv_http_response_chunk_end(req) == 0;
  // The empty write sends the head and starts the producer, but no chunk: a chunk of size zero
  // would end the body before the first of the 3000.
  if (target == "/chunks-many") return rv_http_response_chunk_write(req, "", 0, on_many_chunks, nullptr) == 0;
  if (target == "/chunk-wait") return rv_http_response_chunk_write(req, "abc", 3, on_chunk_wait, nullptr) == 0;
  if (target == "/chunk-fail") {
    return rv_http_response_chunk_write(req, "abc", 3, [](rv_http_request *, bool *) { return false; }, nullptr) == 0;
  }
  if (target == "/streamed-out") return rv_http_response_stream_start(req, on_stream_out) == 0;
  if (target == "/code299") return rv_http_response_write_code(req, 299);
  if (target == "/304") return rv_http_response_write_code(req, 304);
  if (target == "/inject") {
    // Line breaks and NUL bytes must not get into a header, or the value here would add a
    // set-cookie line of its own. The third call passes its length, 3, because with -1 the text
    // would end at the NUL. The refused headers are absent from the answer, and the accepted name
    // goes out in lower case.
    zvrc a = rv_http_response_header_set(req, "x-a", "v\r\nset-cookie: x=1", -1);
    zvrc b = rv_http_response_header_set(req, "x-b\n", "v", -1);
    zvrc c = rv_http_response_header_add(req, "x-c", "a\0b", 3);
    zvrc ok = rv_http_response_header_add(req, "X-Mixed-Case", "fine", -1);
    std::string out = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(ok);
    return rv_http_response_write(req, 200, nullptr, out.data(), (int64_t)out.size());
  }
  if (target == "/headers") {
    // Codes out of range are refused and leave the default of 200 in place.
    EXPECT_EQ(rv_http_response_code_set(req, 600), (zvrc)ZV_ERROR_INVALID_ARGS);
    EXPECT_EQ(rv_http_response_code_set(req, -1), (zvrc)ZV_ERROR_INVALID_ARGS);
    EXPECT_EQ(rv_http_response_code_get(req), 200);
    // Adding keeps both cookies, while setting replaces a header whatever its case, so x-first
    // ends up as 2. The value 5000000000 does not fit in 32 bits. The "connection" set last is
    // accepted but does not reach the wire, where the server's own decision stands.
    EXPECT_EQ(rv_http_response_header_add(req, "Set-Cookie", "a=1", -1), 0u);
    EXPECT_EQ(rv_http_response_header_add(req, "Set-Cookie", "b=2", -1), 0u);
    EXPECT_EQ(rv_http_response_header_set(req, "x-first", "1", -1), 0u);
    EXPECT_EQ(rv_http_response_header_set(req, "X-FIRST", "2", -1), 0u);
    EXPECT_EQ(rv_http_response_header_i64_set(req, "x-big", 5000000000LL), 0u);
    EXPECT_EQ(rv_http_response_header_printf(req, "x-fmt", "%s-%d", "n", 7), 0u);
    EXPECT_EQ(rv_http_response_header_set(req, "connection", "bogus", -1), 0u);
    return rv_http_response_write(req, 200, "", "", 0);
  }
  if (target == "/later") {
    // Answers straight from another thread, without the hold and resume that /held uses, so the
    // request must still be alive after 50 ms. The test keeps its connection open until the answer
    // has come.
    std::thread([req] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rv_http_response_write(req, 200, nullptr, "late", 4);
    }).detach();
    return true;
  }
  if (target == "/cloexec") {
    // An accepted socket must carry close-on-exec, or a program started by the process would
    // inherit it and keep the connection open.
    const bool ok = (fcntl(req->fd, F_GETFD) & FD_CLOEXEC) != 0;
    return rv_http_response_write(req, 200, nullptr, ok ? "1" : "0", 1);
  }
  if (target == "/upgrade") {
    // Hand-over: after the 101 the connection's events go to a raw echo handler.
    rv_http_connection_set_upgrade(req);
    // The raw handler is installed once the 101 has gone out, so that answer is still written by
    // the HTTP code and the new handler sees just what follows it.
    req->on_response_completed = [](rv_http_request *r) {
      rv_poller_set_timeout(r->poller_adapter->poller, r->fd, 0);
      rv_http_request_on_event_set(r, [](rv_poller_adapter *pa, void *, uint32_t) -> int64_t {
        char buf[256];
        ssize_t n;
        // Reads until nothing is left. A negative result returns 0 and waits for the next event;
        // the end of the stream and a short write return -1.
        while ((n = pa->read(pa, buf, sizeof(buf))) > 0) {
          if (pa->write(pa, buf, (size_t)n) != n) return -1;
        }
        return n == 0 ? -1 : 0;
      });
      return true;
    };
    return rv_http_response_write(req, 101, "", "", 0);
  }
  if (target == "/partial") {  // reads a streamed body up to 1 MiB, then answers without the rest
    req->user_data = new Collected();
    req->on_request_dispose = [](rv_http_request *r) { delete (Collected *)r->user_data; };
    rv_http_request_chunk_next(req, [](rv_http_request *r, bool *again) {
      Collected *c = (Collected *)r->user_data;
      rv_val piece = rv_http_request_chunk_get(r);
      c->body.append(piece.buf ? piece.buf : "", piece.len);
      // Stops asking at the first piece that brings the total to 1 MiB. Of the 1078576 bytes the
      // test sends, at most 30000 are then left unread, which is short enough to be dropped.
      if (piece.len && c->body.size() < (1u << 20)) {
        *again = true;
        return true;
      }
      return rv_http_response_write(r, 200, nullptr, "partial", 7);
    });
    return true;
  }
  if (target == "/held") return answer_held(req, 30);
  if (target == "/held-long") return answer_held(req, 4000);  // past the 1 s time-out, however slow
  if (target == "/silent") return true;  // never answers: the time-out closes it
  if (target == "/refuse") return false;
  return rv_http_response_write_code(req, 404);
}

// Starts a real server for each test, with the poller running in its own thread. Tests call
// start() themselves because the time-outs and the connection cap differ between them.
class RvHttpServer : public ::testing::Test {
 protected:
  rv_poller *poller = nullptr;
  pthread_t loop{};
  int port = 0;
  int listen_fd = -1;

  void start(int timeout_sec = 0, int keepalive_sec = 0, int conns_per_address = 0,
             bool (*uncapped)(const char *, void *) = nullptr) {
    ASSERT_EQ(rv_poller_create(4, 8, &poller), 0u);
    // Another process may take the port between finding it free and binding it, so a failed
    // attempt is repeated with a new one, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = rvtest::free_port();
      rv_http_server_spec spec{};
      spec.request_handler = handler;
      spec.poller = poller;
      spec.listen = "127.0.0.1";
      spec.port = port;
      spec.request_timeout_sec = timeout_sec;
      spec.request_timeout_keepalive_sec = keepalive_sec;
      spec.request_buf_max_size = 0x100000;  // bodies above 1 MiB are streamed
      spec.conns_per_address_max = conns_per_address;
      spec.conn_uncapped = uncapped;
      if (rv_http_server_create(&spec, &listen_fd) == 0) break;
    }
    ASSERT_GE(listen_fd, 0);
    ASSERT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
  }
  void TearDown() override {
    // A null poller means start() was not called or failed at its first step, and nothing needs
    // stopping. Otherwise the order matters: ask for the shutdown, join the loop's thread, and
    // destroy the poller when no thread uses it any more.
    if (!poller) return;
    rv_poller_shutdown_request(poller);
    pthread_join(loop, nullptr);
    rv_poller_destroy(&poller);
  }
  int client() {
    int fd = rvtest::connect_to(port);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // One request on a fresh connection; returns the response (without its date) and whether the
  // server closed afterwards.
  std::string once(const std::string &request, bool *closed) {
    int fd = client();
    send_all(fd, request);
    std::string pending;
    std::string r = read_response(fd, pending);
    // Waits up to 300 ms for further bytes or the close. A connection still open after that counts
    // as kept alive, and unexpected bytes are appended to the result, where they fail an exact
    // comparison.
    std::string rest = read_some(fd, 300, closed);
    close(fd);
    return rvtest::without_date(r) + rest;
  }
};

// HTTP/1.1 requests without a host are answered 400, so nearly all requests here carry this line.
const std::string H = "Host: t\r\n";

TEST_F(RvHttpServer, SimpleGetKeepsConnection) {
  start();
  int fd = client();
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send_all(fd, "GET /hello HTTP/1.1\r\n" + H + "\r\n"));
    std::string r = read_response(fd, pending);
    EXPECT_EQ(rvtest::without_date(r),
              "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nhello");
    // The date changes from run to run, so it is cut out of the comparison above and checked
    // apart. Searching from d + 2 skips the line break in front of the header and finds the one
    // behind it, and the four characters before that must be " GMT".
    size_t d = r.find("\r\ndate: ");
    ASSERT_NE(d, std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n", d + 2) - 4, 4), " GMT");
  }
  close(fd);
}

TEST_F(RvHttpServer, PipelinedRequestsInOneAndLaterReads) {
  start();
  int fd = client();
  std::string pending;
  const std::string a = "GET /hello HTTP/1.1\r\n" + H + "\r\n";
  const std::string b = "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 3\r\nUser-Agent: ua\r\n\r\nxyz";
  // The third request is cut after 10 bytes, "GET /hello", just before the blank that ends the
  // target. The server has to keep this remainder behind two complete requests and carry on when
  // the rest arrives.
  ASSERT_TRUE(send_all(fd, a + b + a.substr(0, 10)));
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nhello"), std::string::npos);
  EXPECT_NE(read_response(fd, pending).find("201 Created"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(send_all(fd, a.substr(10)));
  std::string third = read_response(fd, pending);
  EXPECT_NE(third.find("\r\n\r\nhello"), std::string::npos) << "[" << third << "]";
  close(fd);
}

TEST_F(RvHttpServer, EchoBodyAndHeaderLookup) {
  start();
  bool closed = false;
  std::string r = once("POST /echo HTTP/1.1\r\n" + H + "user-agent: probe/1\r\ncontent-length: 4\r\n\r\nbody", &closed);
  // The length of 12 is 4 bytes of body, the separator and 7 of "probe/1". An empty content type
  // leaves that header out.
  EXPECT_EQ(r, "HTTP/1.1 201 Created\r\nconnection: keep-alive\r\ncontent-length: 12\r\n\r\nbody|probe/1");
}

// Every ambiguous framing is answered 400 and the connection is closed, so nothing smuggled in
// the same bytes can be taken for a second request.
TEST_F(RvHttpServer, SmugglingAttemptsGet400AndClose) {
  start();
  const std::string smuggled = "GET /hello HTTP/1.1\r\n" + H + "\r\n";
  const std::vector<std::string> heads = {
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nContent-Length: 40\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length:\r\n",
      "Content-Length: 4x\r\n",
      "Content-Length: -4\r\n",
      "Content-Length: 99999999999999999999999\r\n",
      "Content-Length : 4\r\n",
      "Transfer-Encoding:\tchunked\r\n X: folded\r\n",
  };
  for (const std::string &h : heads) {
    bool closed = false;
    // The body "0\r\n\r\n" is a complete chunked body of 5 bytes, while a Content-Length of 4
    // would end one byte earlier. The two readings disagree on where the next request begins,
    // which is why such heads are refused instead of interpreted.
    std::string r = once("POST /echo HTTP/1.1\r\n" + H + h + "\r\n0\r\n\r\n" + smuggled, &closed);
    EXPECT_EQ(r, "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-type: text/plain\r\ncontent-length: "
                 "11\r\n\r\nBad request")
        << h;
    EXPECT_TRUE(closed) << h;
  }
  const std::vector<std::string> chunked_bodies = {
      " 4\r\nabcd\r\n0\r\n\r\n",                  // first size byte is a blank
      "10000000000000000\r\n",                    // chunk size beyond 64 bits
      "ffffffffffffffff\r\n",                     // 2^64 - 1: no body is that long
      "8000000000000000\r\n",                     // 2^63
      "4\r\nabcd\r\n0\r\nX-Trailer: 1\n\r\n",   // a trailer line ending in a bare LF
      "4\r\nabcdefgh\r\n0\r\n\r\n",               // data longer than the size
  };
  for (const std::string &b : chunked_bodies) {
    bool closed = false;
    // These heads are valid, so the fault shows up only while the body is read. Finding "hello" in
    // the answer would mean that the bytes behind the body were served as a request.
    std::string r = once("POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" + b + smuggled, &closed);
    EXPECT_NE(r.find("400 Bad Request"), std::string::npos) << b;
    EXPECT_EQ(r.find("hello"), std::string::npos) << b;
    EXPECT_TRUE(closed) << b;
  }
  // A size past what the server takes is refused as soon as it is read.
  for (const std::string &b : {std::string("7fffffffffffffff\r\n"), std::string("800001\r\nab")}) {
    // The second size, 800001 in hex, is 8388609, one byte past 8 MiB, and just two bytes of data
    // follow it. The 413 therefore has to come from the size line, not from waiting for the data.
    bool closed = false;
    std::string r = once("POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" + b, &closed);
    EXPECT_NE(r.find("413 "), std::string::npos) << b << r;
    EXPECT_TRUE(closed) << b;
  }
}

TEST_F(RvHttpServer, MalformedRequestLineGets400) {
  start();
  const std::vector<std::string> reqs = {"GET  /hello HTTP/1.1\r\n" + H + "\r\n",
                                         "GET /hello HTTP/1.1\r\n\r\n",  // HTTP/1.1 needs a host
                                         std::string("G\x01T / HTTP/1.1\r\n") + H + "\r\n"};
  for (const std::string &req : reqs) {
    bool closed = false;
    std::string r = once(req, &closed);
    // Calling rfind with position 0 tests for a prefix: it can match at the very start or not at
    // all.
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\nconnection: close\r\n", 0), 0u) << req;
    EXPECT_TRUE(closed);
  }
}

TEST_F(RvHttpServer, KeepAliveDecision) {
  start();
  // HTTP/1.0 closes unless asked to keep the connection, HTTP/1.1 keeps it unless asked to close,
  // and the option's case does not matter. Header and actual behaviour are checked separately, as
  // either could be wrong alone.
  struct {
    std::string version_and_headers;
    const char *connection;
    bool closed;
  } rows[] = {
      {"HTTP/1.0\r\n" + H, "close", true},
      {"HTTP/1.0\r\n" + H + "Connection: keep-alive\r\n", "keep-alive", false},
      {"HTTP/1.1\r\n" + H, "keep-alive", false},
      {"HTTP/1.1\r\n" + H + "Connection: Close\r\n", "close", true},
  };
  for (const auto &row : rows) {
    bool closed = false;
    std::string r = once("GET /hello " + row.version_and_headers + "\r\n", &closed);
    EXPECT_NE(r.find(std::string("\r\nconnection: ") + row.connection + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(closed, row.closed) << row.version_and_headers;
  }
}

// A client that ends its stream right after its requests gets every answer, then the close
// (not the keep-alive time-out: it is two minutes here).
TEST_F(RvHttpServer, RequestsFollowedByEndOfStreamAreAnsweredThenClosed) {
  start();
  const std::string answer =
      "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nhello";
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    int fd = client();
    std::string reqs;
    for (int i = 0; i < n; ++i) reqs += "GET /hello HTTP/1.1\r\n" + H + "\r\n";
    ASSERT_TRUE(send_all(fd, reqs));
    // Shuts down the sending side only: the server sees the end of the stream while its answers
    // can still be delivered.
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    bool closed = false;
    std::string got = read_some(fd, 3000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    std::string expected;
    for (int i = 0; i < n; ++i) expected += answer;
    std::string plain;
    // Cuts out the date line of each answer in turn. The search goes on at the line break that
    // ends the date, which is kept to separate the headers on either side.
    for (size_t at = 0; at < got.size();) {  // without the date lines
      size_t d = got.find("\r\ndate: ", at);
      if (d == std::string::npos) {
        plain += got.substr(at);
        break;
      }
      plain += got.substr(at, d - at);
      at = got.find("\r\n", d + 2);
    }
    EXPECT_EQ(plain, expected);
  }
}

// One connection at a time, so the other event threads sleep: a close that left the socket's
// release to a sleeping thread kept the peer waiting for the end of the answer.
TEST_F(RvHttpServer, EveryClosedConnectionEndsForItsPeer) {
  start();
  const std::string req = "GET /hello HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n";
  // The connections run one after the other, and ASSERT ends the test at the first failure, since
  // each further one could cost another 5 seconds of waiting.
  for (int i = 0; i < 3000; ++i) {
    int fd = client();
    ASSERT_TRUE(send_all(fd, req));
    bool closed = false;
    std::string got = read_some(fd, 5000, &closed);
    close(fd);
    ASSERT_TRUE(closed) << "connection " << i << " was not closed: " << got;
    ASSERT_NE(got.find("hello"), std::string::npos) << got;
  }
}

TEST_F(RvHttpServer, HeadAnswerHasLengthButNoBody) {
  start();
  int fd = client();
  // Both requests go out together, so a body wrongly sent for HEAD would sit exactly where the
  // next status line is expected. The "hello" at the very end belongs to the GET.
  send_all(fd, "HEAD /hello HTTP/1.1\r\n" + H + "\r\nGET /hello HTTP/1.1\r\n" + H + "\r\n");
  std::string got = read_some(fd, 500);
  close(fd);
  size_t first_end = got.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(got.substr(0, first_end).find("content-length: 5"), std::string::npos);
  EXPECT_EQ(got.compare(first_end + 4, 9, "HTTP/1.1 "), 0) << got;  // the next response follows at once
  EXPECT_EQ(got.substr(got.size() - 5), "hello");
}

TEST_F(RvHttpServer, ResponseFormats) {
  start();
  bool closed = false;
  // A code without a known reason phrase keeps the blank after the number. A 304 has neither type
  // nor length, and an error code answered without a body gets its reason phrase as the body.
  EXPECT_EQ(once("GET /code299 HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 299 \r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(once("GET /304 HTTP/1.1\r\n" + H + "\r\n", &closed), "HTTP/1.1 304 Not Modified\r\nconnection: keep-alive\r\n\r\n");
  EXPECT_EQ(once("GET /nothing HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 404 Not Found\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: "
            "9\r\n\r\nNot Found");
  // Headers come out newest first, so the cookie added last precedes the first one.
  EXPECT_EQ(once("GET /headers HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nx-fmt: n-7\r\nx-big: 5000000000\r\nx-first: "
            "2\r\nset-cookie: b=2\r\nset-cookie: a=1\r\ncontent-length: 0\r\n\r\n");
  // The three refused headers return 70017 and the good one 0; the body listing them is 3 * 5 + 1
  // digits and 3 commas, 19 bytes.
  EXPECT_EQ(once("GET /inject HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\nx-mixed-case: "
            "fine\r\ncontent-length: 19\r\n\r\n70017,70017,70017,0");
}

TEST_F(RvHttpServer, ChunkedResponses) {
  start();
  bool closed = false;
  EXPECT_EQ(once("GET /chunked HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_FALSE(closed);
  // Ending a body to which nothing was written still sends the head and the closing chunk.
  EXPECT_EQ(once("GET /chunk-end-only HTTP/1.1\r\n" + H + "\r\n", &closed),
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n");
}

// Chunks written from inside on_chunk join those not yet written; a producer that waits does
// not hold back what it gave; one that fails still gets its last chunk out before the close.
TEST_F(RvHttpServer, ChunkedProducersThatGatherWaitOrFail) {
  start();
  const std::string head = "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n";
  std::string many;
  // Sizes are written as upper-case hex, so 10 bytes become "A". With its framing each chunk takes
  // 15 bytes, which makes 45000 for the whole body before the closing chunk.
  for (int i = 0; i < 3000; ++i) many += "A\r\n0123456789\r\n";
  int fd = client();
  std::string pending;
  for (int round = 0; round < 2; ++round) {  // the connection stays usable after the answer
    ASSERT_TRUE(send_all(fd, "GET /chunks-many HTTP/1.1\r\n" + H + "\r\n"));
    EXPECT_EQ(rvtest::without_date(read_response(fd, pending)), head + many + "0\r\n\r\n");
  }
  close(fd);

  // The flag is global, so it is lowered before the request is sent; a value left over from an
  // earlier run would let the producer finish at once.
  g_chunk_release = false;
  fd = client();
  ASSERT_TRUE(send_all(fd, "GET /chunk-wait HTTP/1.1\r\n" + H + "\r\n"));
  bool closed = false;
  // The first chunk has to arrive while the producer is still waiting. The flag goes up only after
  // this check, and the next request then serves as the event that asks the producer again.
  EXPECT_EQ(rvtest::without_date(read_some(fd, 300, &closed)), head + "3\r\nabc\r\n");
  g_chunk_release = true;
  ASSERT_TRUE(send_all(fd, "GET /hello HTTP/1.1\r\n" + H + "\r\n"));  // an event for the connection
  EXPECT_EQ(rvtest::without_date(read_some(fd, 300, &closed)),
            "5\r\nlater\r\n0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nhello");
  close(fd);

  fd = client();
  ASSERT_TRUE(send_all(fd, "GET /chunk-fail HTTP/1.1\r\n" + H + "\r\n"));
  // The closing "0" chunk is missing on purpose: a client can tell from it that the body was cut
  // short.
  EXPECT_EQ(rvtest::without_date(read_some(fd, 2000, &closed)), head + "3\r\nabc\r\n");
  EXPECT_TRUE(closed);
  close(fd);
}

TEST_F(RvHttpServer, StreamedResponseWithoutLengthCloses) {
  start();
  int fd = client();
  send_all(fd, "GET /streamed-out HTTP/1.1\r\n" + H + "\r\n");
  bool closed = false;
  std::string got = read_some(fd, 2000, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  // With neither a length nor chunks, the close is the sole mark of where the body ends, so the
  // head has to announce it.
  EXPECT_EQ(rvtest::without_date(got), "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\npiece-one;piece-two");
}

TEST_F(RvHttpServer, StreamedRequestBodies) {
  start();
  // Larger than the read buffer's maximum: streamed by length.
  std::string big(2 * 1024 * 1024 + 17, 'q');
  bool closed = false;
  std::string r = once("POST /stream HTTP/1.1\r\n" + H + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
                       &closed);
  EXPECT_NE(r.find("\r\n\r\n2097169:qqqq"), std::string::npos) << r.substr(0, 300);
  EXPECT_FALSE(closed);
  // Chunked, pieces in separate writes.
  int fd = client();
  // The body is split between two writes, 5 bytes and then 6, which gives the total of 11. The
  // second write also holds a chunk extension, the end of the body and a pipelined request.
  send_all(fd, "POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send_all(fd, "6;ext=1\r\n world\r\n0\r\n\r\nGET /hello HTTP/1.1\r\n" + H + "\r\n");
  std::string pending;
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\n11:hello world"), std::string::npos);
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nhello"), std::string::npos);
  close(fd);
}

TEST_F(RvHttpServer, AnswerBeforeBodyIsReadClosesConnection) {
  start();
  std::string big(2 * 1024 * 1024, 'z');
  int fd = client();
  // Only the head is sent. The announced 2 MiB are too many to drop, so the connection cannot be
  // reused, and the answer must say so without waiting for the body.
  send_all(fd, "POST /hello HTTP/1.1\r\n" + H + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n");
  std::string pending;
  std::string r = read_response(fd, pending);
  EXPECT_NE(r.find("\r\nconnection: close\r\n"), std::string::npos) << r;
  bool closed = false;
  read_some(fd, 1000, &closed);
  EXPECT_TRUE(closed);
  close(fd);
}

TEST_F(RvHttpServer, AnswerFromAnotherThreadKeepsConnection) {
  start();
  int fd = client();
  std::string pending;
  // The second request is already buffered while the first waits 50 ms for its answer, and it must
  // not overtake it. The third request shows that the connection is still usable after an answer
  // from another thread.
  send_all(fd, "GET /later HTTP/1.1\r\n" + H + "\r\nGET /hello HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nlate"), std::string::npos);
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nhello"), std::string::npos);
  send_all(fd, "GET /later HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nlate"), std::string::npos);
  close(fd);
}

TEST_F(RvHttpServer, HeldRequestIsAnsweredOnResumeOrForgottenWhenItsConnectionEnds) {
  // The time-out of 1 second lies between the two holds: 30 ms is answered in time, 4 seconds is
  // not.
  start(1);
  int fd = client();
  std::string pending;
  send_all(fd, "GET /held HTTP/1.1\r\n" + H + "\r\nGET /hello HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nresumed"), std::string::npos);
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nhello"), std::string::npos) << "kept alive";
  close(fd);
  // The connection times out while the answer is being made: the resume learns it, nothing is
  // written to a freed record (the sanitizers would tell).
  int before = g_resumed_gone.load();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(client());
    send_all(fds.back(), "GET /held-long HTTP/1.1\r\n" + H + "\r\n");
  }
  // The sleeping threads resume after 4 seconds, so the wait allows for slow machines up to 15.
  // The count must rise by exactly 4, one report for each held request.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (g_resumed_gone.load() < before + 4 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_resumed_gone.load(), before + 4);
  for (int c : fds) {
    bool closed = false;
    EXPECT_EQ(read_some(c, 200, &closed), "");
    EXPECT_TRUE(closed);
    close(c);
  }
}

TEST_F(RvHttpServer, ConnectionsPerAddressAreCappedUnlessExempt) {
  start(0, 0, 2);
  int a = client(), b = client();
  // Both answered, so both are counted: threads accept at once, in no fixed order.
  for (int fd : {a, b}) {
    std::string pending;
    send_all(fd, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
    EXPECT_NE(read_response(fd, pending).find("hello"), std::string::npos);
  }
  bool closed = false;
  int c = client();
  send_all(c, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
  // The third connection gets no bytes at all, not even an error status, before it is closed.
  EXPECT_EQ(read_some(c, 2000, &closed), "");
  EXPECT_TRUE(closed) << "the third is closed unanswered";
  close(c);
  close(b);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server needs a moment to notice that b has gone, so the attempt is repeated. Each attempt
  // closes its own socket, and with a still open there is room for just one more.
  while (got.find("hello") == std::string::npos && std::chrono::steady_clock::now() < end) {
    bool gone = false;
    int d = client();
    send_all(d, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
    got = read_some(d, 1000, &gone);
    close(d);
  }
  EXPECT_NE(got.find("hello"), std::string::npos) << "room again once one closed";
  close(a);
}

TEST_F(RvHttpServer, ExemptAddressesAreNotCapped) {
  // The cap is 1 and a stays open, so b can be answered only if the exemption is honoured. The
  // lambda captures nothing, as it has to convert to a plain function pointer.
  start(0, 0, 1, [](const char *ip, void *) { return strcmp(ip, "127.0.0.1") == 0; });
  int a = client(), b = client();
  std::string pending;
  send_all(b, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_NE(read_response(b, pending).find("hello"), std::string::npos);
  close(a);
  close(b);
}

TEST_F(RvHttpServer, UpgradeHandsConnectionOver) {
  start();
  int fd = client();
  send_all(fd, "GET /upgrade HTTP/1.1\r\n" + H + "Connection: Upgrade\r\n\r\n");
  std::string pending;
  EXPECT_EQ(rvtest::without_date(read_response(fd, pending)),
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\ncontent-length: 0\r\n\r\n");
  send_all(fd, "raw bytes, not HTTP");
  // Bytes that came in along with the 101 are held in pending and belong to the echo as well. A
  // plain-text echo shows that these bytes no longer reach the HTTP parser.
  EXPECT_EQ(pending + read_some(fd, 300), "raw bytes, not HTTP");
  close(fd);
  bool closed = false;
  EXPECT_NE(once("GET /cloexec HTTP/1.1\r\n" + H + "\r\n", &closed).find("\r\n\r\n1"), std::string::npos);
}

TEST_F(RvHttpServer, HandlerRefusalClosesWithoutAnswer) {
  start();
  bool closed = false;
  // The test client's reader reports a connection closed before a complete answer as "CLOSED:".
  EXPECT_EQ(once("GET /refuse HTTP/1.1\r\n" + H + "\r\n", &closed), "CLOSED:");
}

TEST_F(RvHttpServer, HeadMustArriveWithinTimeoutEvenWhenTrickled) {
  start(1, 1);
  int fd = client();
  // The request is 87 bytes long and each byte is followed by a wait of up to 100 ms, so sending
  // it all takes over 8 seconds. If each byte restarted the 1 second limit, the connection would
  // outlive the 3.5 seconds allowed below.
  const std::string req = "GET /hello HTTP/1.1\r\nHost: trickle\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : req) {
    // A failed send also proves the close. MSG_NOSIGNAL turns a write to a closed connection into
    // an error instead of a signal that would end the test program.
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::string got = read_some(fd, 100, &closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  close(fd);
}

TEST_F(RvHttpServer, IdleAndSilentConnectionsTimeOut) {
  // Covers both waits: one connection sends nothing at all, the other has its request in the
  // handler, which does not answer.
  start(1, 1);
  int idle = client();
  int silent = client();
  send_all(silent, "GET /silent HTTP/1.1\r\n" + H + "\r\n");
  bool c1 = false, c2 = false;
  read_some(idle, 3500, &c1);
  read_some(silent, 3500, &c2);
  EXPECT_TRUE(c1);
  EXPECT_TRUE(c2);
  close(idle);
  close(silent);
}

// Expect: 100-continue gets its interim answer when the body will be read (by the server for an
// in-memory body, by the handler asking for a streamed one); otherwise the final answer comes
// at once and the connection closes, since the client may or may not send the body.
TEST_F(RvHttpServer, ExpectContinueIsAnswered) {
  start();
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  struct {
    const char *name;
    std::string head;
    std::string body;
    std::string first;  // what arrives before the body is sent ("": nothing)
    std::string final;  // found in the final answer
    bool closed;
  } rows[] = {
      {"in_memory", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n", "body", cont,
       "201 Created", false},
      {"any_case", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 4\r\nexpect: 100-Continue \r\n\r\n", "body",
       cont, "201 Created", false},
      {"streamed_read", "POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", cont, "\r\n\r\n3:abc", false},
      {"streamed_not_read", "POST /hello HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       "", "HTTP/1.1 200 OK\r\n", "connection: close", true},
      {"unknown_expectation", "POST /echo HTTP/1.1\r\n" + H + "Content-Length: 4\r\nExpect: 200-ok\r\n\r\n", "",
       "HTTP/1.1 417 Expectation Failed\r\n", "connection: close", true},
      {"http_1_0_ignored", "POST /echo HTTP/1.0\r\n" + H + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n", "body",
       "", "201 Created", true},
      {"no_body", "GET /hello HTTP/1.1\r\n" + H + "Expect: 100-continue\r\n\r\n", "", "HTTP/1.1 200 OK\r\n",
       "keep-alive", false},
  };
  for (const auto &row : rows) {
    int fd = client();
    send_all(fd, row.head);
    std::string first = read_some(fd, 300);
    // Only the prefix is compared, because when no interim answer is due the whole final answer
    // may already have come. An empty expectation needs the extra check below, since an empty
    // prefix matches anything.
    EXPECT_EQ(first.substr(0, row.first.size()), row.first) << row.name << "\n" << first;
    if (row.first.empty()) EXPECT_EQ(first, "") << row.name;
    // The interim answer is removed so that the reader does not take it for the final one. Without
    // an interim answer, what came already is the start of the final answer and is kept.
    std::string pending = first.rfind(cont, 0) == 0 ? first.substr(cont.size()) : first;
    if (!row.body.empty()) send_all(fd, row.body);
    std::string r = read_response(fd, pending);
    EXPECT_NE(r.find(row.final), std::string::npos) << row.name << "\n" << r;
    bool closed = false;
    read_some(fd, 300, &closed);
    EXPECT_EQ(closed, row.closed) << row.name;
    close(fd);
  }
}

// A body the server cannot hold is answered 413 before the connection closes.
TEST_F(RvHttpServer, ChunkLargerThanBufferGets413) {
  start();
  int fd = client();
  // The announced 0x180000 bytes (1.5 MiB) stay below the limit on chunk sizes but exceed the 1
  // MiB buffer. The 0x110000 bytes sent are enough to fill that buffer, so the refusal comes
  // without the rest of the chunk.
  send_all(fd, "POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n180000\r\n" +
                   std::string(0x110000, 'c'));
  bool closed = false;
  std::string r = read_some(fd, 3000, &closed);
  close(fd);
  EXPECT_EQ(rvtest::without_date(r), "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\ncontent-type: "
                                      "text/plain\r\ncontent-length: 17\r\n\r\nPayload Too Large");
  EXPECT_TRUE(closed);
}

// A short body the handler did not read is dropped after the answer; the connection and the
// request pipelined behind the body survive. A long one still closes the connection.
TEST_F(RvHttpServer, UnreadShortBodyIsDiscarded) {
  start();
  const std::string next = "GET /hello HTTP/1.1\r\n" + H + "\r\n";
  // Builds a complete body from one chunk: 1000 gives the size line "3e8". The trailer line makes
  // the server drop the trailers too before it reaches the next request.
  auto chunked = [](size_t n) {
    char size[16];
    snprintf(size, sizeof(size), "%zx", n);
    return std::string(size) + "\r\n" + std::string(n, 'd') + "\r\n0\r\nX-Sum: 1\r\n\r\n";
  };
  struct {
    const char *name;
    std::string request;
    const char *first;
    bool kept;
  } rows[] = {
      {"chunked_small", "POST /hello HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1000), "hello", true},
      {"chunked_64k", "POST /hello HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" + chunked(65536), "hello",
       true},
      {"chunked_large", "POST /hello HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" + chunked(70000), "hello",
       false},
      {"length_rest_short", "POST /partial HTTP/1.1\r\n" + H + "Content-Length: 1078576\r\n\r\n" + std::string(1078576, 'p'),
       "partial", true},
      {"length_long", "POST /hello HTTP/1.1\r\n" + H + "Content-Length: 2000000\r\n\r\n" + std::string(2000000, 'p'),
       "hello", false},
  };
  for (const auto &row : rows) {
    int fd = client();
    // Sends from a second thread, because the bodies can be larger than the socket buffers: a test
    // that had to finish sending before it read could block for good.
    std::thread sender([&] { send_all(fd, row.request + next); });
    std::string pending;
    std::string r = read_response(fd, pending);
    EXPECT_NE(r.find(std::string("\r\n\r\n") + row.first), std::string::npos) << row.name << "\n" << r.substr(0, 200);
    // A chunked body's length is unknown when the answer goes out: it is kept until proven long.
    if (row.kept || row.request.find("Content-Length") != std::string::npos) {
      EXPECT_NE(r.find(row.kept ? "connection: keep-alive" : "connection: close"), std::string::npos) << row.name;
    }
    // The kept rows need this second answer, which shows that dropping the body stopped at its
    // exact end. A chunked body of 65536 bytes is still dropped, one of 70000 is not.
    std::string second = read_response(fd, pending, 2000);
    if (row.kept) {
      EXPECT_NE(second.find("\r\n\r\nhello"), std::string::npos) << row.name << "\n" << second.substr(0, 200);
    } else {
      EXPECT_EQ(second.find("hello"), std::string::npos) << row.name;
    }
    // The shutdown wakes a sender still blocked in send, so the join can return. The descriptor is
    // closed last, when no other thread uses its number.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
  }
}

// The head's own rules, checked by the server before any handler runs.
TEST_F(RvHttpServer, HeadRulesAnswered) {
  start();
  struct {
    const char *name;
    std::string request;
    const char *status;
    bool closed;
  } rows[] = {
      {"two_hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request", true},
      {"host_any_case_twice", "GET /hello HTTP/1.0\r\nhost: a\r\nHOST: a\r\n\r\n", "400 Bad Request", true},
      {"version_2", "GET /hello HTTP/2.0\r\n" + H + "\r\n", "505 HTTP Version Not Supported", true},
      {"version_1_2", "GET /hello HTTP/1.2\r\n" + H + "\r\n", "505 HTTP Version Not Supported", true},
      {"version_garbage", "GET /hello HTTP/11\r\n" + H + "\r\n", "400 Bad Request", true},
      {"version_lower_case", "GET /hello http/1.1\r\n" + H + "\r\n", "400 Bad Request", true},
      {"http_1_0_without_headers", "GET /hello HTTP/1.0\r\n\r\n", "200 OK", true},
      {"long_value_in_one_write", "GET /hello HTTP/1.1\r\n" + H + "X-Big: " + std::string(100000, 'v') + "\r\n\r\n",
       "431 Request Header Fields Too Large", true},
      {"long_target_in_one_write", "GET /" + std::string(10000, 't') + " HTTP/1.1\r\n" + H + "\r\n", "414 URI Too Long",
       true},
      {"obs_text_value", "POST /echo HTTP/1.1\r\n" + H + "User-Agent: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\nb",
       "201 Created\r\nconnection: keep-alive\r\ncontent-length: 7\r\n\r\nb|caf\xc3\xa9", false},
      {"chunked_trailers", "POST /stream HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-A: 1\r\n\r\n",
       "200 OK\r\nconnection: keep-alive\r\ncontent-type: text/plain\r\ncontent-length: 4\r\n\r\n2:hi", false},
  };
  for (const auto &row : rows) {
    bool closed = false;
    std::string r = once(row.request, &closed);
    // The expected text is a prefix, so a row may go beyond the status and cover the headers and
    // body. The last two rows do this to check the echoed non-ASCII bytes and the streamed total.
    EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << row.name << "\n" << r.substr(0, 300);
    EXPECT_EQ(closed, row.closed) << row.name;
  }
  // Too many header lines in one write.
  std::string many;
  // The lines are short and together far below the buffer's size, so it is their number, 201 with
  // the host, that brings the 431.
  for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  bool closed = false;
  EXPECT_EQ(once("GET /hello HTTP/1.1\r\n" + H + many + "\r\n", &closed).rfind("HTTP/1.1 431 ", 0), 0u);
}

// Adds nothing to the fixture; it gives the concurrent test a suite name of its own, by which it
// can be selected.
class RvHttpServerConcurrency : public RvHttpServer {};

TEST_F(RvHttpServerConcurrency, ManyKeptAliveClients) {
  start();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      int fd = rvtest::connect_to(port);
      std::string pending;
      for (int i = 0; i < 50; ++i) {
        send_all(fd, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
        if (read_response(fd, pending).find("\r\n\r\nhello") != std::string::npos) ok++;
      }
      close(fd);
    });
  }
  for (auto &t : ts) t.join();
  // 8 clients with 50 requests each make 400. A single answer that is lost or mixed up on a kept
  // connection lowers the count.
  EXPECT_EQ(ok, 400);
}

// Out of descriptors, the listener pauses instead of spinning on its backlog, and resumes.
TEST_F(RvHttpServer, AcceptBacksOffWhenOutOfDescriptors) {
  start();
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number. The limit is one above the highest number
  // allowed, so probe + 1 leaves exactly that number, and the client's socket takes it. The kernel
  // still completes the connection, which then waits in the backlog.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit low = old;
  low.rlim_cur = (rlim_t)probe + 1;  // room for the client's socket only
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int fd = rvtest::connect_to(port);
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  getrusage(RUSAGE_SELF, &r1);
  // Restored before fd is checked, so that a failed assertion does not leave the low limit in
  // force for the tests that follow.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(fd, 0);
  auto us = [](const struct rusage &r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // This is the CPU time of the whole process over a pause of 500 ms. A thread spinning on accept
  // would use about all of that, a paused one almost nothing, and 250 ms separates the two.
  EXPECT_LT(us(r1) - us(r0), 250000) << "the accept loop spins";
  send_all(fd, "GET /hello HTTP/1.1\r\n" + H + "\r\n");
  std::string pending;
  EXPECT_NE(read_response(fd, pending).find("\r\n\r\nhello"), std::string::npos);
  close(fd);
}

TEST(RvHttpServerCreate, RequiresHandlerAndPoller) {
  rv_http_server_spec spec{};
  // Starts as a value that could be a descriptor, so the -1 checked below must have been written
  // by the failed call.
  int fd = 7;
  EXPECT_EQ(rv_http_server_create(&spec, &fd), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(fd, -1);
  spec.request_handler = handler;
  EXPECT_EQ(rv_http_server_create(&spec, &fd), (zvrc)ZV_ERROR_INVALID_ARGS);
  rv_poller *p = nullptr;
  ASSERT_EQ(rv_poller_create(1, 1, &p), 0u);
  spec.poller = p;
  // The name is under a top-level domain reserved never to resolve, so with handler and poller in
  // place the address is what fails, and with a different error code.
  spec.listen = "no-such-host.invalid";
  EXPECT_EQ(rv_http_server_create(&spec, &fd), (zvrc)ZV_ERROR_FAIL);
  rv_poller_destroy(&p);
}

}  // namespace
