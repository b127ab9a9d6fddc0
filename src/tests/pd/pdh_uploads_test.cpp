// Black-box tests of uploads against the real executable: upload, download and deletion with
// the owner, another user, an administrator and a stranger; the size limit; inline and
// attachment types with nosniff; refused names; no file left behind by a failed upload; the
// per-user allowance; concurrent large uploads without the server holding their bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ftw.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelu.h"
#include "pd_server.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";
const char *k_boundary = "velmoTestBoundary7";
// A user with the right "user" and the legacy hash of "secret" (salt 123456789): quick to
// check, so the users sign in fast.
std::string user_doc(const std::string &name, const std::string &uuid_tail) {
  // uuid_tail has to be exactly two hex digits: it completes the ten zeros of the last group to
  // the twelve a UUID needs, so "aa" ends the id in 0000000000aa. Two users need different tails.
  return "{\"name\":\"" + name + "\",\"uuid\":\"00000000-0000-4000-8000-0000000000" + uuid_tail +
         "\",\"guest\":false,\"salt\":123456789,"
         "\"pwh\":\"8ada45fae5dcebbd878c9d6284f2aec78b851aa4e05122553f5bac044e290fcd\",\"perms\":\"user\","
         "\"removed\":false}";
}

// filename and data go in verbatim, with no escaping, so a test decides the exact bytes the server
// sees: "a%2Fb" arrives with its percent sign. The CRLF before the closing boundary belongs to the
// delimiter and not to data.
std::string multipart(const std::string &filename, const std::string &data, const std::string &part = "file") {
  return std::string("--") + k_boundary + "\r\nContent-Disposition: form-data; name=\"" + part + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + k_boundary + "--\r\n";
}

// Calls fn for each regular file under dir.
template <class Fn>
void nftw_files(const std::string &dir, Fn fn) {
  // nftw takes a plain function pointer and passes no user argument, so the callback cannot
  // capture fn and reaches it through this static pointer. The pointer refers to a parameter that
  // ends with the call, so fn must not start another walk of the same Fn type.
  static Fn *f;
  f = &fn;
  nftw(
      dir.c_str(),
      [](const char *, const struct stat *st, int flag, struct FTW *) {
        // FTW_PHYS keeps the walk from following symbolic links, and the mode check leaves out
        // other special files. Returning 0 continues the walk; st is only good during the
        // callback.
        if (flag == FTW_F && S_ISREG(st->st_mode)) (*f)(st);
        return 0;
      },
      16, FTW_PHYS);
}

int count_files(const std::string &dir) {
  static int n;
  // The static counter outlives the call, so it is reset for each walk. When dir does not exist
  // nftw fails at once and the result is 0, so a check for no files holds whether or not the
  // server has created the directory.
  n = 0;
  nftw(
      dir.c_str(),
      [](const char *, const struct stat *st, int flag, struct FTW *) {
        if (flag == FTW_F && S_ISREG(st->st_mode)) ++n;
        return 0;
      },
      16, FTW_PHYS);
  return n;
}

// Fixture that seeds a database, starts the server on it and signs three users in. Derived
// fixtures change the settings below and then call PdUploads::SetUp(), which reads them once; a
// change after that has no effect on the running server.
class PdUploads : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  // Session cookies of the three users, not their names; they are what upload, get and del take as
  // sid.
  std::string admin, old, bob;
  bool names_unique = false;
  // MiB, written as text because it is pasted into the server's configuration.
  std::string max_size = "1";
  std::string max_user_size;                             // MiB; empty: the default
  std::vector<std::pair<std::string, std::string>> env;  // more for the server

  // Users "old" and "bob" (right "user"), and anything extra, stored before the first start.
  void SetUp() override {
    // mkdir fails on an existing directory, so every test has to begin without a data directory. A
    // failed ASSERT here leaves SetUp early, and googletest then skips the test body but still
    // runs TearDown.
    ASSERT_EQ(mkdir(s.data_dir().c_str(), 0700), 0);
    ASSERT_EQ(kelu_init(), 0u);
    std::string path = s.data_dir() + "/velmo.db";
    KELU_OPTS o{};
    // o.kv.path borrows the characters of path, so path has to stay alive and unchanged while o is
    // in use.
    o.kv.path = path.c_str();
    KELU *db = nullptr;
    ASSERT_EQ(kelu_open(&o, &db), 0u);
    for (auto [name, tail] : {std::pair{"old", "aa"}, std::pair{"bob", "bb"}}) {
      KUL *k = nullptr;
      ASSERT_EQ(kul_from_json(&k, user_doc(name, tail).c_str()), 0u);
      ASSERT_EQ(kelu_put_new(db, "users", k, nullptr), 0u);
      kul_destroy(&k);
    }
    // The index is made before the server runs, so the clash shows up only when a second document
    // is stored, by which time that upload's bytes are already on disk.
    if (names_unique) {
      // Two files of one name cannot both be stored: the second upload fails after writing.
      ASSERT_EQ(kelu_ensure_index(db, "files", "/filename", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
    }
    // The seeding handle is closed before the server process starts on the same data directory;
    // the sign-ins below depend on the users stored through it.
    ASSERT_EQ(kelu_close(&db), 0u);
    pd_test::ServerOptions so;
    so.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    so.env.insert(so.env.end(), env.begin(), env.end());
    so.config = "[uploads]\nmax_size = " + max_size + "\n";
    // The line is left out when no allowance is set, since an empty value would not be the same as
    // the server's default.
    if (!max_user_size.empty()) so.config += "max_user_size = " + max_user_size + "\n";
    ASSERT_TRUE(s.start(so)) << s.log();
    admin = sign_in("admin", k_pw);
    old = sign_in("old", "secret");
    bob = sign_in("bob", "secret");
  }
  void TearDown() override {
    // SetUp can fail before the server has started, and then there is nothing to stop. Otherwise a
    // non-zero result from stopping fails the test, even if its body passed.
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  std::string sign_in(const std::string &name, const std::string &pw) {
    // Name and password are put into the form body unescaped, so neither may hold characters such
    // as & + or %.
    pd_test::Response r = s.post("/login.html", "__username__=" + name + "&__password__=" + pw, k_form);
    EXPECT_EQ(r.status, 302) << r.raw;
    return r.cookie();
  }
  pd_test::Response upload(const std::string &sid, const std::string &filename, const std::string &data) {
    // On success the response body is the link to the file, which the tests hand straight to get
    // and del.
    return s.post("/files/upload", multipart(filename, data),
                  std::string("multipart/form-data; boundary=") + k_boundary, s.cookie_header(sid));
  }
  pd_test::Response get(const std::string &sid, const std::string &path) {
    // An empty sid stands for a stranger: the request then carries no cookie header at all.
    return s.get(path, sid.empty() ? "" : s.cookie_header(sid));
  }
  pd_test::Response del(const std::string &sid, const std::string &path) {
    return s.request("DELETE", path, "", "", s.cookie_header(sid));
  }
  // A GET read to the end and parsed once (large bodies).
  pd_test::Response get_whole(const std::string &sid, const std::string &path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + s.cookie_header(sid) + "\r\n";
    pd_test::Response r;
    int fd = pd_test::connect_local(s.port());
    // The request is short enough to expect one send to take it whole; anything less returns the
    // untouched Response, which the caller's checks then reject.
    if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return r;
    std::string raw;
    char buf[65536];
    // "Connection: close" in the request is what ends this loop: the server closes after the body
    // and recv returns 0. A receive error ends it too, so the caller has to compare the body's
    // size.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, (size_t)n);
    close(fd);
    pd_test::response_parse(raw, &r, true);
    return r;
  }
  std::string uploads() const { return s.data_dir() + "/uploads"; }
};

TEST_F(PdUploads, UploadDownloadDeleteByOwner) {
  std::string data = "hello, world\n";
  pd_test::Response up = upload(old, "notes for you.txt", data);
  ASSERT_EQ(up.status, 200) << up.raw << s.log();
  EXPECT_EQ(up.header("content-type"), "text/plain");
  const std::string &link = up.body;
  // 7 for "/files/", 36 for the UUID, 1 for the slash and 23 for the encoded name give 67. The
  // same sum explains substr(43) below: 7 + 36 is where the slash before the name stands.
  ASSERT_EQ(link.size(), 7u + 36 + 1 + strlen("notes%20for%20you%2Etxt")) << link;
  EXPECT_EQ(link.compare(0, 7, "/files/"), 0) << link;
  EXPECT_EQ(link.substr(43), "/notes%20for%20you%2Etxt");
  std::string uuid = link.substr(7, 36);
  struct stat st;
  // Files are spread over two levels of directories named after the first four digits of the UUID:
  // an id beginning "ab12" is stored under ab/12/ with its full id as file name.
  std::string stored = uploads() + "/" + uuid.substr(0, 2) + "/" + uuid.substr(2, 2) + "/" + uuid;
  ASSERT_EQ(stat(stored.c_str(), &st), 0) << stored;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the UUID selects the file. Whatever follows it is ignored, and the name in the
  // disposition header is the one given at upload, even for the third path.
  for (const std::string &path : {link, "/files/" + uuid, "/files/" + uuid + "/any/other/name"}) {
    pd_test::Response r = get(old, path);
    EXPECT_EQ(r.status, 200) << path << r.raw;
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("content-disposition"),
              "inline; filename=\"notes%20for%20you%2Etxt\"; filename*=UTF-8''notes%20for%20you%2Etxt");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(get(bob, link).body, data) << "a signed-in holder of the link downloads it";
  pd_test::Response stranger = get("", link);
  EXPECT_EQ(stranger.status, 302);
  EXPECT_EQ(stranger.body.find(data), std::string::npos);

  // The two refusals differ: a signed-in user who is not the owner gets 403, while a stranger is
  // redirected and learns nothing about the file.
  EXPECT_EQ(del(bob, link).status, 403);
  EXPECT_EQ(del("", link).status, 302);
  EXPECT_EQ(get(old, link).status, 200) << "refused deletions leave the file";
  EXPECT_EQ(del(old, link).status, 201);
  EXPECT_EQ(del(old, link).status, 404);
  EXPECT_EQ(get(old, link).status, 404);
  EXPECT_NE(stat(stored.c_str(), &st), 0) << "the stored bytes go with the document";
}

TEST_F(PdUploads, AdministratorDeletesAnyFileAndUnknownIdsAre404) {
  // The length is given because the data begins with a NUL, at which a string built from the bare
  // literal would end.
  pd_test::Response up = upload(bob, "b.bin", std::string("\x00\x01\x02", 3));
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(get(admin, up.body).body, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(del(admin, up.body).status, 201);
  EXPECT_EQ(count_files(uploads()), 0);
  std::string unknown = "/files/00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(get(old, unknown).status, 404);
  EXPECT_EQ(del(admin, unknown).status, 404);
}

TEST_F(PdUploads, SameNameTwiceGivesTwoLinks) {
  pd_test::Response a = upload(old, "same.txt", "one"), b = upload(old, "same.txt", "two");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(get(old, a.body).body, "one");
  EXPECT_EQ(get(old, b.body).body, "two");
}

class PdUploadsStoreFails : public PdUploads {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which creates the index.
    names_unique = true;
    PdUploads::SetUp();
  }
};

TEST_F(PdUploadsStoreFails, FailedUploadLeavesNoFile) {
  pd_test::Response a = upload(old, "same.txt", "one");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(upload(bob, "same.txt", "two").status, 500);
  EXPECT_EQ(count_files(uploads()), 1) << "the bytes written for the failed upload are removed";
  // The clean-up must remove the failed upload's bytes alone: the first file of that name still
  // downloads whole.
  EXPECT_EQ(get(bob, a.body).body, "one");
}

TEST_F(PdUploads, SizeLimitRefusesLargerBodies) {
  std::string big(1024 * 1024 + 1, 'x');  // the part alone is over 1 MiB
  EXPECT_EQ(upload(old, "big.txt", big).status, 413);
  EXPECT_EQ(count_files(uploads()), 0);
  // The 512 bytes leave room for the multipart wrapping, which takes under 200 here, so the whole
  // request stays below 1 MiB as well as the part.
  std::string fits(1024 * 1024 - 512, 'y');
  pd_test::Response ok = upload(old, "fits.txt", fits);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(get(old, ok.body).body, fits);
}

class PdUploadsLarge : public PdUploads {
 protected:
  void SetUp() override {
    max_size = "12";
    PdUploads::SetUp();
  }
};

// Bodies over the in-memory request buffer (8 MiB) go to their file as they arrive.
TEST_F(PdUploadsLarge, SpooledBodiesUploadAndTheLimitHolds) {
  // 9 MiB lies between the 8 MiB buffer and this fixture's 12 MiB limit. The single odd byte lets
  // the comparison notice data that was shifted or reordered, which a uniform body would hide.
  std::string big(9 * 1024 * 1024, 'z');
  big[12345] = 'q';
  pd_test::Response ok = upload(old, "big.bin", big);
  ASSERT_EQ(ok.status, 200) << ok.head << s.log();
  pd_test::Response r = get_whole(old, ok.body);
  EXPECT_EQ(r.body.size(), big.size());
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print megabytes of body.
  EXPECT_TRUE(r.body == big);
  pd_test::Response over = upload(old, "over.bin", std::string(13 * 1024 * 1024, 'o'));
  EXPECT_EQ(over.status, 413) << over.head;
  EXPECT_EQ(count_files(uploads()), 1);
}

TEST_F(PdUploads, OnlySafeTypesAreShownInline) {
  struct {
    const char *name;
    const char *type;
    const char *disposition;
  } cases[] = {
      {"page.html", "text/html", "attachment"},       {"pic.svg", "image/svg+xml", "attachment"},
      {"x.xhtml", "application/xhtml+xml", "attachment"}, {"blob", "application/octet-stream", "attachment"},
      {"pic.png", "image/png", "inline"},             {"doc.pdf", "application/pdf", "inline"},
      {"clip.webm", "video/webm", "inline"},
  };
  // Each case uploads the same script text, so the expected type can only come from the name;
  // "blob", without an extension, falls back to application/octet-stream.
  for (auto &c : cases) {
    pd_test::Response up = upload(old, c.name, "<script>alert(1)</script>");
    ASSERT_EQ(up.status, 200) << c.name << up.raw;
    pd_test::Response r = get(bob, up.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-type"), c.type) << c.name;
    std::string d = r.header("content-disposition");
    EXPECT_EQ(d.substr(0, d.find(';')), c.disposition) << c.name << ": " << d;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
  }
}

TEST_F(PdUploads, BadNamesAndPartsAreRefused) {
  // The percent forms show that names are judged after decoding: %2F is a slash, %2E%2E is "..",
  // and %01, %0A and %09 are control characters. Two dots in a row are refused even inside a name,
  // whereas the single dots of "v1.2.tar.gz" further down are fine.
  for (const char *name : {"a/b", "a\\\\b", "..", "a..b", "a%2Fb", "%2E%2E", "a%01b", "line%0Abreak", "tab%09", ""}) {
    EXPECT_EQ(upload(old, name, "x").status, 400) << name;
  }
  EXPECT_EQ(upload(old, "empty.txt", "").status, 400);
  pd_test::Response other = s.post("/files/upload", multipart("a.txt", "x", "other"),
                                   std::string("multipart/form-data; boundary=") + k_boundary, s.cookie_header(old));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(count_files(uploads()), 0);
  pd_test::Response dots = upload(old, "v1.2.tar.gz", "x");
  ASSERT_EQ(dots.status, 200) << dots.raw;
  EXPECT_EQ(get(old, dots.body).header("content-type"), "application/gzip");
}

TEST_F(PdUploads, UploadNeedsASignedInUser) {
  pd_test::Response r = s.post("/files/upload", multipart("a.txt", "x"),
                               std::string("multipart/form-data; boundary=") + k_boundary);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/login.html");
  EXPECT_EQ(count_files(uploads()), 0);
}

// A field of /proc/<pid>/status in KiB.
long proc_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // field is matched at the start of a line and must include the colon. For "VmRSS:   12345 kB"
  // stol skips the blanks, stops at the unit and gives 12345; -1 means that the process or the
  // field is gone.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  return -1;
}

// One upload of n MiB sent as it is made, a MiB at a time, over its own connection; the
// response's status (0 when the connection broke).
int upload_streamed(int port, const std::string &sid_header, const std::string &name, size_t mib,
                    bool chunked = false) {
  std::string head_part = std::string("--") + k_boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n";
  std::string tail = std::string("\r\n--") + k_boundary + "--\r\n";
  std::string block(1 << 20, 'u');
  // Content-Length has to equal the bytes sent: both multipart ends plus mib blocks of 1 MiB.
  // Chunk framing is not counted, as the chunked form declares no length.
  size_t total = head_part.size() + mib * block.size() + tail.size();
  std::string head =
      "POST /files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + sid_header +
      "Content-Type: multipart/form-data; boundary=" + k_boundary + "\r\n" +
      (chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(total) + "\r\n") +
      "\r\n";
  int fd = pd_test::connect_local(port);
  if (fd < 0) return 0;
  auto put = [&](const std::string &b) {
    std::string framed = b;
    if (chunked) {
      char len[20];
      // A chunk is its size in hex, CRLF, the data, CRLF; a 1 MiB block is announced as "100000".
      // An empty b would read as the end of the body, so put is only given non-empty pieces.
      snprintf(len, sizeof len, "%zx\r\n", b.size());
      framed = len + b + "\r\n";
    }
    for (size_t off = 0; off < framed.size();) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
      // the server into an error instead of a SIGPIPE that would kill the test program.
      ssize_t n = send(fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  };
  bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == (ssize_t)head.size() && put(head_part);
  for (size_t i = 0; ok && i < mib; ++i) ok = put(block);
  if (ok) ok = put(tail);
  if (ok && chunked) ok = send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL) == 5;
  // The answer is read even when sending broke off, because the server may refuse an upload with
  // 413 before it has taken the whole body.
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, (size_t)n);
  close(fd);
  pd_test::Response r;
  pd_test::response_parse(raw, &r, true);
  return r.status;
}

class PdUploadsMany : public PdUploads {
 protected:
  void SetUp() override {
    // Room for a 40 MiB file and its wrapping. The allowance stays at the default, which has to
    // cover sixteen such files, 640 MiB, for one user.
    max_size = "48";
    // Freed memory is not held back by ASan's quarantine: the resident memory shows what the
    // server keeps.
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already in the environment are kept and joined with a colon: "a=1" becomes
    // "a=1:quarantine_size_mb=0", while an unset or empty variable gives the new option alone.
    env = {
        {"ASAN_OPTIONS", std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0"}};
    PdUploads::SetUp();
  }
};

// Sixteen 40 MiB uploads at once go to their files as they arrive: the server's memory grows by
// far less than one of them, and every file is whole.
TEST_F(PdUploadsMany, ConcurrentLargeUploadsAreNotHeldInMemory) {
  ASSERT_EQ(upload(old, "warm.txt", "x").status, 200);  // the first request's one-time costs
  const long base = proc_kib(s.pid(), "VmRSS:");
  ASSERT_GT(base, 0);
  std::atomic<bool> done{false};
  // Starting at base keeps the difference from going negative. Only the sampler writes peak, so
  // its compare and store need no further locking, and a reading of -1 is passed over.
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done) {
      long now = proc_kib(s.pid(), "VmRSS:");
      if (now > peak) peak = now;
      usleep(20000);
    }
  });
  // Sized before the threads start, so each sender writes its own element and nothing is
  // reallocated under them; the results are read after the joins.
  std::vector<int> status(16);
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i)
    senders.emplace_back([&, i] {
      status[i] = upload_streamed(s.port(), s.cookie_header(old), "big" + std::to_string(i) + ".bin", 40);
    });
  for (auto &t : senders) t.join();
  // Set only after all senders are joined, so that sampling covers the uploads to their end; peak
  // is read once the sampler has stopped.
  done = true;
  sampler.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(status[i], 200) << i << s.log();
  EXPECT_LT(peak - base, 32 * 1024) << "KiB over the " << base << " KiB before the uploads";
  int whole = 0;
  // The comparison is evaluated before the addition, so each file of exactly 40 MiB adds one; the
  // one-byte warm.txt adds nothing.
  nftw_files(uploads(), [&](const struct stat *st) { whole += st->st_size == 40 << 20; });
  EXPECT_EQ(whole, 16);
}

class PdUploadsAllowance : public PdUploads {
 protected:
  void SetUp() override {
    // The limit per file is above the allowance, so a 2 MiB upload refused with 413 was refused
    // for the allowance and not for its size.
    max_size = "4";
    max_user_size = "3";
    PdUploads::SetUp();
  }
};

// What one user stores is bounded, told plainly past the bound, freed by deleting, and kept
// across a restart; another user's allowance is untouched.
TEST_F(PdUploadsAllowance, PerUserAllowanceRefusesPastIt) {
  std::string mib(1 << 20, 'a');
  pd_test::Response first = upload(old, "one.bin", mib + mib);
  ASSERT_EQ(first.status, 200) << first.raw;
  // 2 MiB stored plus 2 MiB more is over 3 MiB. The message names 2 MiB as stored, so the refused
  // bytes are not counted.
  pd_test::Response over = upload(old, "two.bin", mib + mib);
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("Upload allowance reached: you store 2 MiB of the 3 MiB allowed"), std::string::npos)
      << over.body;
  // Without a declared length the bytes are counted as they come.
  EXPECT_EQ(upload_streamed(s.port(), s.cookie_header(old), "three.bin", 2, true), 413);
  EXPECT_EQ(count_files(uploads()), 1) << "nothing of a refused upload is kept";
  EXPECT_EQ(upload(bob, "bobs.bin", mib + mib).status, 200) << "each user has an allowance of his own";
  // After two refusals there is still room, so neither left a charge behind.
  EXPECT_EQ(upload(old, "small.bin", "fits").status, 200);

  ASSERT_EQ(s.stop(), 0) << s.log();
  // The options SetUp used were local to it, so the limits are repeated here and must match the
  // fixture's.
  pd_test::ServerOptions so;
  so.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  so.config = "[uploads]\nmax_size = 4\nmax_user_size = 3\n";
  ASSERT_TRUE(s.start(so)) << s.log();
  old = sign_in("old", "secret");
  // 2 MiB and 1 MiB alone would just fit; it is the least charge for small.bin that takes the sum
  // past 3 MiB. So the restart has to recover that charge too, not only the plain sizes.
  EXPECT_EQ(upload(old, "two.bin", mib).status, 413) << "the stored files count after a restart";
  EXPECT_EQ(del(old, first.body).status, 201);
  EXPECT_EQ(upload(old, "two.bin", mib + mib).status, 200) << "a deleted file gives its room back";
}

// Tiny files count as what they cost (64 KiB each by default), so they cannot slip past the
// allowance by the thousand: 3 MiB holds 48 of them, with or without a declared length.
TEST_F(PdUploadsAllowance, TinyFilesCountAtLeastTheirLeastCharge) {
  int kept = 0;
  pd_test::Response r;
  std::string first;
  // 200 is only a stop for the case that no refusal comes. r keeps the refused answer for the
  // checks after the loop.
  for (int i = 0; i < 200; ++i) {
    r = upload(old, "t" + std::to_string(i) + ".txt", "x");
    if (r.status != 200) break;
    if (first.empty()) first = r.body;
    ++kept;
  }
  EXPECT_EQ(kept, 3 * 1024 / 64);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("Upload allowance reached: you store 3 MiB of the 3 MiB allowed"), std::string::npos) << r.body;
  EXPECT_EQ(upload_streamed(s.port(), s.cookie_header(old), "streamed.bin", 1, true), 413);
  EXPECT_EQ(count_files(uploads()), kept);
  EXPECT_EQ(del(old, first).status, 201);
  // The deletion frees exactly one charge, which this file takes up again, so the next one is
  // refused.
  EXPECT_EQ(upload(old, "again.txt", "x").status, 200) << "a deleted tiny file gives its charge back";
  EXPECT_EQ(upload(old, "one.more.txt", "x").status, 413);
}

}  // namespace
