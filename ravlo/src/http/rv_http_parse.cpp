// HTTP/1.1 request tokenizer: 28 byte states over 13 character classes, plus the body framing
// (in memory, streamed by length, chunked; trailer fields after the last chunk are skipped). Tokens are offsets into the read buffer, never copies.
// Framing headers are matched while their name is scanned. Anything that could let two parsers
// disagree on where a request ends (both framing headers, differing lengths, unknown codings,
// overflowing sizes) is malformed.
#include "rv_http_parse.h"

#include <cstring>

namespace {

// Short name for ST_ERROR in the table below; the two values must stay equal.
constexpr uint8_t E = 24;

// The numbers index the rows of T and the entries of KIND, and their order matters: states below
// ST_FINAL_LF belong to the head. A new state needs a row, a kind and a look at those comparisons.
enum : uint8_t {
  ST_START = 0, ST_METHOD = 1, ST_AFTER_METHOD = 2, ST_TARGET = 3, ST_AFTER_TARGET = 4, ST_VERSION = 5,
  ST_RL_CR = 6, ST_RL_LF = 7, ST_HNAME = 8, ST_BEFORE_VALUE = 9, ST_HVALUE = 10, ST_H_CR = 11,
  ST_H_LF = 12, ST_FINAL_CR = 13, ST_FINAL_LF = 14, ST_BODY = 15, ST_CHUNK_SIZE = 16, ST_CHUNK_DATA = 17,
  ST_CHUNK_EXT = 18, ST_CS_CR = 19, ST_CS_LF = 20, ST_CD_CR = 21, ST_CD_LF = 22, ST_NEXT_CHUNK = 23,
  ST_ERROR = 24, ST_TRAILER = 25, ST_TRAILER_CR = 26, ST_TRAILER_LF = 27,
};

// The SAW bits last for the whole request. The M bits say that the name read so far still matches,
// and CL_BLANK and TE_BAD describe the current value only.
enum : uint8_t { PF_SAW_CL = 1, PF_SAW_TE = 2, PF_CL_BLANK = 4, PF_M_CL = 8, PF_M_TE = 16, PF_TE_BAD = 32 };

// The loop stops at the terminator, so a zero byte is in no set and ends up as a control
// character.
constexpr bool in_set(const char *set, int c) {
  for (; *set; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// The first match wins, so the hex letters must be tested before the other letters. Classes 6 to 9
// together are the characters allowed in methods and field names.
constexpr uint8_t classes_make(int c) {
  if (c == ' ') return 0;
  if (c == '\n') return 1;
  if (c == '\r') return 2;
  if (c == ':') return 3;
  if (c == '\t') return 4;
  if (c == ';') return 5;
  if (c >= '0' && c <= '9') return 6;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) return 7;
  if ((c >= 'G' && c <= 'Z') || (c >= 'g' && c <= 'z')) return 8;
  if (in_set("!#$%&'*+,-.^_~|`", c)) return 9;
  if (in_set("()/<=>?@[\\]{}\"", c)) return 10;
  if (c >= 0x80) return 12;  // obs-text: allowed in header values and chunk extensions only
  return 11;
}

struct class_table {
  uint8_t v[256];
  constexpr class_table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = classes_make(i);
  }
};
constexpr class_table CLS;

// Columns: space LF CR colon tab semicolon digit hex-letter other-letter token-symbol
// other-visible control obs-text.
constexpr uint8_t T[28][13] = {
    /* 0 */ {E, E, E, E, E, E, E, 1, 1, 1, E, E, E},
    /* 1 */ {2, E, E, E, E, E, 1, 1, 1, 1, E, E, E},
    /* 2 */ {E, E, E, E, E, E, 3, 3, 3, 3, 3, E, E},
    /* 3 */ {4, E, E, 3, E, 3, 3, 3, 3, 3, 3, E, E},
    /* 4 */ {E, E, E, E, E, E, 5, 5, 5, 5, 5, E, E},
    /* 5 */ {E, E, 6, E, E, E, 5, 5, 5, 5, 5, E, E},
    /* 6 */ {E, 7, E, E, E, E, E, E, E, E, E, E, E},
    /* 7 */ {E, E, 13, E, E, E, 8, 8, 8, 8, E, E, E},  // CR: no header line at all
    /* 8 */ {E, E, E, 9, E, E, 8, 8, 8, 8, E, E, E},
    /* 9 */ {9, E, 11, 10, 9, 10, 10, 10, 10, 10, 10, E, 10},
    /* 10 */ {10, E, 11, 10, 10, 10, 10, 10, 10, 10, 10, E, 10},
    /* 11 */ {E, 12, E, E, E, E, E, E, E, E, E, E, E},
    /* 12 */ {E, E, 13, E, E, E, 8, 8, 8, 8, E, E, E},
    /* 13 */ {E, 14, E, E, E, E, E, E, E, E, E, E, E},
    /* 14 */ {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15},
    /* 15 */ {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15},
    /* 16 */ {E, E, 19, E, E, 18, 16, 16, E, E, E, E, E},
    /* 17 */ {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17},
    /* 18 */ {E, E, 19, 18, 18, 18, 18, 18, 18, 18, 18, E, 18},
    /* 19 */ {E, 20, E, E, E, E, E, E, E, E, E, E, E},
    /* 20 */ {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17},
    /* 21 */ {E, E, 22, E, E, E, E, E, E, E, E, E, E},
    /* 22 */ {E, 23, E, E, E, E, E, E, E, E, E, E, E},
    /* 23 */ {E, E, E, E, E, E, 16, 16, E, E, E, E, E},
    /* 24 */ {E, E, E, E, E, E, E, E, E, E, E, E, E},
    /* 25 */ {25, E, 26, 25, 25, 25, 25, 25, 25, 25, 25, E, 25},  // a trailer field line, skipped
    /* 26 */ {E, 27, E, E, E, E, E, E, E, E, E, E, E},
    /* 27 */ {E, E, 22, E, E, E, 25, 25, 25, 25, E, E, E},  // CR: the final empty line
};

// Token kind built by a state, 0 for delimiter states.
constexpr uint8_t KIND[28] = {0, 1, 0, 2, 0, 3, 0, 0, 4, 0, 5, 0, 0, 0, 0, 7, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const char NAME_CL[] = "content-length";
const char NAME_TE[] = "transfer-encoding";
const char VALUE_CHUNKED[] = "chunked";

inline uint8_t lower(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? (uint8_t)(c | 0x20) : c;
}

// Only for bytes of class 6 or 7, which the state table ensures: '7' gives 7, 'B' and 'b' give 11.
inline int hexval(uint8_t c) {
  if (c <= '9') return c - '0';
  return (lower(c) - 'a') + 10;
}

inline rv_http_token tok_make(uint32_t off, uint32_t len, uint32_t kind) {
  return rv_http_token{off, len, kind};
}

// The error state is sticky: each later call returns the same token until the parser is reset. The
// status is the answer the caller should send.
rv_http_token malformed(rv_http_parser *p, uint16_t status = 400) {
  p->state = ST_ERROR;
  p->tok_on = false;
  p->status = status;
  return tok_make(0, 0, RV_HTTP_TOK_MALFORMED);
}

// The answer to a token over the length limit: 414 for the target, 431 for a header line.
uint16_t too_long_status(uint32_t kind) {
  if (kind == RV_HTTP_TOK_TARGET) return 414;
  if (kind == RV_HTTP_TOK_HEADER_NAME || kind == RV_HTTP_TOK_HEADER_VALUE) return 431;
  return 400;
}

// Leaves pos, len, mark and the limits alone, so bytes of a pipelined request already in the
// buffer are parsed next.
void clear_request(rv_http_parser *p) {
  p->state = ST_START;
  p->framing = RV_HTTP_FR_OPEN;
  p->hdr = 0;
  p->flags = 0;
  p->match = 0;
  p->headers = 0;
  p->vmatch = 0;
  p->vdigits = 0;
  p->tok = tok_make(0, 0, 0);
  p->tok_on = false;
  p->clen = 0;
  p->taken = 0;
  p->hval = 0;
  p->status = 0;
}

// A framing header value ends (entering the header CR); false: malformed.
bool framing_value_end(rv_http_parser *p) {
  // hdr is 1 for Content-Length and 2 for Transfer-Encoding. Either one after the other is
  // refused. A repeated length passes only when equal: 5 and 5 is accepted, 5 and 6 is not.
  if (p->hdr == 1) {
    if (p->vdigits == 0 || (p->flags & PF_SAW_TE)) return false;
    if (p->flags & PF_SAW_CL) {
      if (p->hval != p->clen) return false;
    } else {
      p->clen = p->hval;
      p->framing = RV_HTTP_FR_LENGTH;
      p->flags |= PF_SAW_CL;
    }
  } else if (p->hdr == 2) {
    if (p->flags & (PF_SAW_CL | PF_SAW_TE)) return false;
    // The coding must be exactly "chunked" in any letter case; a shorter prefix such as "chunk"
    // fails on the count.
    if ((p->flags & PF_TE_BAD) || p->vmatch != sizeof(VALUE_CHUNKED) - 1) return false;
    p->framing = RV_HTTP_FR_CHUNKED;
    p->flags |= PF_SAW_TE;
  }
  p->hdr = 0;
  return true;
}

// One byte of a framing header value; false: malformed.
bool framing_value_byte(rv_http_parser *p, uint8_t c) {
  if (p->hdr == 1) {
    if (c >= '0' && c <= '9') {
      // Blanks may only trail the number, so "1 2" is refused. Leading blanks were consumed by
      // ST_BEFORE_VALUE and do not get here.
      if (p->flags & PF_CL_BLANK) return false;
      uint64_t d = (uint64_t)(c - '0');
      // Tests before multiplying, so nothing wraps. With hval 1844674407370955161 a final 5 gives
      // exactly UINT64_MAX and passes, while a 6 is refused.
      if (p->hval > (UINT64_MAX - d) / 10) return false;
      p->hval = p->hval * 10 + d;
      p->vdigits++;
      return true;
    }
    if (c == ' ' || c == '\t') {
      p->flags |= PF_CL_BLANK;
      return true;
    }
    return false;
  }
  if (p->hdr == 2) {
    // A wrong coding is only noted here and refused when the value ends. "gzip, chunked" is marked
    // at its first byte.
    if (p->flags & PF_TE_BAD) return true;
    if (p->vmatch < sizeof(VALUE_CHUNKED) - 1 && !(p->flags & PF_CL_BLANK) &&
        lower(c) == (uint8_t)VALUE_CHUNKED[p->vmatch]) {
      p->vmatch++;
    } else if ((c == ' ' || c == '\t') && p->vmatch == sizeof(VALUE_CHUNKED) - 1) {
      p->flags |= PF_CL_BLANK;  // trailing blanks after "chunked"
    } else {
      p->flags |= PF_TE_BAD;
    }
  }
  return true;
}

}  // namespace

void rv_http_parser_reset(rv_http_parser *p) {
  clear_request(p);
  p->mark = 0;
}

bool rv_http_parser_body_done(const rv_http_parser *p) {
  return p->framing == RV_HTTP_FR_END || p->framing == RV_HTTP_FR_STREAM_END;
}

bool rv_http_parser_in_head(const rv_http_parser *p) {
  return p->state < ST_FINAL_LF;
}

// ST_ERROR is numbered above ST_FINAL_LF and has to be excluded by name.
bool rv_http_parser_head_done(const rv_http_parser *p) {
  return p->state >= ST_FINAL_LF && p->state != ST_ERROR;
}

// False means the total is unknown, as chunks announce their sizes one at a time. The figure means
// something only once the head is done: before that the default case reports 0 even if a length
// was read.
bool rv_http_parser_body_left(const rv_http_parser *p, uint64_t *out_left) {
  switch (p->framing) {
    case RV_HTTP_FR_BODY:
    case RV_HTTP_FR_STREAMING:
      *out_left = p->clen - p->taken;
      return true;
    case RV_HTTP_FR_CHUNK_START:
    case RV_HTTP_FR_CHUNK_SIZE:
    case RV_HTTP_FR_CHUNK_DATA:
    case RV_HTTP_FR_LAST_CHUNK:
      return false;
    default:
      *out_left = 0;
      return true;
  }
}

// Returns one token per call and keeps its place in p, so a request may arrive in pieces of any
// size. NONE asks for more bytes after len. Offsets refer to the current buffer, and body pieces
// must be used before more is read, since their space is reused.
rv_http_token rv_http_parse_next(rv_http_parser *p) {
  if (p->state == ST_ERROR) return tok_make(0, 0, RV_HTTP_TOK_MALFORMED);
  // A streamed body ends in three calls: the last data, this empty piece, then the request end.
  if (p->framing == RV_HTTP_FR_STREAM_END) {
    p->framing = RV_HTTP_FR_END;
    return tok_make(p->mark, 0, RV_HTTP_TOK_BODY_PIECE);
  }
  if (p->framing == RV_HTTP_FR_END) {
    clear_request(p);
    return tok_make(0, 0, RV_HTTP_TOK_REQUEST_END);
  }
  while (p->pos < p->len) {
    const uint8_t c = (uint8_t)p->buf[p->pos];
    const uint8_t cls = CLS.v[c];
    const uint8_t old = p->state;
    uint8_t nst;
    // The table sends every byte after the head to the body, so a chunked request needs its own
    // way into the size state.
    if (old == ST_FINAL_LF && p->framing == RV_HTTP_FR_CHUNK_START) {
      nst = (cls == 6 || cls == 7) ? ST_CHUNK_SIZE : ST_ERROR;  // the first size byte is checked too
    } else {
      nst = T[old][cls];
    }
    // The first byte after the head. Streamed data is gathered here again and again, which leaves
    // the head's tokens intact below it.
    if (old == ST_FINAL_LF) p->mark = p->pos;

    bool ready = false;
    rv_http_token out{};
    bool moved = false;

    if (nst != old) {
      // Entering a state with a kind opens a token at this byte. Body and chunk data are left out
      // because they take whole runs and open their token further down.
      if (KIND[nst] && nst != ST_BODY && nst != ST_CHUNK_DATA) {
        p->tok = tok_make(p->pos, 0, KIND[nst]);
        p->tok_on = true;
      }
      if (old == ST_CHUNK_SIZE) {
        // Refused as soon as the size is read: the client would otherwise be waited for.
        if (p->chunk_max && p->clen > p->chunk_max) return malformed(p, 413);
        // The size is complete once a semicolon or CR follows it; zero marks the last chunk.
        p->framing = p->clen ? RV_HTTP_FR_CHUNK_DATA : RV_HTTP_FR_LAST_CHUNK;
      }
      if (nst == ST_BEFORE_VALUE) {
        out = p->tok;
        p->tok_on = false;
        ready = true;
        p->hdr = 0;
        // Both tests are needed: "content-len" still matches as a prefix but counts 11 of 14, and
        // a longer name has already lost its flag.
        if ((p->flags & PF_M_CL) && p->match == sizeof(NAME_CL) - 1) p->hdr = 1;
        else if ((p->flags & PF_M_TE) && p->match == sizeof(NAME_TE) - 1) p->hdr = 2;
        p->hval = 0;
        p->vmatch = 0;
        p->vdigits = 0;
        p->flags &= (uint8_t)~(PF_CL_BLANK | PF_TE_BAD);
      }
      if (nst == ST_HNAME || nst == ST_TRAILER) {
        // Trailer lines count towards the same limit as the header lines before them.
        if (++p->headers > p->max_headers) return malformed(p, 431);
        p->taken = 0;  // a trailer line's length
        p->flags |= PF_M_CL | PF_M_TE;
      }
      p->match = 0;
    }

    switch (nst) {
      case ST_AFTER_METHOD:
      case ST_AFTER_TARGET:
      case ST_RL_CR:
        // The delimiter is not part of the token: with tok_on off, the length is not raised for
        // this byte.
        out = p->tok;
        p->tok_on = false;
        ready = true;
        break;
      case ST_H_CR:
        // The line ended without a value, so no token was opened and an empty one is made here.
        // Otherwise the token includes any blanks before the CR, as only leading ones are skipped.
        if (old == ST_BEFORE_VALUE) {
          out = tok_make(p->pos, 0, RV_HTTP_TOK_HEADER_VALUE);
        } else {
          out = p->tok;
          p->tok_on = false;
        }
        ready = true;
        if (!framing_value_end(p)) return malformed(p);
        break;
      case ST_HNAME: {
        const uint8_t lc = lower(c);
        // Both names are compared in parallel, one byte at a time, and a flag once dropped returns
        // only with the next line.
        if (p->match >= sizeof(NAME_CL) - 1 || lc != (uint8_t)NAME_CL[p->match]) p->flags &= (uint8_t)~PF_M_CL;
        if (p->match >= sizeof(NAME_TE) - 1 || lc != (uint8_t)NAME_TE[p->match]) p->flags &= (uint8_t)~PF_M_TE;
        if (p->match < UINT16_MAX) p->match++;
        break;
      }
      case ST_HVALUE:
        if (!framing_value_byte(p, c)) return malformed(p);
        break;
      case ST_FINAL_LF:
        // No framing header, or a length of 0, means no body: an empty body token goes out and the
        // next call reports the request end.
        if (p->framing == RV_HTTP_FR_OPEN || (p->framing == RV_HTTP_FR_LENGTH && p->clen == 0)) {
          p->framing = RV_HTTP_FR_END;
          out = tok_make(0, 0, RV_HTTP_TOK_BODY);
          ready = true;
        } else if (p->framing == RV_HTTP_FR_LENGTH) {
          // pos still stands on the LF, hence the 1. The body stays in memory if head and body fit
          // the largest buffer: with 8192 and a head of 200, 7992 bytes fit and 7993 are streamed.
          // Subtracting avoids an overflow with a huge length.
          const uint64_t head = (uint64_t)p->pos + 1;
          if (head <= p->buf_max_size && p->clen <= p->buf_max_size - head) {
            p->framing = RV_HTTP_FR_BODY;
          } else {
            p->framing = RV_HTTP_FR_STREAMING;
            out = tok_make(0, 0, RV_HTTP_TOK_BODY_STREAM);
            ready = true;
          }
        } else {
          p->framing = RV_HTTP_FR_CHUNK_START;
          p->clen = 0;
          out = tok_make(0, 0, RV_HTTP_TOK_BODY_STREAM);
          ready = true;
        }
        break;
      case ST_BODY:
      case ST_CHUNK_DATA: {
        if (p->framing == RV_HTTP_FR_END) {  // bytes after an in-memory body wait for the next request
          return tok_make(0, 0, RV_HTTP_TOK_NONE);
        }
        if (p->framing == RV_HTTP_FR_LAST_CHUNK) {  // no data; the byte is read again: trailers or the end
          // For "0 CR LF CR LF" the second CR arrives here. pos is not advanced, so the trailer
          // row sees it and takes it as the final empty line.
          p->state = ST_TRAILER_LF;
          continue;
        }
        if (!p->tok_on) {
          p->tok = tok_make(p->pos, 0, p->framing == RV_HTTP_FR_BODY ? RV_HTTP_TOK_BODY : RV_HTTP_TOK_BODY_PIECE);
          p->tok_on = true;
        }
        const uint64_t remaining = p->clen - p->taken;
        const uint32_t avail = p->len - p->pos;
        moved = true;
        // Takes only what belongs to the body or chunk. With 5 bytes missing and 8 present, 3 stay
        // for the chunk's line end or the next request.
        if ((uint64_t)avail >= remaining) {
          p->pos += (uint32_t)remaining;
          p->tok.len += (uint32_t)remaining;
          out = p->tok;
          p->tok_on = false;
          ready = true;
          p->clen = 0;
          p->taken = 0;
          if (nst == ST_CHUNK_DATA) {
            // The state now waits for the CR that must follow the data; any other byte is
            // malformed.
            nst = ST_CD_CR;
          } else if (p->framing == RV_HTTP_FR_BODY) {
            p->framing = RV_HTTP_FR_END;
          } else {
            p->framing = RV_HTTP_FR_STREAM_END;
          }
        } else {
          // All bytes are used up. An in-memory body or a chunk keeps its token open and grows it
          // on the next call; a streamed body hands out what it has.
          p->pos = p->len;
          p->tok.len += avail;
          p->taken += avail;
          if (p->framing == RV_HTTP_FR_STREAMING) {
            out = p->tok;
            p->tok_on = false;
            ready = true;
            p->pos = p->len = p->mark;  // the next read overwrites this piece
          }
        }
        break;
      }
      case ST_CHUNK_SIZE: {
        const int d = hexval(c);
        // Checked before the shift, so the size stays within INT64_MAX. "1a" builds up as 1, then
        // 16 + 10 = 26.
        if (p->clen > ((uint64_t)INT64_MAX >> 4)) return malformed(p);
        p->clen = (p->clen << 4) | (uint64_t)d;
        if (p->clen) p->framing = RV_HTTP_FR_CHUNK_SIZE;
        break;
      }
      case ST_NEXT_CHUNK:
        if (nst != old) {
          // After the last chunk an empty piece marks the end of the body, just as for a streamed
          // length. Otherwise another size line must follow, starting from the clen that was
          // zeroed with the previous data.
          if (p->framing == RV_HTTP_FR_LAST_CHUNK) {
            p->framing = RV_HTTP_FR_END;
            out = tok_make(p->pos + 1, 0, RV_HTTP_TOK_BODY_PIECE);
            ready = true;
          } else {
            p->framing = RV_HTTP_FR_CHUNK_START;
          }
        }
        break;
      case ST_TRAILER:
        // Trailers produce no tokens, so their length is counted here, line by line, in a field
        // that has no other use by then.
        if (++p->taken > p->token_max_len) return malformed(p, 431);
        break;
      case ST_ERROR:
        return malformed(p);
      default:
        break;
    }
    p->state = nst;
    // Data runs have moved pos themselves; any other byte is consumed here and added to the open
    // token.
    if (!moved) {
      p->pos++;
      if (p->tok_on) p->tok.len++;
    }
    if (ready) {
      // Checked on every token too: a whole head can arrive in one read.
      if (out.kind >= RV_HTTP_TOK_METHOD && out.kind <= RV_HTTP_TOK_HEADER_VALUE && out.len > p->token_max_len) {
        return malformed(p, too_long_status(out.kind));
      }
      return out;
    }
  }

  // Out of bytes: keep a partial chunk right after the head so earlier chunks' space is reused.
  if (p->state == ST_CHUNK_DATA && p->tok_on && p->tok.off != p->mark) {
    // With mark at 200 and 300 bytes of a chunk starting at 900, they move to 200 and reading goes
    // on at 500. The ranges may overlap, hence memmove.
    std::memmove(p->buf + p->mark, p->buf + p->tok.off, p->tok.len);
    p->tok.off = p->mark;
    p->pos = p->len = p->mark + p->tok.len;
  }
  // An unfinished token is refused as soon as it passes the limit, without waiting for its end.
  // Body data is exempt, being bounded by its own length.
  if (p->tok_on && p->tok.kind != RV_HTTP_TOK_BODY && p->tok.kind != RV_HTTP_TOK_BODY_PIECE &&
      p->tok.len > p->token_max_len) {
    return malformed(p, too_long_status(p->tok.kind));
  }
  return tok_make(0, 0, RV_HTTP_TOK_NONE);
}
