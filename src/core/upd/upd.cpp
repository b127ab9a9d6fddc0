// Update download, verification and application at exit. The state (configuration copy, the
// public key, the thread handle and the flags) is written by upd_init and the thread starters in
// one thread at a time; the download thread only sets g_ready and reads g_stop. A signature is
// checked twice: when the download ends, and again just before the executable is replaced, so a
// pending file changed in between is refused.
#include "core/upd/upd.h"

#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bearssl.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "brs.h"
#include "core/pd_env.h"
#include "rv_wf.h"
#include "zvp.h"

namespace {

// Filled from k_upd_keys. The functions below work on the copy that upd_init keeps in g_st, not on
// this record.
upd_config conf;

const pd_settings_key k_upd_keys[] = {
    PD_ROW(upd_config, "update_public_key", TEXT, public_key_file,
           .doc = "PEM public key (EC P-256) that signs the builds; unset: no updates."),
    PD_ROW(upd_config, "update_ca_file", TEXT, ca_file,
           .doc = "Roots that the downloads are checked against instead of the system's."),
};

}  // namespace

const pd_settings_section upd_conf_section = pd_settings_section_of("main", k_upd_keys, &conf);

const upd_config *upd_config_get() {
  return &conf;
}

namespace {

// Cap in bytes for a signature, downloaded or read back. The raw form has 64 bytes, and DER for
// P-256 at most 72.
const size_t k_sig_max = 256;
// SubjectPublicKeyInfo of an uncompressed P-256 point, up to the point's first byte.
const uint8_t k_p256_spki_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                      0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

const int k_check_timeout_ms = 30000;  // for the new build's "-v"

// Lives from upd_init to upd_dispose. The strings are own copies, so the caller's upd_config may
// go away. The download thread reads url and digest without a lock, because they are written
// before it is created and not again until it has been joined.
struct upd_state {
  std::string data_dir, exe_path, db_path, ca_file;
  int64_t max_size = UPD_MAX_SIZE_DEFAULT;
  // Uncompressed point: 0x04, then 32 bytes each of X and Y. Meaningful once key_set is true.
  uint8_t key[65];
  bool key_set = false;
  pthread_t thread;
  // Stays true after the thread function has returned, until the join; g_running tells whether it
  // still works.
  bool thread_started = false;
  std::string url, digest;  // of the running or last download
  std::string refusal;      // why the last apply refused the build
};

upd_state *g_st = nullptr;
// Set once pending and its signature are in place; a new download, a finished apply, upd_init and
// upd_dispose clear it.
std::atomic<bool> g_ready{false};
std::atomic<bool> g_stop{false};
std::atomic<int> g_running{0};

// The administrator's view; its byte counts are written by the download thread's progress.
std::mutex g_status_mtx;
upd_status g_status{UPD_IDLE, 0, 0, "", ""};  // under g_status_mtx

void status_set(upd_phase phase, const std::string &error = "") {
  std::lock_guard<std::mutex> lk(g_status_mtx);
  g_status.phase = phase;
  g_status.error = error;
}

// Logs the failure once and keeps its reason for the status.
zvrc failed(zvrc rc, const std::string &why) {
  ZVL_ERROR(rc, "Update: %s", why.c_str());
  status_set(UPD_FAILED, why);
  return rc;
}

zvrc errno_rc() { return zvrc_with_errno(ZV_ERROR_ERRNO, errno); }

std::string updates_dir() { return g_st->data_dir + "/updates/"; }

// Lower case is required because the digest is later compared as text with the output of
// upd_self_sum, which is printed with %02x.
bool hex_digest(const char *s) {
  if (!s || strlen(s) != 64) return false;
  for (const char *p = s; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

// Takes the first PEM object named PUBLIC KEY that is the 26-byte prefix followed by a 65-byte
// point, 91 bytes in total. An unreadable file leaves data and objs null, skips both loops and
// ends in the same error as a wrong key.
zvrc key_load(const char *path, uint8_t out[65]) {
  size_t len = 0;
  unsigned char *data = brs_read_file(path, &len);
  size_t n = 0;
  brs_pem_object *objs = data ? brs_pem_decode(data, len, &n) : nullptr;
  bool ok = false;
  for (size_t i = 0; objs && i < n && !ok; ++i) {
    if (!objs[i].name || strcmp(objs[i].name, "PUBLIC KEY")) continue;
    // The length is tested first, as the two comparisons after it would read past a shorter
    // object. 0x04 marks an uncompressed point.
    if (objs[i].data_len == sizeof k_p256_spki_prefix + 65 &&
        !memcmp(objs[i].data, k_p256_spki_prefix, sizeof k_p256_spki_prefix) &&
        objs[i].data[sizeof k_p256_spki_prefix] == 0x04) {
      memcpy(out, objs[i].data + sizeof k_p256_spki_prefix, 65);
      ok = true;
    }
  }
  for (size_t i = 0; objs && i < n; ++i) brs_pem_object_free(&objs[i]);
  free(objs);
  free(data);
  if (!ok) {
    ZVL_ERROR(PD_ERROR_INVALID_PUBLIC_KEY, "Update key is not an EC P-256 public key (PEM): %s", path);
    return PD_ERROR_INVALID_PUBLIC_KEY;
  }
  return 0;
}

// Stops reading once out holds more than max bytes, so a huge file costs at most one buffer beyond
// the limit. With max 256 a file of 256 bytes is accepted and one of 257 gives ZV_ERROR_OVERFLOW.
zvrc file_read_small(const std::string &path, std::string *out, size_t max) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return errno_rc();
  char buf[1024];
  out->clear();
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= max) out->append(buf, n);
  fclose(f);
  return out->size() > max ? (zvrc)ZV_ERROR_OVERFLOW : (zvrc)0;
}

bool hex_to_bytes(const std::string &hex, uint8_t out[32]) {
  if (!hex_digest(hex.c_str())) return false;
  // std::stoi throws on a pair without hexadecimal digits, hence the check before it. Each pair
  // becomes one byte: "0a" gives 10.
  for (int i = 0; i < 32; ++i) out[i] = (uint8_t)std::stoi(hex.substr((size_t)i * 2, 2), nullptr, 16);
  return true;
}

// The signature (raw r||s or DER) over the digest, against the configured key.
bool signature_ok(const std::string &digest_hex, const std::string &sig) {
  uint8_t h[32];
  if (!g_st || !g_st->key_set || !hex_to_bytes(digest_hex, h) || sig.empty()) return false;
  br_ec_public_key pk;
  pk.curve = BR_EC_secp256r1;
  pk.q = g_st->key;
  pk.qlen = sizeof g_st->key;
  const br_ec_impl *impl = br_ec_get_default();
  // The length chooses the form: 64 bytes are taken as r and s of 32 bytes each, other lengths are
  // parsed as DER.
  if (sig.size() == 64) return br_ecdsa_vrfy_raw_get_default()(impl, h, sizeof h, &pk, sig.data(), sig.size()) == 1;
  return br_ecdsa_vrfy_asn1_get_default()(impl, h, sizeof h, &pk, sig.data(), sig.size()) == 1;
}

struct sink {
  FILE *file;        // or
  std::string *mem;  // when file is null
  int64_t max;
  int64_t got;
};

// libcurl treats a result other than len as a write error, so both the 0 over the cap and a short
// fwrite end the transfer. CURLOPT_MAXFILESIZE_LARGE covers announced sizes, this count the
// unannounced ones: with max 256 and got 200, a block of 57 bytes is refused.
size_t on_data(char *p, size_t size, size_t n, void *ud) {
  sink *s = (sink *)ud;
  size_t len = size * n;
  if (s->got + (int64_t)len > s->max) return 0;  // over the cap: the transfer fails
  s->got += (int64_t)len;
  if (s->mem) {
    s->mem->append(p, len);
    return len;
  }
  return fwrite(p, 1, len, s->file);
}

// The build's transfer (ud set) reports its bytes; every transfer ends at a stop.
int on_progress(void *ud, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  if (ud) {
    std::lock_guard<std::mutex> lk(g_status_mtx);
    g_status.received = (int64_t)now;
    g_status.total = (int64_t)total;
  }
  // A nonzero result makes libcurl abort the transfer, which is how upd_download_join ends a
  // running download.
  return g_stop.load() ? 1 : 0;
}

// GET url over https (redirects too) into the sink; progress: the build's own transfer.
zvrc fetch(const std::string &url, sink *s, bool progress) {
  CURL *c = curl_easy_init();
  if (!c) return failed(PD_ERROR_CURL_API_FAIL, "no HTTP client");
  struct curl_slist *hdrs = curl_slist_append(nullptr, "Expect:");
  CURLcode cc = CURLE_OK;
  // Keeps the first failure and skips the options after it. The transfer is then not started, so
  // no request goes out with, say, the https restriction unset.
  auto opt = [&](CURLoption o, auto v) {
    if (cc == CURLE_OK) cc = curl_easy_setopt(c, o, v);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 5L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!g_st->ca_file.empty()) opt(CURLOPT_CAINFO, g_st->ca_file.c_str());
  opt(CURLOPT_HTTPHEADER, hdrs);
  opt(CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)s->max);
  opt(CURLOPT_WRITEFUNCTION, on_data);
  opt(CURLOPT_WRITEDATA, s);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT, 20L);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, on_progress);
  // Null for the signature's transfer, so that its few bytes do not replace the build's counts in
  // the status.
  opt(CURLOPT_XFERINFODATA, progress ? (void *)s : nullptr);
  zvrc rc = 0;
  if (cc == CURLE_OK) cc = curl_easy_perform(c);
  if (cc != CURLE_OK) {
    rc = failed(WF_ERROR_CURL_API, g_stop.load() ? "stopped with the server"
                                                 : url + ": " + curl_easy_strerror(cc));
  } else {
    long st = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st);
    // libcurl reports success for a 404 page too; without this test an error page would pass as
    // the downloaded file.
    if (st != 200) rc = failed(PD_ERROR_CURL_API_FAIL, url + ": HTTP status " + std::to_string(st));
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return rc;
}

// Writes text to path through path.tmp and a rename.
zvrc file_write_atomic(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_rc();
  // The data is flushed before the rename, so that after a crash path does not name a file whose
  // content never reached the disk. A short write counts as a failure.
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    unlink(tmp.c_str());
    return zvrc_with_errno(ZV_ERROR_ERRNO, e);
  }
  return 0;
}

const char *machine_name(unsigned m) {
  switch (m) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "i386";
    case EM_AARCH64: return "arm64";
    case EM_ARM: return "arm";
    case EM_RISCV: return "riscv";
    case EM_PPC64: return "ppc64";
    case EM_S390: return "s390";
    default: return nullptr;
  }
}

std::string machine_text(unsigned m) {
  const char *n = machine_name(m);
  return n ? n : "machine " + std::to_string(m);
}

// The ELF identification and the machine of the file; false when it is no ELF executable.
bool elf_ident(const std::string &path, uint8_t ident[EI_NIDENT], unsigned *type, unsigned *machine) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[20];
  bool ok = read(fd, h, sizeof h) == (ssize_t)sizeof h && !memcmp(h, ELFMAG, SELFMAG);
  close(fd);
  if (!ok) return false;
  memcpy(ident, h, EI_NIDENT);
  // The fields are in the file's own byte order, not the host's. The bytes 3e 00 at offset 18 of a
  // little-endian file give 0x3e, EM_X86_64.
  bool le = h[EI_DATA] == ELFDATA2LSB;
  *type = le ? h[16] | h[17] << 8 : h[16] << 8 | h[17];
  *machine = le ? h[18] | h[19] << 8 : h[18] << 8 | h[19];
  return true;
}

// Runs path with "-v" (no environment, no input) and returns what it printed; false with why
// when it could not run, did not end in time or failed.
bool version_of(const std::string &path, std::string *out, std::string *why) {
  // p carries the child's output, err the errno of a failed execve. Both are close-on-exec, so a
  // successful execve closes the child's end of err and the parent reads end of file there instead
  // of a number.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *why = std::string("cannot run it: ") + strerror(errno);
    return false;
  }
  int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string arg0 = path;
  // Prepared before fork, because allocating in the child of a threaded process can deadlock.
  char *argv[] = {arg0.data(), (char *)"-v", nullptr};
  char *envp[] = {nullptr};
  int err[2];
  if (nul < 0 || pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string("cannot run it: ") + strerror(errno);
    close(p[0]);
    close(p[1]);
    if (nul >= 0) close(nul);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the server has threads.
    if (dup2(nul, 0) < 0 || dup2(p[1], 1) < 0 || dup2(nul, 2) < 0) _exit(127);
    execve(argv[0], argv, envp);
    int e = errno;
    ssize_t n = write(err[1], &e, sizeof e);
    (void)n;
    _exit(127);
  }
  int fork_errno = errno;
  // The parent gives up its write ends; while it held them, reading p or err would not reach end
  // of file.
  close(p[1]);
  close(err[1]);
  close(nul);
  if (pid < 0) {
    close(p[0]);
    close(err[0]);
    *why = std::string("cannot run it: ") + strerror(fork_errno);
    return false;
  }
  out->clear();
  int64_t deadline = 0;
  uint64_t t = 0;
  (void)zvp_time_ms(&t, true);
  // One deadline for all the output, so a child that prints a little now and then cannot extend
  // it: with 12000 ms gone, the next poll waits 18000 ms at most.
  deadline = (int64_t)t + k_check_timeout_ms;
  bool timed_out = false;
  for (;;) {
    (void)zvp_time_ms(&t, true);
    int left = (int)(deadline - (int64_t)t);
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    int r = poll(&pf, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but dropped, so that a talkative child does not
    // block on a full pipe.
    if (out->size() < 4096) out->append(buf, (size_t)n);
  }
  close(p[0]);
  if (timed_out) kill(pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  // Looked at before the exit status: a failed execve also ends in status 127, but its errno says
  // why.
  bool exec_failed = read(err[0], &exec_errno, sizeof exec_errno) == (ssize_t)sizeof exec_errno;
  close(err[0]);
  if (exec_failed) {
    *why = std::string("it cannot be run: ") + strerror(exec_errno);
    return false;
  }
  if (timed_out) {
    *why = "it did not answer \"-v\" within " + std::to_string(k_check_timeout_ms / 1000) + " s";
    return false;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = WIFSIGNALED(st) ? "it was killed by signal " + std::to_string(WTERMSIG(st)) + " when asked for its version"
                           : "it exited with status " + std::to_string(WEXITSTATUS(st)) + " when asked for its version";
    return false;
  }
  return true;
}

// Whether the build at path is a velmo for this machine that runs and is not older than this
// one; why says what it is otherwise.
bool build_check(const std::string &path, std::string *why) {
  uint8_t mine[EI_NIDENT], its[EI_NIDENT];
  unsigned my_type = 0, my_machine = 0, type = 0, machine = 0;
  // ET_DYN is accepted because position-independent executables have that type.
  if (!elf_ident(path, its, &type, &machine) || (type != ET_EXEC && type != ET_DYN)) {
    *why = "the build is not an executable program";
    return false;
  }
  // If this process's own file cannot be read, the comparison is skipped and running the build has
  // to decide.
  if (elf_ident("/proc/self/exe", mine, &my_type, &my_machine) &&
      (its[EI_CLASS] != mine[EI_CLASS] || its[EI_DATA] != mine[EI_DATA] || machine != my_machine)) {
    *why = "the build is for " + machine_text(machine) + (its[EI_CLASS] == ELFCLASS32 ? " (32-bit)" : "") +
           ", this machine runs " + machine_text(my_machine) + (mine[EI_CLASS] == ELFCLASS32 ? " (32-bit)" : "");
    return false;
  }
  struct stat sb;
  // fopen creates the download without execute permission; a mode of 0644 becomes 0744 here. An
  // owner-executable file is left as it is.
  if (stat(path.c_str(), &sb) != 0 || (!(sb.st_mode & S_IXUSR) && chmod(path.c_str(), (sb.st_mode & 0777) | 0700) != 0)) {
    *why = "cannot make the build executable: " + std::string(strerror(errno));
    return false;
  }
  std::string said, run_why;
  if (!version_of(path, &said, &run_why)) {
    *why = "the build does not run: " + run_why;
    return false;
  }
  const char *tag = "Version: ";
  size_t eol = said.find('\n');
  if (said.compare(0, strlen(tag), tag) != 0 || eol == std::string::npos || eol == strlen(tag)) {
    *why = "the build is not a velmo executable: it did not print its version for \"-v\"";
    return false;
  }
  std::string version = said.substr(strlen(tag), eol - strlen(tag));
  bool ordered = false;
  // Equal versions pass, so the same version can be installed again. Versions that cannot be
  // ordered compare as 0 and pass with the warning below.
  if (upd_version_compare(version.c_str(), pd_version(), &ordered) < 0) {
    *why = "the build is older than this one: version " + version + ", this one is " + pd_version();
    return false;
  }
  if (!ordered) ZVL_WARN(0, "Update: versions %s and %s cannot be ordered; the build is taken", version.c_str(), pd_version());
  ZVL_INFO("Update: the build runs and is version %s", version.c_str());
  return true;
}

// Works on downloading.tmp until digest, signature and the "-v" run have been accepted; only then
// is pending replaced. Failures are logged and put in the status on the way, by failed here or
// inside fetch, so the thread function adds nothing.
zvrc download_run(const std::string &url, const std::string &digest) {
  std::string dir = updates_dir();
  std::string tmp = dir + "/downloading.tmp", pending = dir + "/pending", sig_path = pending + ".sig";
  zvrc rc = zvp_mkdirs(dir.c_str());
  if (rc) return failed(rc, "cannot create " + dir);
  char sum[65];
  std::string sig;
  std::string why;
  // A pair left by an earlier run or a refused apply saves the download when it has the digest
  // asked for and its signature verifies. Otherwise the build is fetched anew.
  if (!upd_self_sum(pending.c_str(), sum) && digest == sum && !file_read_small(sig_path, &sig, k_sig_max) &&
      signature_ok(digest, sig)) {
    if (!build_check(pending, &why)) return failed(PD_ERROR_INVALID_DATA_RECEIVED, why);
    g_ready.store(true);
    status_set(UPD_VERIFIED);
    return 0;
  }
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return failed(zvrc_with_errno(PD_ERROR_CURL_API_FAIL, errno), "cannot create " + tmp);
  sink s{f, nullptr, g_st->max_size, 0};
  rc = fetch(url, &s, true);
  // Must be closed before build_check, since Linux refuses to execute a file that is open for
  // writing. A failing fclose means that buffered bytes were lost.
  if (fclose(f) != 0 && !rc) rc = failed(errno_rc(), "cannot write " + tmp);
  sig.clear();
  sink ss{nullptr, &sig, (int64_t)k_sig_max, 0};
  if (!rc) rc = fetch(url + ".sig", &ss, false);
  if (rc) {
    unlink(tmp.c_str());
    return rc;
  }
  if ((rc = upd_self_sum(tmp.c_str(), sum))) return failed(rc, "cannot read " + tmp);
  if (digest != sum)
    return failed(PD_ERROR_INVALID_DATA_RECEIVED,
                  std::string("the build's SHA-256 is ") + sum + ", not the " + digest + " given");
  if (!signature_ok(digest, sig)) {
    unlink(tmp.c_str());
    return failed(PD_ERROR_INVALID_SIGNATURE, "the signature " + url + ".sig does not verify with the update key");
  }
  if (!build_check(tmp, &why)) {
    unlink(tmp.c_str());
    return failed(PD_ERROR_INVALID_DATA_RECEIVED, why);
  }
  // The signature is stored before the build. If the process dies in between, pending is missing
  // or is an older build that the new signature does not fit, and the next start downloads again.
  if ((rc = file_write_atomic(sig_path, sig))) return failed(rc, "cannot write " + sig_path);
  if (rename(tmp.c_str(), pending.c_str()) != 0) return failed(errno_rc(), "cannot rename the build to " + pending);
  g_ready.store(true);
  return 0;
}

void *download_thread(void *) {
  zvp_set_thread_name("upd");
  ZVL_INFO("Update: downloading %s", g_st->url.c_str());
  zvrc rc = download_run(g_st->url, g_st->digest);
  if (!rc) {
    status_set(UPD_VERIFIED);
    ZVL_INFO("Update: the build is verified and replaces this executable at the next stop");
  }
  // Comes after the status is final: from here upd_download_start accepts a new download and joins
  // this thread.
  g_running.fetch_sub(1);
  return nullptr;
}

zvrc copy_fd(int in, int out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_rc();
    if (n == 0) return 0;
    // write may take fewer bytes than offered, so off advances until the block is out. A result of
    // 0 sets no errno and is reported as EIO.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, (size_t)(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return zvrc_with_errno(ZV_ERROR_ERRNO, w < 0 ? errno : EIO);
      off += w;
    }
  }
}

std::string base_name(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string dir_name(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

void remove_dir(const std::string &dir) {
  if (zvp_removedir(dir.c_str())) ZVL_WARN(0, "Could not remove %s", dir.c_str());
}

// The new build copied beside the executable (same file system, so that a rename replaces it)
// with its mode, as *tmp.
zvrc stage_exe(const std::string &pending, const std::string &exe, std::string *out_tmp) {
  struct stat sb;
  if (stat(exe.c_str(), &sb) != 0) return errno_rc();
  // /usr/bin/app is staged as /usr/bin/.app.upd.tmp. The name is fixed, so O_TRUNC overwrites what
  // an interrupted apply left behind.
  std::string tmp = dir_name(exe) + "/." + base_name(exe) + ".upd.tmp";
  *out_tmp = tmp;
  int in = open(pending.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_rc();
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) {
    zvrc rc = errno_rc();
    close(in);
    return rc;
  }
  zvrc rc = copy_fd(in, out);
  if (!rc && fchmod(out, sb.st_mode & 07777) != 0) rc = errno_rc();
  if (!rc && fsync(out) != 0) rc = errno_rc();
  close(in);
  // Closed before returning, because the caller runs the copy next and a file open for writing
  // cannot be executed.
  if (close(out) != 0 && !rc) rc = errno_rc();
  if (rc) unlink(tmp.c_str());
  return rc;
}

// Logs why the build is not applied and keeps it for the last line of the exit.
zvrc apply_refused(zvrc rc, const std::string &why) {
  ZVL_ERROR(rc, "Update: %s", why.c_str());
  g_st->refusal = "the update was not applied: " + why + "; " + g_st->exe_path + " is unchanged";
  return rc;
}

}  // namespace

// Drops a former state first, joining its download. Without a key file it returns 0 with updates
// off. An unusable key returns the error but leaves g_st in place, so upd_exe_path still answers
// and upd_enabled stays false.
zvrc upd_init(const upd_config *cfg) {
  upd_dispose();
  if (!cfg || !cfg->data_dir) return ZV_ERROR_INVALID_ARGS;
  g_st = new (std::nothrow) upd_state;
  if (!g_st) return ZV_ERROR_ALLOC;
  g_st->data_dir = cfg->data_dir;
  g_st->exe_path = cfg->exe_path ? cfg->exe_path : "";
  g_st->db_path = cfg->db_path ? cfg->db_path : "";
  g_st->ca_file = cfg->ca_file ? cfg->ca_file : "";
  if (cfg->max_size > 0) g_st->max_size = cfg->max_size;
  g_ready.store(false);
  g_stop.store(false);
  if (!cfg->public_key_file || !*cfg->public_key_file) return 0;
  zvrc rc = key_load(cfg->public_key_file, g_st->key);
  if (rc) return rc;
  g_st->key_set = true;
  return 0;
}

bool upd_enabled() { return g_st && g_st->key_set; }

std::string upd_exe_path() { return g_st ? g_st->exe_path : ""; }

// The directory must be writable because the replacement is a rename inside it; the executable
// itself is only read, for the backup.
bool upd_exe_replaceable() {
  return g_st && !g_st->exe_path.empty() && access(dir_name(g_st->exe_path).c_str(), W_OK) == 0 &&
         access(g_st->exe_path.c_str(), R_OK) == 0;
}

bool upd_ready() { return g_ready.load(); }

bool upd_download_running() { return g_running.load() > 0; }

// Returns once the thread exists; the outcome shows in upd_status_get and upd_ready. Arguments are
// checked before anything is changed, so a refused call leaves a build verified earlier ready.
zvrc upd_download_start(const char *url, const char *sha256_hex) {
  if (!upd_enabled()) {
    ZVL_WARN(ZV_ERROR_NOT_ALLOWED, "Updates are off: no [main] update_public_key");
    return ZV_ERROR_NOT_ALLOWED;
  }
  if (!url || strncmp(url, "https://", 8) != 0 || !hex_digest(sha256_hex)) return ZV_ERROR_INVALID_ARGS;
  if (g_running.load() > 0) return ZV_ERROR_NOT_ALLOWED;
  if (g_st->thread_started) {  // the previous one has ended
    pthread_join(g_st->thread, nullptr);
    g_st->thread_started = false;
  }
  g_st->url = url;
  g_st->digest = sha256_hex;
  g_ready.store(false);  // a new download replaces the one verified before
  {
    std::lock_guard<std::mutex> lk(g_status_mtx);
    g_status = upd_status{UPD_DOWNLOADING, 0, 0, url, ""};
  }
  // An earlier join leaves g_stop set, and the new transfer would abort at its first progress
  // call.
  g_stop.store(false);
  g_running.fetch_add(1);
  int err = pthread_create(&g_st->thread, nullptr, download_thread, nullptr);
  if (err) {
    g_running.fetch_sub(1);
    return failed(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err), "cannot start the download thread");
  }
  g_st->thread_started = true;
  return 0;
}

void upd_download_join() {
  if (!g_st || !g_st->thread_started) return;
  g_stop.store(true);
  pthread_join(g_st->thread, nullptr);
  g_st->thread_started = false;
}

// While a download has not verified its build, g_ready is false and this returns 0. A failure
// before the final rename leaves the executable as it was and keeps pending, which a later start
// for the same digest can reuse.
zvrc upd_apply_pending() {
  if (!g_ready.load() || !upd_enabled()) return 0;
  upd_download_join();
  std::string pending = updates_dir() + "pending";
  std::string sig;
  char sum[65];
  zvrc rc = upd_self_sum(pending.c_str(), sum);
  if (rc) return apply_refused(rc, "the pending file is unreadable");
  // g_st->digest is what the last download was started with, so another build is refused here even
  // if its own signature is valid.
  if (g_st->digest != sum)
    return apply_refused(PD_ERROR_INVALID_DATA_RECEIVED, "the pending file changed since it was verified");
  if (file_read_small(pending + ".sig", &sig, k_sig_max) || !signature_ok(sum, sig))
    return apply_refused(PD_ERROR_INVALID_SIGNATURE, "the pending file has no valid signature");
  // Checked where it is going to run from, before anything is replaced.
  std::string staged, why;
  if ((rc = stage_exe(pending, g_st->exe_path, &staged)))
    return apply_refused(rc, "the build cannot be written beside " + g_st->exe_path);
  // The copy is checked again because its place may differ from the updates directory, for
  // instance a file system mounted without execute permission.
  if (!build_check(staged, &why)) {
    unlink(staged.c_str());
    return apply_refused(PD_ERROR_INVALID_DATA_RECEIVED, why);
  }
  ZVL_INFO("Creating backup before applying update");
  char name[64];
  snprintf(name, sizeof name, "/backups/upd_%lu", (unsigned long)time(nullptr));
  // Filled under the .tmp name and renamed when complete, so a directory such as upd_1700000000 is
  // not a partial backup.
  std::string backup = g_st->data_dir + name, backup_tmp = backup + ".tmp";
  rc = zvp_mkdirs(backup_tmp.c_str());
  if (!rc) rc = upd_file_copy(g_st->exe_path.c_str(), (backup_tmp + "/" + base_name(g_st->exe_path)).c_str());
  if (!rc && !g_st->db_path.empty())
    rc = upd_file_copy(g_st->db_path.c_str(), (backup_tmp + "/" + base_name(g_st->db_path)).c_str());
  if (!rc && rename(backup_tmp.c_str(), backup.c_str()) != 0) rc = errno_rc();
  if (rc) {
    remove_dir(backup_tmp);
    unlink(staged.c_str());
    return apply_refused(rc, "the backup failed");
  }
  ZVL_INFO("Backup has been created in %s", backup.c_str());
  // The rename swaps the name in one step, so the path leads to the old program or the new one.
  // Writing into the running executable would fail on Linux.
  if (rename(staged.c_str(), g_st->exe_path.c_str()) != 0) {
    rc = errno_rc();
    unlink(staged.c_str());
    return apply_refused(rc, "replacing " + g_st->exe_path + " failed");
  }
  unlink(pending.c_str());
  unlink((pending + ".sig").c_str());
  g_ready.store(false);
  ZVL_INFO("Update has been applied: %s", backup.c_str());
  return 0;
}

std::string upd_refusal() { return g_st ? g_st->refusal : ""; }

// Compares as numbers, so 1.2.10 follows 1.2.9. v1.2.3-4-gabc1234-dirty is read as 1, 2, 3, 4 and
// follows 1.2.3, which counts 0 commits; the hash and "-dirty" do not matter.
int upd_version_compare(const char *a, const char *b, bool *ordered) {
  // [v]X.Y.Z[-N-g<hash>][-dirty]: the release, then the commits after it.
  auto parse = [](const char *s, long long out[4]) {
    if (*s == 'v') ++s;
    for (int i = 0; i < 4; ++i) out[i] = 0;
    for (int i = 0; i < 3; ++i) {
      if (*s < '0' || *s > '9') return false;
      char *end = nullptr;
      out[i] = strtoll(s, &end, 10);
      s = end;
      if (i < 2 && *s++ != '.') return false;
    }
    // A number counts as commits only with "-g" after it. For 1.2.3-4 or 1.2.3-rc1 the rest stays
    // unread, and the final test makes the version unorderable.
    if (*s == '-' && s[1] >= '0' && s[1] <= '9') {
      char *end = nullptr;
      long long n = strtoll(s + 1, &end, 10);
      if (end[0] == '-' && end[1] == 'g') {
        out[3] = n;
        s = end + 2;
        while ((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')) ++s;
      }
    }
    return *s == 0 || !strcmp(s, "-dirty");
  };
  long long x[4], y[4];
  *ordered = parse(a, x) && parse(b, y);
  if (!*ordered) return 0;
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

zvrc upd_self_sum(const char *path, char out[65]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_rc();
  br_sha256_context sc;
  br_sha256_init(&sc);
  char buf[8192];
  zvrc rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = errno_rc();
    if (n <= 0) break;
    br_sha256_update(&sc, buf, (size_t)n);
  }
  close(fd);
  if (rc) return rc;
  uint8_t h[32];
  br_sha256_out(&sc, h);
  // Two digits and a NUL per call, the NUL overwritten by the next one; the last call starts at
  // offset 62 and leaves it in out[64].
  for (int i = 0; i < 32; ++i) snprintf(out + i * 2, 3, "%02x", h[i]);
  return 0;
}

zvrc upd_file_copy(const char *src, const char *dst) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_rc();
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) {
    zvrc rc = errno_rc();
    close(in);
    return rc;
  }
  zvrc rc = copy_fd(in, out);
  if (!rc && fsync(out) != 0) rc = errno_rc();
  close(in);
  if (close(out) != 0 && !rc) rc = errno_rc();
  return rc;
}

void upd_status_get(upd_status *out) {
  std::lock_guard<std::mutex> lk(g_status_mtx);
  *out = g_status;
}

// The join comes before the delete, because the download thread reads g_st until it ends.
void upd_dispose() {
  upd_download_join();
  delete g_st;
  g_st = nullptr;
  g_ready.store(false);
  std::lock_guard<std::mutex> lk(g_status_mtx);
  g_status = upd_status{UPD_IDLE, 0, 0, "", ""};
}
