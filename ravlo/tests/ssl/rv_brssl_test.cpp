// The HTTP server over TLS, driven by curl and openssl s_client against certificates made at
// test time: EC and RSA keys, TLS 1.2 only, keep-alive, large bodies, replacing the material.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "rv_brssl.h"
#include "rv_http_server.h"
#include "rv_poller.h"
#include "rv_test_certs.h"
#include "rv_test_server.h"
#include "rv_test_wait.h"

namespace {

// Starts an HTTPS server on a poller thread and talks to it with curl, openssl s_client, Python
// and the library's own client adapter. start() creates the poller and the server and then runs
// the loop in a thread; TearDown() stops the loop, joins the thread and destroys the poller, in
// that order. One handler answers every request, and the tests judge the handshake and the
// transport by the text that comes back. Certificates are made once for the suite and shared by
// its tests.
const std::string &big_body() {
  static const std::string b(1024 * 1024 + 3, 'm');
  return b;
}

// Serves a large fixed body on /big, a checksum of the request body on /sum, and elsewhere the
// word secure or plain. A length of -1 tells the library that the text ends in a zero byte.
bool tls_handler(rv_http_request *req) {
  if (rv_http_request_target_is(req, "/big", -1)) {
    return rv_http_response_write(req, 200, "application/octet-stream", big_body().data(), (int64_t)big_body().size());
  }
  if (rv_http_request_target_is(req, "/sum", -1)) {  // the body's length and byte sum
    rv_val b = rv_http_request_body(req);
    unsigned sum = 0;
    for (size_t i = 0; i < b.len; ++i) sum += (unsigned char)b.buf[i];
    std::string out = std::to_string(b.len) + ":" + std::to_string(sum);
    return rv_http_response_write(req, 200, nullptr, out.data(), (int64_t)out.size());
  }
  const char *secure = rv_http_request_is_secure(req) ? "secure" : "plain";
  return rv_http_response_write(req, 200, nullptr, secure, -1);
}

class RvBrssl : public ::testing::Test {
 protected:
  static rvtest::CertDir *certs;
  rv_poller *poller = nullptr;
  pthread_t loop{};
  int port = 0;
  // Stays -1 until a server has been created, and TearDown uses it to tell whether there is a loop
  // thread to join.
  int listen_fd = -1;

  static void SetUpTestSuite() {
    certs = new rvtest::CertDir();
    ASSERT_TRUE(certs->make("ec", "ec"));
    ASSERT_TRUE(certs->make("rsa", "rsa"));
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  // Returns 0 or the error from creating the server. The ssl fields take either a path or the PEM
  // text itself, and the in_buffer flags tell which. The loop thread starts only on success.
  zvrc start(const std::string &kind, bool in_buffer = false) {
    EXPECT_EQ(rv_poller_create(4, 4, &poller), 0u);
    std::string crt = in_buffer ? rvtest::read_text(certs->path(kind + ".crt")) : certs->path(kind + ".crt");
    std::string key = in_buffer ? rvtest::read_text(certs->path(kind + ".key")) : certs->path(kind + ".key");
    zvrc rc = 0;
    // Another process may take the free port before the server binds it, so an errno failure is
    // tried again with a new port, up to 20 times. Any other error ends the loop at once, since a
    // new port would not help.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = rvtest::free_port();
      rv_http_server_spec spec{};
      spec.request_handler = tls_handler;
      spec.poller = poller;
      spec.listen = "127.0.0.1";
      spec.port = port;
      spec.ssl.certs = crt.c_str();
      spec.ssl.private_key = key.c_str();
      spec.ssl.certs_len = -1;
      spec.ssl.private_key_len = -1;
      spec.ssl.certs_in_buffer = in_buffer;
      spec.ssl.private_key_in_buffer = in_buffer;
      rc = rv_http_server_create(&spec, &listen_fd);
      if (!rc || (uint32_t)rc != ZV_ERROR_ERRNO) break;
    }
    if (!rc) {
      EXPECT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
    }
    return rc;
  }
  void TearDown() override {
    // A test that never created a poller has nothing to clean up.
    if (!poller) return;
    if (listen_fd >= 0) {
      // The loop has to be asked to stop and joined before the poller is destroyed, or the thread
      // would go on using freed memory.
      rv_poller_shutdown_request(poller);
      pthread_join(loop, nullptr);
    }
    rv_poller_destroy(&poller);
  }
  std::string curl(const std::string &args, int *status = nullptr) {
    // The certificates are made for the test, so -k turns off curl's own check. The time limit
    // keeps a stuck handshake from hanging the run, and stderr is merged in because -v writes
    // there.
    return rvtest::run_cmd("curl -sk --max-time 10 " + args + " 2>&1", status);
  }
  std::string url(const std::string &path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
};
rvtest::CertDir *RvBrssl::certs = nullptr;

TEST_F(RvBrssl, EcKeyServesCurlWithKeepAlive) {
  ASSERT_EQ(start("ec"), 0u);
  EXPECT_EQ(curl(url("/a")), "secure");
  // Two addresses in one curl call let curl send the second request on the connection left open by
  // the first.
  std::string v = curl("-v " + url("/a") + " " + url("/b"));
  EXPECT_NE(v.find("Re-using existing connection"), std::string::npos) << v;
  EXPECT_NE(v.find("TLSv1.2"), std::string::npos);
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' " + url("/big")), std::to_string(big_body().size()));
}

TEST_F(RvBrssl, RsaKeyFromBufferServesOpensslClient) {
  ASSERT_EQ(start("rsa", true), 0u);
  // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns them into
  // line ends.
  std::string out = rvtest::run_cmd("printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                                    "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                                    std::to_string(port) + " 2>/dev/null");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nsecure"), std::string::npos);
  std::string cipher = rvtest::run_cmd("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                       " 2>/dev/null | grep -E 'Protocol|Cipher' | head -2");
  EXPECT_NE(cipher.find("TLSv1.2"), std::string::npos) << cipher;
  EXPECT_NE(cipher.find("ECDHE-RSA"), std::string::npos) << cipher;
}

TEST_F(RvBrssl, OnlyTls12WithForwardSecrecy) {
  ASSERT_EQ(start("ec"), 0u);
  int st = 0;
  // The first client stops at TLS 1.1 and the second starts at TLS 1.3, so neither has a version
  // in common with a server that speaks only 1.2.
  curl("--tlsv1.1 --tls-max 1.1 " + url("/"), &st);
  EXPECT_NE(st, 0);
  curl("--tls13-ciphers TLS_AES_128_GCM_SHA256 --tlsv1.3 " + url("/"), &st);
  EXPECT_NE(st, 0);
  // AES128-SHA uses RSA key exchange without forward secrecy, so this cipher must not be agreed
  // on.
  std::string out = rvtest::run_cmd("echo | timeout 10 openssl s_client -tls1_2 -cipher AES128-SHA -connect 127.0.0.1:" +
                                    std::to_string(port) + " 2>&1");
  EXPECT_EQ(out.find("Cipher is AES128-SHA"), std::string::npos);
  EXPECT_EQ(curl(url("/")), "secure");  // still serving after refused handshakes
}

TEST_F(RvBrssl, GarbageAndHalfHandshakesAreDropped) {
  ASSERT_EQ(start("ec"), 0u);
  int fd = rvtest::connect_to(port);
  rvtest::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // plain text to a TLS port
  bool closed = false;
  rvtest::read_some(fd, 3000, &closed);
  EXPECT_TRUE(closed);
  close(fd);
  fd = rvtest::connect_to(port);
  // The length 5 is passed because the text contains a zero byte, which would otherwise end it.
  // The head announces a handshake record of 0x0040 = 64 bytes, of which none arrive.
  rvtest::send_all(fd, std::string("\x16\x03\x01\x00\x40", 5));  // a record head, then nothing
  close(fd);
  EXPECT_EQ(curl(url("/")), "secure");
}

TEST_F(RvBrssl, MaterialReplacedForNewConnections) {
  ASSERT_EQ(start("ec"), 0u);
  rv_http_server_ssl_spec bad{};
  std::string missing = certs->path("missing.crt");
  bad.certs = missing.c_str();
  bad.private_key = missing.c_str();
  bad.certs_len = bad.private_key_len = -1;
  // Both paths are missing, so the call has to fail without touching the material in use, as the
  // next request shows.
  EXPECT_FALSE(rv_http_server_ssl_set(poller, listen_fd, &bad));
  EXPECT_EQ(curl(url("/")), "secure");  // the old material stays
  std::string crt = certs->path("rsa.crt"), key = certs->path("rsa.key");
  rv_http_server_ssl_spec good{crt.c_str(), key.c_str(), -1, -1, false, false};
  EXPECT_TRUE(rv_http_server_ssl_set(poller, listen_fd, &good));
  std::string v = curl("-v " + url("/"));
  // An ECDHE-RSA suite can only be signed with the RSA key, so it proves that the new connection
  // uses the new material.
  EXPECT_NE(v.find("ECDHE-RSA"), std::string::npos) << v;
  // A descriptor that belongs to no listener of this poller must be refused, even with good
  // material.
  EXPECT_FALSE(rv_http_server_ssl_set(poller, 999999, &good));
}

TEST_F(RvBrssl, UnreadableMaterialFailsCreate) {
  // No loop thread is started here, and listen_fd stays -1, so TearDown only destroys the poller.
  EXPECT_EQ(rv_poller_create(1, 1, &poller), 0u);
  std::string missing = certs->path("missing.key");
  std::string crt = certs->path("ec.crt");
  rv_http_server_spec spec{};
  spec.request_handler = tls_handler;
  spec.poller = poller;
  spec.listen = "127.0.0.1";
  spec.port = rvtest::free_port();
  spec.ssl = rv_http_server_ssl_spec{crt.c_str(), missing.c_str(), -1, -1, false, false};
  EXPECT_EQ(rv_http_server_create(&spec, &listen_fd), (zvrc)BRS_ERROR_INVALID_PRIVKEY_DATA);
  // Both halves are bad now, because a certificate file stands in the key's place. The error about
  // the certificate is the one reported.
  spec.ssl = rv_http_server_ssl_spec{missing.c_str(), crt.c_str(), -1, -1, false, false};
  EXPECT_EQ(rv_http_server_create(&spec, &listen_fd), (zvrc)BRS_ERROR_INVALID_CASCERT_DATA);
  EXPECT_EQ(listen_fd, -1);
  // Material named with a zero length, or only one half of it, is an error, never plain HTTP.
  std::string key = certs->path("ec.key");
  const rv_http_server_ssl_spec halves[] = {
      {crt.c_str(), key.c_str(), 0, 0, false, false},
      {crt.c_str(), key.c_str(), -1, 0, false, false},
      {crt.c_str(), nullptr, -1, -1, false, false},
      {nullptr, key.c_str(), -1, -1, false, false},
  };
  // The rows are zero lengths for both, a zero length for the key alone, a null key and a null
  // certificate. Each must fail before a listening socket is handed back.
  for (const auto &h : halves) {
    spec.ssl = h;
    EXPECT_EQ(rv_http_server_create(&spec, &listen_fd), (zvrc)ZV_ERROR_INVALID_ARGS);
    EXPECT_EQ(listen_fd, -1);
  }
}

// A TLS client that sends one request and reads to the end: how the stream ended (the peer's
// close_notify, or a bare end of the TCP stream) and the answer's status line and body length.
const char *READ_TO_END_PY = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), suppress_ragged_eofs=False)
s.sendall(sys.argv[2].encode().decode('unicode_escape').encode('latin-1'))
data = b''
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    end = 'close_notify'
except ssl.SSLError:  # UNEXPECTED_EOF_WHILE_READING
    end = 'eof'
head, _, body = data.partition(b'\r\n\r\n')
print(end, head.split(b'\r\n')[0].decode(), len(body))
)";

TEST_F(RvBrssl, AnswerBeforeACloseArrivesWholeWithCloseNotify) {
  ASSERT_EQ(start("ec"), 0u);
  // The requests keep their escapes as text, since they travel through a shell argument and the
  // Python client decodes them. The expected line holds how the stream ended, the status line and
  // the body length.
  struct {
    const char *request;
    std::string expected;
  } cases[] = {
      {"GET /big HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n",
       "close_notify HTTP/1.1 200 OK " + std::to_string(big_body().size()) + "\n"},
      {"GET / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: x\\r\\n\\r\\n", "close_notify HTTP/1.1 400 Bad Request 11\n"},
  };
  for (const auto &c : cases) {
    int st = -1;
    std::string out = rvtest::run_python(READ_TO_END_PY, std::to_string(port) + " '" + c.request + "'", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, c.expected) << c.request;
  }
}

// Records larger than the adapter's stages both ways, several requests in one record, and a
// request that arrives a byte per record: every answer whole and in order.
const char *PIPELINE_PY = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
body = bytes(i * 7 % 251 for i in range(100000))
post = b'POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % len(body) + body
get = b'GET /a HTTP/1.1\r\nHost: x\r\n\r\n'
s.sendall(post + get + post)
for b in b'GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n':
    s.sendall(bytes([b]))
data = b''
while True:
    d = s.recv(65536)
    if not d:
        break
    data += d
out = []
while data:
    head, _, rest = data.partition(b'\r\n\r\n')
    n = int([l for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0].split(b':')[1])
    out.append(rest[:n] if n < 100 else str(n).encode())
    data = rest[n:]
print(b' '.join(out).decode(), sum(body))
)";

TEST_F(RvBrssl, LargeAndPipelinedRecordsEachWay) {
  ASSERT_EQ(start("ec"), 0u);
  int st = -1;
  std::string out = rvtest::run_python(PIPELINE_PY, std::to_string(port), &st);
  EXPECT_EQ(st, 0) << out;
  // The script prints its own byte sum as the last word, followed by a newline. The length
  // subtracts 2 for the space before it and the newline after it: for "a 12" and a newline the
  // size is 5, the space is at 1, and 5 - 1 - 2 = 2 characters remain.
  const std::string sum = out.substr(out.rfind(' ') + 1, out.size() - out.rfind(' ') - 2);
  // The answers must come in the order of the requests: /sum, /a, /sum, /big. The script prints
  // bodies of 100 bytes or more as their length, hence the bare number for /big.
  EXPECT_EQ(out, "100000:" + sum + " secure 100000:" + sum + " " + std::to_string(big_body().size()) + " " + sum + "\n");
}

// Counts the occurrences of what in text.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(RvBrssl, ClientRenegotiationIsRefused) {
  ASSERT_EQ(start("ec"), 0u);
  // 'R' asks s_client to renegotiate; -msg shows every handshake message both ways.
  std::string out = rvtest::run_cmd("(echo R; sleep 1) | timeout 10 openssl s_client -tls1_2 -msg -connect 127.0.0.1:" +
                                    std::to_string(port) + " 2>&1");
  // Without this the test would also pass if the client had never asked for a new handshake.
  ASSERT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "ClientHello"), 2u) << out;
  // The newline keeps ServerHelloDone from being counted as well.
  EXPECT_EQ(count_of(out, "ServerHello\n"), 1u) << out;  // no second handshake
  EXPECT_NE(out.find("no_renegotiation"), std::string::npos) << out;
  EXPECT_EQ(curl(url("/")), "secure");
}

TEST_F(RvBrssl, ReturningClientResumesItsSession) {
  ASSERT_EQ(start("ec"), 0u);
  const std::string sess = certs->path("client.sess");
  // Returns only the line in which s_client says whether the session was new or reused. Comparing
  // rfind(text, 0) with 0 tests whether that line starts with the text.
  auto connect = [&](const std::string &opts) {
    return rvtest::run_cmd("echo | timeout 10 openssl s_client -tls1_2 " + opts + " -connect 127.0.0.1:" +
                           std::to_string(port) + " 2>&1 | grep -E '^(New|Reused),'");
  };
  EXPECT_EQ(connect("-sess_out '" + sess + "'").rfind("New, TLSv1.2", 0), 0u);
  EXPECT_EQ(connect("-sess_in '" + sess + "'").rfind("Reused, TLSv1.2", 0), 0u);
  EXPECT_EQ(curl(url("/")), "secure");
  // New material starts an empty cache: no session made with the old key is taken up again.
  std::string crt = certs->path("rsa.crt"), key = certs->path("rsa.key");
  rv_http_server_ssl_spec rsa{crt.c_str(), key.c_str(), -1, -1, false, false};
  ASSERT_TRUE(rv_http_server_ssl_set(poller, listen_fd, &rsa));
  // The client offers the session saved under the EC key once more, and it must get a full
  // handshake.
  EXPECT_EQ(connect("-sess_in '" + sess + "'").rfind("New, TLSv1.2", 0), 0u);
}

TEST_F(RvBrssl, ServerCipherOrderWins) {
  ASSERT_EQ(start("ec"), 0u);
  // The client puts the AES-256 suite first, so a ChaCha20 result shows that the server's
  // preference decided.
  std::string out = rvtest::run_cmd(
      "echo | timeout 10 openssl s_client -tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305 "
      "-connect 127.0.0.1:" + std::to_string(port) + " 2>&1 | grep -E '^New,'");
  EXPECT_NE(out.find("Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"), std::string::npos) << out;
}

// Key exchange groups an OpenSSL client may ask for: the client checks our signature and the
// shared secret, so a wrong curve result fails the handshake. With an EC key the client must also
// accept P-256 (the key's curve).
TEST_F(RvBrssl, EveryOfferedGroupCompletesTheHandshake) {
  const struct {
    const char *kind, *groups, *shown;
  } cases[] = {{"rsa", "X25519", "X25519"},         {"rsa", "P-256", "ECDH, prime256v1"},
               {"rsa", "P-384", "ECDH, secp384r1"}, {"rsa", "P-521", "ECDH, secp521r1"},
               {"ec", "P-256", "ECDH, prime256v1"}, {"ec", "X25519:P-256", "X25519"}};
  std::string running;
  for (const auto &c : cases) {
    // The server is restarted only when the kind of key changes. The rows are grouped by kind, so
    // one restart is enough for the whole table.
    if (running != c.kind) {
      if (!running.empty()) TearDown();
      // start() creates a new poller into this field, so the old one has to be fully torn down
      // first; the framework's own TearDown then handles the last one.
      poller = nullptr;
      ASSERT_EQ(start(c.kind), 0u);
      running = c.kind;
    }
    std::string out = rvtest::run_cmd(
        std::string("printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 "
                    "openssl s_client -tls1_2 -ign_eof -groups ") +
        c.groups + " -connect 127.0.0.1:" + std::to_string(port) + " 2>&1");
    EXPECT_NE(out.find(std::string("Server Temp Key: ") + c.shown), std::string::npos) << c.kind << " " << c.groups << "\n"
                                                                                    << out;
    EXPECT_NE(out.find("\r\n\r\nsecure"), std::string::npos) << c.kind << " " << c.groups;
  }
}

// Shared by the poller thread, which runs the callbacks, and the test thread, which waits and
// reads. The counters are atomic, and got is guarded by m because a string cannot be read while it
// grows.
struct ClientState {
  std::atomic<bool> sent{false};
  std::mutex m;
  std::string got;
  std::atomic<int> disposed{0};
};

int64_t client_event(rv_poller_adapter *pa, void *ud, uint32_t events) {
  auto *c = (ClientState *)ud;
  // Writable events may come more than once; the exchange lets only the first one send the
  // request.
  if ((events & EPOLLOUT) && !c->sent.exchange(true)) {
    const char req[] = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(pa->write(pa, req, sizeof(req) - 1), (ssize_t)sizeof(req) - 1);
  }
  char buf[4096];
  ssize_t n;
  // Reads until nothing more is available at the moment, so one event may add several pieces to
  // the answer.
  while ((n = pa->read(pa, buf, sizeof(buf))) > 0) {
    std::lock_guard<std::mutex> lk(c->m);
    c->got.append(buf, (size_t)n);
  }
  return 0;
}

void client_dispose(rv_poller_adapter *, void *ud) {
  ((ClientState *)ud)->disposed++;
}

TEST_F(RvBrssl, ClientVerifiesPeerAndHostByDefault) {
  ASSERT_EQ(start("rsa"), 0u);
  const std::string rsa = rvtest::read_text(certs->path("rsa.crt"));
  const std::string ec = rvtest::read_text(certs->path("ec.crt"));
  // The server uses the RSA certificate, so the EC certificate as anchor is the wrong one. Each
  // check has to refuse on its own: a wrong anchor with the right host, and the right anchor with
  // a wrong host. Skipping the check that would fail lets the request through.
  struct Row {
    const std::string *anchors;
    const char *host;
    bool skip_peer;
    bool skip_host;
    bool served;
  } rows[] = {
      {&rsa, "localhost", false, false, true},   {&ec, "localhost", false, false, false},
      {&rsa, "example.com", false, false, false}, {&rsa, "example.com", false, true, true},
      {&ec, "localhost", true, false, true},
  };
  for (const Row &r : rows) {
    ClientState st;
    int fd = rvtest::connect_to(port);
    ASSERT_GE(fd, 0);
    // client_event reads until the adapter has no more data, so a blocking socket would stall the
    // poller thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    rv_brssl_client_poller_adapter_spec cs{};
    cs.poller = poller;
    cs.host = r.host;
    cs.on_event = client_event;
    cs.on_dispose = client_dispose;
    cs.certs = r.anchors->c_str();
    cs.certs_len = -1;
    cs.user_data = &st;
    cs.timeout = 5;
    cs.events = EPOLLIN | EPOLLOUT;
    cs.fd = fd;
    cs.insecure_skip_peer_verify = r.skip_peer;
    cs.insecure_skip_host_verify = r.skip_host;
    ASSERT_EQ(rv_brssl_client_poller_adapter_create(&cs), 0u);
    // The adapter holds a pointer to st, which lives in this loop's scope, so the test waits for
    // the dispose callback before it moves on to the next row.
    ASSERT_TRUE(rvtest_wait([&] { return st.disposed != 0; })) << r.host;
    ASSERT_EQ(st.disposed, 1) << r.host;
    std::lock_guard<std::mutex> lk(st.m);
    // A refused handshake leaves got without the answer, so the same search decides both outcomes.
    EXPECT_EQ(st.got.find("\r\n\r\nsecure") != std::string::npos, r.served) << r.host << " " << st.got;
  }
}

}  // namespace
