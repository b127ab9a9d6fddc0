// What every HTTPS start of the server must show from outside, checked with curl and raw
// sockets: its port speaks TLS only (a plain request gets no page, the sign-in page least of
// all), pages come with Strict-Transport-Security, and so do the server's own refusals (a
// malformed head, one too large, an upload too large or malformed, each answered with its
// status), a sign-in's cookie is marked Secure once, and the redirect port sends plain
// requests to the HTTPS port.
//
//   pd_test::https_front_check({"--cacert ca.pem --resolve h:443:127.0.0.1", "h", 443, 80,
//                              "admin password"});
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pd_proc.h"
#include "pd_server.h"

namespace pd_test {

struct HttpsFront {
  std::string curl_tls;  // curl options that make it trust the served chain for host
  std::string host;      // the name the chain is for
  int port;              // the HTTPS port
  int redirect_port;     // the plain redirect port
  std::string admin_password;
};

// A curl request over TLS; the response parsed (status 0 when the handshake or request failed).
inline Response https_curl(const HttpsFront &f, const std::string &path, const std::string &extra = "") {
  std::string url = "https://" + f.host + ":" + std::to_string(f.port) + path;
  std::string out = sh_out("curl -s -i --max-time 60 " + f.curl_tls + " " + extra + " '" + url + "'");
  Response r;
  // A 100-continue or other interim head comes first.
  while (out.compare(0, 5, "HTTP/") == 0 && atoi(out.c_str() + 9) < 200 && out.find("\r\n\r\n") != std::string::npos)
    out = out.substr(out.find("\r\n\r\n") + 4);
  response_parse(out, &r, true);
  return r;
}

inline void https_front_check(const HttpsFront &f) {
  std::string login_request = "GET /login.html HTTP/1.1\r\nHost: " + f.host + ":" + std::to_string(f.port) +
                              "\r\nConnection: close\r\n\r\n";
  Response plain = http_raw(f.port, login_request);
  EXPECT_EQ(plain.status, 0) << plain.raw;
  EXPECT_EQ(plain.raw.find("HTTP/"), std::string::npos) << plain.raw;
  EXPECT_EQ(plain.raw.find("<html"), std::string::npos) << "the sign-in page in clear";

  Response page = https_curl(f, "/login.html");
  EXPECT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
  EXPECT_EQ(page.header("strict-transport-security"), "max-age=31536000") << page.raw;

  std::string origin = "https://" + f.host + (f.port == 443 ? "" : ":" + std::to_string(f.port));
  Response in = https_curl(f, "/login.html",
                           "-H 'Origin: " + origin + "' --data '__username__=admin&__password__=" +
                               form_encode(f.admin_password) + "'");
  EXPECT_EQ(in.status, 302) << in.raw;
  std::string cookie = in.set_cookie();
  EXPECT_FALSE(in.cookie().empty()) << in.raw;
  size_t secure = 0;
  for (size_t p = cookie.find("Secure"); p != std::string::npos; p = cookie.find("Secure", p + 1)) ++secure;
  EXPECT_EQ(secure, 1u) << cookie;
  EXPECT_EQ(in.header("strict-transport-security"), "max-age=31536000") << in.raw;

  const std::string own = "-H 'Origin: " + origin + "' -H 'Cookie: sessionid=" + in.cookie() + "' -H 'Expect:' ";
  const std::string mp = "-H 'Content-Type: multipart/form-data; boundary=B' ";
  const std::string unclosed = "/tmp/velmo-unclosed-" + std::to_string(getpid()) + ".txt";
  file_write(unclosed, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc\r\n");
  struct Refusal {
    const char *what;
    std::string path, curl;
    int status;
    const char *reason;  // in the body, or null
  } refusals[] = {
      {"a malformed head", "/login.html", "-H 'Content-Length: 4x' --data x", 400, nullptr},
      {"a header too large", "/login.html", "-H 'X-Big: " + std::string(9000, 'b') + "'", 431, nullptr},
      {"an upload too large", "/files/upload", own + mp + "-H 'Content-Length: 99999999999' --data x", 413, nullptr},
      {"an upload without its closing boundary", "/files/upload", own + mp + "--data-binary @" + unclosed, 400,
       "ends before its closing boundary"},
  };
  for (const Refusal &r : refusals) {
    Response a = https_curl(f, r.path, r.curl);
    EXPECT_EQ(a.status, r.status) << r.what << "\n" << a.raw;
    EXPECT_EQ(a.header("strict-transport-security"), "max-age=31536000") << r.what << "\n" << a.raw;
    if (r.reason) EXPECT_NE(a.body.find(r.reason), std::string::npos) << r.what << "\n" << a.raw;
  }
  unlink(unclosed.c_str());

  Response moved = http_raw(f.redirect_port, "GET /room/x?y=1 HTTP/1.1\r\nHost: " + f.host + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(moved.status == 301 || moved.status == 302 || moved.status == 308) << moved.raw;
  EXPECT_EQ(moved.header("location").compare(0, 8, "https://"), 0) << moved.raw;
  EXPECT_NE(moved.header("location").find(":" + std::to_string(f.port) + "/room/x?y=1"), std::string::npos)
      << moved.raw;
  EXPECT_EQ(moved.body.find("<html"), std::string::npos);
}

}  // namespace pd_test
