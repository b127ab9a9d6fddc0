// Static files: entity tags with conditional answers (If-None-Match: 304; If-Range), byte ranges
// (one as 206 with content-range, several as multipart/byteranges), bodies streamed from the
// open file in pieces of 4096 bytes; HEAD gets the same head without the body. Only regular
// files are opened, and without blocking (a FIFO would wait for a writer forever). The file is
// opened and checked before any header is set, and never more or fewer bytes than declared are
// sent: a file that shrinks meanwhile ends the connection. Directory routes map the rest of the
// path onto a directory, refusing "..".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "rv_mimetypes.h"
#include "rv_wf_int.h"

namespace {

constexpr size_t k_piece = 4096;
constexpr size_t k_max_ranges = 16;
constexpr int64_t k_unset = INT64_MAX;

struct byte_range {
  int64_t first;
  int64_t last;
};

struct file_state {
  rv_wf_req *req;
  int fd;
  struct stat st;
  std::vector<byte_range> ranges;  // resolved, sorted, merged
  size_t cur;                      // the range being sent
  int64_t pos;                     // next offset to read
  int64_t left;                    // bytes still to send of the current range (or file)
  bool part_written;
  char boundary[33];
  char ctype[128];
  char buf[k_piece];
  void *prev_user_data;
  void (*prev_dispose)(rv_http_request *);
};

void state_free(file_state *s) {
  if (s->fd >= 0) close(s->fd);
  delete s;
}

void on_file_dispose(rv_http_request *http) {
  auto *s = (file_state *)http->user_data;
  http->user_data = s->prev_user_data;
  http->on_request_dispose = nullptr;
  auto prev = s->prev_dispose;
  state_free(s);
  if (prev) prev(http);
}

// Reads the next piece of the current span; false when the file ended early.
bool read_piece(file_state *s, size_t *out_n) {
  size_t want = (size_t)std::min<int64_t>((int64_t)k_piece, s->left);
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(s->fd, s->buf + got, want - got, s->pos + (off_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += (size_t)n;
  }
  s->pos += (int64_t)got;
  s->left -= (int64_t)got;
  *out_n = got;
  return true;
}

bool on_data(rv_http_request *http, bool *again) {
  auto *s = (file_state *)http->user_data;
  size_t n = 0;
  if (!read_piece(s, &n)) return false;  // the file shrank: the declared length cannot be kept
  rv_http_response_stream_write(http, s->buf, (int64_t)n, nullptr, s->left > 0 ? on_data : nullptr, again);
  return true;
}

bool on_part_head(rv_http_request *http, bool *again);

bool on_part_data(rv_http_request *http, bool *again) {
  auto *s = (file_state *)http->user_data;
  s->part_written = true;
  size_t n = 0;
  if (!read_piece(s, &n)) return false;
  if (s->left == 0) s->cur++;
  rv_http_response_stream_write(http, s->buf, (int64_t)n, nullptr, s->left > 0 ? on_part_data : on_part_head, again);
  return true;
}

bool on_part_head(rv_http_request *http, bool *again) {
  auto *s = (file_state *)http->user_data;
  char *text = nullptr;
  int len;
  const char *sep = s->part_written ? "\r\n" : "";
  if (s->cur < s->ranges.size()) {
    const byte_range &r = s->ranges[s->cur];
    s->pos = r.first;
    s->left = r.last - r.first + 1;
    len = asprintf(&text, "%s--%s\r\ncontent-type: %s\r\ncontent-range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n\r\n",
                   sep, s->boundary, s->ctype, r.first, r.last, (int64_t)s->st.st_size);
    if (len < 0) return false;
    rv_http_response_stream_write(http, text, len, free, on_part_data, again);
  } else {
    len = asprintf(&text, "%s--%s--\r\n", sep, s->boundary);
    if (len < 0) return false;
    rv_http_response_stream_write(http, text, len, free, nullptr, again);
  }
  return true;
}

bool add_digit(int64_t *v, char c) {
  if (*v == k_unset) *v = 0;
  int d = c - '0';
  if (*v > (INT64_MAX - 1 - d) / 10) return false;  // INT64_MAX itself marks "unset"
  *v = *v * 10 + d;
  return true;
}

enum ranges_result { RANGES_OK, RANGES_BAD, RANGES_TOO_MANY };

// Parses "a-b,c-,-d" (blanks allowed before a number).
ranges_result ranges_parse(const char *p, const char *end, std::vector<byte_range> *out) {
  int64_t start = k_unset, stop = k_unset;
  bool dash = false;
  auto finish = [&]() -> ranges_result {
    if (!dash) return RANGES_BAD;
    if (start == k_unset && stop == k_unset) return RANGES_BAD;
    if (start != k_unset && stop != k_unset && start > stop) return RANGES_BAD;
    if (start == k_unset && stop <= 0) return RANGES_BAD;
    if (out->size() >= k_max_ranges) return RANGES_TOO_MANY;
    out->push_back({start, stop});
    start = stop = k_unset;
    dash = false;
    return RANGES_OK;
  };
  for (; p < end; ++p) {
    char c = *p;
    int64_t *cur = dash ? &stop : &start;
    if (c >= '0' && c <= '9') {
      if (!add_digit(cur, c)) return RANGES_BAD;
    } else if (c == ' ' || c == '\t') {
      if (*cur != k_unset) return RANGES_BAD;
    } else if (c == '-') {
      if (dash) return RANGES_BAD;
      dash = true;
    } else if (c == ',') {
      ranges_result r = finish();
      if (r != RANGES_OK) return r;
    } else {
      return RANGES_BAD;
    }
  }
  return finish();
}

// Compares a list of entity tags ("*", "x", W/"x", comma-separated) with the file's quoted tag:
// weakly (W/ ignored) for If-None-Match, strongly (a weak tag never matches) for If-Range. A bare
// tag as handed out before tags were quoted still matches.
bool etag_matches(rv_val v, const char *tag, bool weak) {
  const size_t tlen = strlen(tag);
  const char *p = v.buf, *end = v.buf + v.len;
  while (p < end) {
    if (*p == ' ' || *p == '\t' || *p == ',') {
      ++p;
      continue;
    }
    if (*p == '*') return true;
    bool is_weak = false;
    if (end - p >= 2 && p[0] == 'W' && p[1] == '/') {
      is_weak = true;
      p += 2;
    }
    const char *b = p, *e;
    if (p < end && *p == '"') {
      e = (const char *)memchr(p + 1, '"', (size_t)(end - p - 1));
      if (!e) return false;
      p = ++e;
    } else {
      while (p < end && *p != ',' && *p != ' ' && *p != '\t') ++p;
      e = p;
      if (e - b == (ptrdiff_t)tlen - 2 && memcmp(b, tag + 1, tlen - 2) == 0 && (weak || !is_weak)) return true;
      continue;
    }
    if ((size_t)(e - b) == tlen && memcmp(b, tag, tlen) == 0 && (weak || !is_weak)) return true;
  }
  return false;
}

// Resolves the ranges against the size, drops unsatisfiable ones, sorts and merges overlaps.
void ranges_resolve(std::vector<byte_range> *rs, int64_t size) {
  std::vector<byte_range> out;
  for (auto r : *rs) {
    byte_range x;
    if (r.first == k_unset) {
      x.first = r.last >= size ? 0 : size - r.last;  // a suffix longer than the file: all of it
      x.last = size - 1;
    } else {
      if (r.first >= size) continue;
      x.first = r.first;
      x.last = r.last == k_unset || r.last > size - 1 ? size - 1 : r.last;
    }
    out.push_back(x);
  }
  std::sort(out.begin(), out.end(), [](const byte_range &a, const byte_range &b) { return a.first < b.first; });
  rs->clear();
  for (auto &r : out) {
    if (!rs->empty() && r.first <= rs->back().last + 1) {
      rs->back().last = std::max(rs->back().last, r.last);
    } else {
      rs->push_back(r);
    }
  }
}

int answer_416(rv_wf_req *req, int64_t size) {
  if (rv_http_response_header_printf(req->http, "content-range", "bytes */%" PRId64, size)) return -1;
  return 416;
}

}  // namespace

int rv_wf_file_serve(rv_wf_req *req, const char *content_type, const char *path) {
  if (!req || !path) return -1;
  // Regular files only, and no open that can wait: a FIFO's open blocks until a writer comes,
  // and opening a device may act on it. The check after the open covers a swap in between.
  struct stat pre;
  if (stat(path, &pre) != 0 || !S_ISREG(pre.st_mode)) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  return rv_wf_file_serve_fd(req, content_type, fd);
}

int rv_wf_file_serve_fd(rv_wf_req *req, const char *content_type, int fd) {
  if (!req || fd < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  rv_http_request *http = req->http;
  auto *s = new (std::nothrow) file_state();
  if (!s) {
    close(fd);
    return -1;
  }
  s->req = req;
  s->fd = fd;
  if (fstat(fd, &s->st) != 0 || !S_ISREG(s->st.st_mode)) {
    state_free(s);
    return 0;  // nothing set yet: the next route answers cleanly
  }
  const char *ct = content_type && *content_type ? content_type : "application/octet-stream";
  snprintf(s->ctype, sizeof(s->ctype), "%s", ct);
  int64_t size = (int64_t)s->st.st_size;
  uint64_t mtime_ms = (uint64_t)s->st.st_mtim.tv_sec * 1000 + (uint64_t)s->st.st_mtim.tv_nsec / 1000000;
  char etag[32];
  snprintf(etag, sizeof(etag), "\"%04X-%04X\"", (uint32_t)size, (uint32_t)mtime_ms);
  if (rv_http_response_header_set(http, "etag", etag, -1)) {
    state_free(s);
    return -1;
  }
  // If-None-Match comes before Range: a cached copy that is still current wins over a part.
  rv_val inm = rv_http_request_header_get(http, "if-none-match", 13);
  if (inm.len && etag_matches(inm, etag, true)) {
    state_free(s);
    return (req->flags & (RV_WF_GET | RV_WF_HEAD)) ? 304 : 412;
  }
  rv_val range = rv_http_request_header_get(http, "range", 5);
  rv_val if_range = rv_http_request_header_get(http, "if-range", 8);
  bool ranged = false;
  if (size > 0 && range.len && (!if_range.buf || etag_matches(if_range, etag, false))) {
    const char *p = range.buf, *end = range.buf + range.len;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // Another unit is not understood (ignored); more ranges than the limit get the whole file.
    if (end - p >= 6 && strncasecmp(p, "bytes=", 6) == 0) {
      ranges_result pr = ranges_parse(p + 6, end, &s->ranges);
      if (pr == RANGES_BAD) {
        state_free(s);
        return answer_416(req, size);
      }
      if (pr == RANGES_OK) {
        ranges_resolve(&s->ranges, size);
        if (s->ranges.empty()) {
          state_free(s);
          return answer_416(req, size);
        }
        ranged = true;
      } else {
        s->ranges.clear();
      }
    }
  }
  if (rv_http_response_header_set(http, "accept-ranges", "bytes", 5)) {
    state_free(s);
    return -1;
  }
  bool head = (req->flags & RV_WF_HEAD) != 0;
  auto attach = [&] {
    s->prev_user_data = http->user_data;
    s->prev_dispose = http->on_request_dispose;
    http->user_data = s;
    http->on_request_dispose = on_file_dispose;
  };
  zvrc rc = 0;
  if (!ranged || s->ranges.size() == 1) {
    int status = 200;
    int64_t first = 0, last = size - 1;
    if (ranged) {
      status = 206;
      first = s->ranges[0].first;
      last = s->ranges[0].last;
      rc = rv_http_response_header_printf(http, "content-range", "bytes %" PRId64 "-%" PRId64 "/%" PRId64, first, last,
                                          size);
    }
    if (!rc) rc = rv_http_response_header_set(http, "content-type", s->ctype, -1);
    if (!rc) rc = rv_http_response_header_i64_set(http, "content-length", last - first + 1);
    if (rc) {
      state_free(s);
      return -1;
    }
    if (head || size == 0) {
      state_free(s);
      return rv_http_response_write(http, status, "", nullptr, 0) ? 1 : -1;
    }
    attach();
    s->pos = first;
    s->left = last - first + 1;
    if (rv_http_response_code_set(http, status) || rv_http_response_stream_start(http, on_data)) return -1;
    return 1;
  }
  if (rv_wf_random_id(s->boundary)) {
    state_free(s);
    return -1;
  }
  s->boundary[32] = 0;
  rv_http_connection_set(http, 0);
  rc = rv_http_response_header_printf(http, "content-type", "multipart/byteranges; boundary=\"%s\"", s->boundary);
  if (rc) {
    state_free(s);
    return -1;
  }
  if (head) {
    state_free(s);
    return rv_http_response_write(http, 206, "", nullptr, 0) ? 1 : -1;
  }
  attach();
  if (rv_http_response_code_set(http, 206) || rv_http_response_stream_start(http, on_part_head)) return -1;
  return 1;
}

namespace {

struct dir_rec {
  char *dir;
  size_t len;
};

bool has_dot_dot(const char *s) { return strstr(s, "..") != nullptr; }

int dir_handler(rv_wf_req *req, void *user_data) {
  auto *d = (dir_rec *)user_data;
  const char *rest = req->path_unmatched;
  const uint32_t method = req->flags & RV_WF_METHODS_ALL;
  if (!rest || !*rest || (method != RV_WF_GET && method != RV_WF_HEAD) || has_dot_dot(rest)) return 0;
  while (*rest == '/') ++rest;  // joined with exactly one '/'
  size_t rlen = strlen(rest);
  if (!rlen || d->len + 1 + rlen > 4096) return 0;
  std::string path;
  path.reserve(d->len + 1 + rlen);
  path.append(d->dir, d->len);
  if (path.back() != '/') path.push_back('/');
  path.append(rest, rlen);
  return rv_wf_file_serve(req, rv_mimetype_by_path(path.c_str()), path.c_str());
}

void dir_dispose(rv_wf_ctx *, void *user_data) {
  auto *d = (dir_rec *)user_data;
  free(d->dir);
  free(d);
}

}  // namespace

rv_wf_route *rv_wf_route_dir_attach(rv_wf_route *spec, const char *dir) {
  if (!spec || !dir || !*dir) return nullptr;
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') --len;
  auto *d = (dir_rec *)malloc(sizeof(dir_rec));
  char *copy = d ? strndup(dir, len) : nullptr;
  if (!copy) {
    free(d);
    return nullptr;
  }
  d->dir = copy;
  d->len = len;
  // A directory serves HEAD wherever it serves GET.
  if (!(spec->flags & RV_WF_METHODS_ALL)) spec->flags |= RV_WF_GET;
  if (spec->flags & RV_WF_GET) spec->flags |= RV_WF_HEAD;
  spec->handler = dir_handler;
  spec->handler_dispose = dir_dispose;
  spec->user_data = d;
  return spec;
}
