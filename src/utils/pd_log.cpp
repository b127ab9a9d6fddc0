// Escaping of client text for log lines: one pass, never cutting inside an escape or a UTF-8
// sequence, so the line stays one valid UTF-8 line whatever the client sent. And the line that
// names a child process before it starts.
#include "utils/pd_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rv_proc.h"
#include "zvlog.h"
#include "zvutf8.h"

char *pd_log_text(char *buf, size_t size, const char *text, size_t len) {
  if (!buf || size == 0) return buf;
  size_t limit = size - 1 < PD_LOG_TEXT_MAX ? size - 1 : PD_LOG_TEXT_MAX;
  const size_t ellipsis = 3;
  if (limit > size - 1 - ellipsis && size > ellipsis + 1) limit = size - 1 - ellipsis;
  size_t o = 0;
  const unsigned char *p = (const unsigned char *)text;
  size_t i = 0;
  bool cut = false;
  while (text && i < len) {
    char piece[8];
    size_t plen;
    size_t step = 1;
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = (char)c;
      plen = 2;
    } else if (c < 0x20 || c == 0x7f) {
      plen = (size_t)snprintf(piece, sizeof piece, "\\x%02x", c);
    } else if (c < 0x80) {
      piece[0] = (char)c;
      plen = 1;
    } else if ((step = zvutf8_seq_len(text + i, len - i)) != 0) {
      memcpy(piece, p + i, step);
      plen = step;
    } else {
      step = 1;
      plen = (size_t)snprintf(piece, sizeof piece, "\\x%02x", c);
    }
    if (o + plen > limit) {
      cut = true;
      break;
    }
    memcpy(buf + o, piece, plen);
    o += plen;
    i += step;
  }
  if (cut && o + ellipsis <= size - 1) {
    memcpy(buf + o, "...", ellipsis);
    o += ellipsis;
  }
  buf[o] = '\0';
  return buf;
}

void pd_log_spawn(const char *what, const rv_proc_spec *spec) {
  char *line = rv_proc_command_line(spec);
  ZVL_INFO("%s: %s", what, line ? line : spec->path);
  free(line);
}
