// Request tokenizer: a table of requests fed whole, byte by byte and split at every offset,
// the way the connection's read step feeds it (new bytes only once the buffered ones are parsed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rv_http_parse.h"

namespace {

// One row of the table. The trailing limits have defaults, so a row names them by position and has
// to repeat the earlier ones to reach a later one: "4096, 127, 16" restates the first two just to
// set token_max to 16.
struct ParseCase {
  const char *name;
  std::string input;
  // The digits are the numeric token kinds, so rows break if the enum is renumbered: 1 to 3 are
  // the request line, 4 and 5 a header's name and value, 6 a streamed piece, 7 an in-memory body,
  // 8 the start of a streamed body, 9 the end of the request.
  std::string expected;  // tokens "kind:text" joined by '|'; "X": buffer full, connection closed;
                         // a malformed verdict is "11", or "11:<status>" when it is not 400
  uint32_t buf_max = 4096;
  // Trailer lines count against the same limit as headers. In chunked_trailers_count_as_headers
  // the limit is 2: Transfer-Encoding is the first, A the second, and B ends in 431.
  uint32_t max_headers = 127;
  // The status depends on which token is too long: with a limit of 16, a 17-byte name or value
  // gives 431, a 17-byte target 414 and a 17-byte method the plain 400. Bodies are exempt, as the
  // 20-byte one shows.
  uint32_t token_max = 8191;
  // Zero sets no limit of its own, yet sizes from 2^63 up are still refused with 400. With 1000,
  // the chunk 3e8 (1000 bytes) passes and 3E9 (1001) gives 413.
  uint64_t chunk_max = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ParseCase. Failure messages then show the row's name rather than a dump of the struct.
void PrintTo(const ParseCase &c, std::ostream *os) {
  *os << c.name;
}

// Feeds the pieces in order; consecutive non-empty body pieces are merged, since how a streamed
// body is cut depends on how its bytes arrive.
std::string run(const ParseCase &c, const std::vector<std::string> &pieces) {
  // Sized once and not resized, so p.buf stays valid for the whole run. The feeding loop copies in
  // at most buf_max bytes, which leaves the last byte as a spare beyond the size the parser is
  // told.
  std::vector<char> buf(c.buf_max + 1);
  rv_http_parser p{};
  p.buf = buf.data();
  p.max_headers = c.max_headers;
  p.token_max_len = c.token_max;
  p.buf_max_size = c.buf_max;
  p.chunk_max = c.chunk_max;
  rv_http_parser_reset(&p);
  std::vector<std::string> out;
  // True while out.back() is a non-empty body piece that the next one may extend. The empty piece
  // that ends a streamed body clears it and keeps its own "6:" entry, so "abc" then "de" then the
  // end reads "6:abcde|6:".
  bool last_piece = false;
  // Token offsets point into buf, whose bytes are moved or overwritten later, so the text is
  // copied out here before the parser is called again.
  auto record = [&](const rv_http_token &t) {
    std::string text;
    if (t.kind <= RV_HTTP_TOK_BODY && t.len) text.assign(buf.data() + t.off, t.len);
    if (t.kind == RV_HTTP_TOK_BODY_PIECE && !text.empty() && last_piece) {
      out.back() += text;
      return;
    }
    last_piece = t.kind == RV_HTTP_TOK_BODY_PIECE && !text.empty();
    if (t.kind == RV_HTTP_TOK_MALFORMED && p.status != 400) {
      out.push_back("11:" + std::to_string(p.status));
    } else if (t.kind == RV_HTTP_TOK_BODY_STREAM || t.kind == RV_HTTP_TOK_REQUEST_END ||
               t.kind == RV_HTTP_TOK_MALFORMED) {
      out.push_back(std::to_string(t.kind));
    } else {
      out.push_back(std::to_string(t.kind) + ":" + text);
    }
  };
  auto join = [&]() {
    std::string s;
    for (size_t i = 0; i < out.size(); ++i) s += (i ? "|" : "") + out[i];
    return s;
  };
  for (const std::string &piece : pieces) {
    size_t off = 0;
    while (off < piece.size()) {
      // New bytes are appended at p.len, so the parser must have scanned everything it holds
      // before it asks for more. EXPECT is used because an ASSERT cannot return from a function
      // with a result; the string returned below makes the comparison fail as well.
      EXPECT_EQ(p.pos, p.len);
      if (p.pos != p.len) return "parser stopped early";
      const size_t room = c.buf_max - p.len;
      if (room == 0) {
        out.push_back("X");
        return join();
      }
      const size_t n = std::min(room, piece.size() - off);
      std::memcpy(buf.data() + p.len, piece.data() + off, n);
      p.len += (uint32_t)n;
      off += n;
      // One read may complete several tokens, or several requests, so the parser is drained until
      // it reports NONE. A malformed verdict is final: the rest of the input is not fed.
      for (;;) {
        rv_http_token t = rv_http_parse_next(&p);
        if (t.kind == RV_HTTP_TOK_NONE) break;
        record(t);
        if (t.kind == RV_HTTP_TOK_MALFORMED) return join();
        if (t.kind == RV_HTTP_TOK_REQUEST_END) {  // the next request starts at the buffer's front
          // The ranges may overlap, hence memmove. The length has to shrink by pos before pos is
          // zeroed, and the room won back is what lets a pipelined request follow in a 64-byte
          // buffer.
          std::memmove(buf.data(), buf.data() + p.pos, p.len - p.pos);
          p.len -= p.pos;
          p.pos = 0;
        }
      }
    }
  }
  return join();
}

const std::string GET = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
// A request without a body still yields an empty in-memory body token, "7:", before its end.
const std::string GET_TOKENS = "1:GET|2:/a?b=1|3:HTTP/1.1|4:Host|5:x|7:|9";
const std::string POST = "POST / HTTP/1.1\r\n";
const std::string POST_TOKENS = "1:POST|2:/|3:HTTP/1.1";
const std::string TE = "Transfer-Encoding: chunked\r\n\r\n";
const std::string TE_TOKENS = POST_TOKENS + "|4:Transfer-Encoding|5:chunked|8";

const std::vector<ParseCase> &cases() {
  // Content-Length and chunk sizes have different ceilings: 18446744073709551615 (2^64 - 1) is
  // accepted as a length and streamed, one more overflows, while the same value as a chunk size is
  // refused. A literal such as "b\x01" "c" is split because the hex escape would otherwise take in
  // the c.
  static const std::vector<ParseCase> v = {
      {"simple_get", GET, GET_TOKENS},
      {"pipelined_gets", GET + GET, GET_TOKENS + "|" + GET_TOKENS},
      {"no_header_line", "GET / HTTP/1.0\r\n\r\n", "1:GET|2:/|3:HTTP/1.0|7:|9"},
      {"no_header_line_then_pipelined", "GET / HTTP/1.0\r\n\r\n" + GET, "1:GET|2:/|3:HTTP/1.0|7:|9|" + GET_TOKENS},
      {"obs_text_in_value", "GET / HTTP/1.1\r\nA: caf\xc3\xa9 \xff\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|5:caf\xc3\xa9 \xff|7:|9"},
      {"obs_text_starts_value", "GET / HTTP/1.1\r\nA:\x80\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|5:\x80|7:|9"},
      {"high_byte_in_name", "GET / HTTP/1.1\r\nA\x80: b\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|11"},
      {"delete_byte_in_value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|11"},
      {"double_space", "GET  / HTTP/1.1\r\nH: x\r\n\r\n", "1:GET|11"},
      {"tab_in_request_line", "GET\t/ HTTP/1.1\r\nH: x\r\n\r\n", "11"},
      {"high_byte_in_target", "GET /\x80 HTTP/1.1\r\nH: x\r\n\r\n", "1:GET|11"},
      {"method_starts_with_digit", "1GET / HTTP/1.1\r\nH: x\r\n\r\n", "11"},
      {"control_byte_in_value", "GET / HTTP/1.1\r\nA: b\x01" "c\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|11"},
      {"bare_lf", "GET / HTTP/1.1\nHost: x\n\n", "1:GET|2:/|11"},
      {"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|11"},
      {"folded_header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|5:b|11"},
      {"empty_value_then_header", "GET / HTTP/1.1\r\na: \t \r\nB:c\r\n\r\n",
       "1:GET|2:/|3:HTTP/1.1|4:a|5:|4:B|5:c|7:|9"},
      {"trailing_blanks_kept", "GET / HTTP/1.1\r\nA:  x y  \r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|5:x y  |7:|9"},
      {"too_many_headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       "1:GET|2:/|3:HTTP/1.1|4:A|5:1|4:B|5:2|11:431", 4096, 2},
      {"max_headers_exactly", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|4:A|5:1|4:B|5:2|7:|9",
       4096, 2},
      {"content_length_body", POST + "Content-Length: 5\r\n\r\nhello",
       POST_TOKENS + "|4:Content-Length|5:5|7:hello|9"},
      {"content_length_zero", POST + "content-length: 0\r\n\r\n", POST_TOKENS + "|4:content-length|5:0|7:|9"},
      {"content_length_trailing_blank", POST + "Content-Length: 2 \r\n\r\nhi",
       POST_TOKENS + "|4:Content-Length|5:2 |7:hi|9"},
      {"body_then_pipelined", POST + "Content-Length: 2\r\n\r\nhi" + GET,
       POST_TOKENS + "|4:Content-Length|5:2|7:hi|9|" + GET_TOKENS},
      {"content_length_same_twice", POST + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       POST_TOKENS + "|4:Content-Length|5:2|4:Content-Length|5:2|7:hi|9"},
      {"content_length_differing", POST + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi",
       POST_TOKENS + "|4:Content-Length|5:2|4:Content-Length|11"},
      {"content_length_empty", POST + "Content-Length:\r\n\r\n", POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_blank_only", POST + "Content-Length:  \r\n\r\n", POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_letters", POST + "Content-Length: 5a\r\n\r\n", POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_inner_blank", POST + "Content-Length: 1 2\r\n\r\n", POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_signed", POST + "Content-Length: +5\r\n\r\n", POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_overflow", POST + "Content-Length: 18446744073709551616\r\n\r\n",
       POST_TOKENS + "|4:Content-Length|11"},
      {"content_length_max_streams", POST + "Content-Length: 18446744073709551615\r\n\r\nab",
       POST_TOKENS + "|4:Content-Length|5:18446744073709551615|8|6:ab"},
      {"cl_then_te", POST + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       POST_TOKENS + "|4:Content-Length|5:3|4:Transfer-Encoding|11"},
      {"te_then_cl", POST + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       POST_TOKENS + "|4:Transfer-Encoding|5:chunked|4:Content-Length|11"},
      {"te_twice", POST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       POST_TOKENS + "|4:Transfer-Encoding|5:chunked|4:Transfer-Encoding|11"},
      {"te_gzip_chunked", POST + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_chunked_gzip", POST + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_identity", POST + "Transfer-Encoding: identity\r\n\r\n", POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_prefix", POST + "Transfer-Encoding: chunk\r\n\r\n", POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_longer", POST + "Transfer-Encoding: chunkedx\r\n\r\n", POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_empty", POST + "Transfer-Encoding:\r\n\r\n", POST_TOKENS + "|4:Transfer-Encoding|11"},
      {"te_upper_case", POST + "TRANSFER-ENCODING: CHUNKED \r\n\r\n1\r\na\r\n0\r\n\r\n",
       POST_TOKENS + "|4:TRANSFER-ENCODING|5:CHUNKED |8|6:a|6:|9"},
      {"name_prefix_is_ordinary", POST + "content-len: 5\r\nContent-Lengthy: 7\r\n\r\n",
       POST_TOKENS + "|4:content-len|5:5|4:Content-Lengthy|5:7|7:|9"},
      {"chunked_body", POST + TE + "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", TE_TOKENS + "|6:abcde|6:|9"},
      {"chunked_hex_and_zeros", POST + TE + "00A\r\n0123456789\r\nb\r\nhello world\r\n00\r\n\r\n",
       TE_TOKENS + "|6:0123456789hello world|6:|9"},
      {"chunked_last_with_extension", POST + TE + "1\r\nz\r\n0;x=y\r\n\r\n", TE_TOKENS + "|6:z|6:|9"},
      {"chunked_then_pipelined", POST + TE + "1\r\nz\r\n0\r\n\r\n" + GET, TE_TOKENS + "|6:z|6:|9|" + GET_TOKENS},
      {"chunked_trailer_skipped", POST + TE + "1\r\nz\r\n0\r\nX: y\r\n\r\n", TE_TOKENS + "|6:z|6:|9"},
      {"chunked_trailers_then_pipelined", POST + TE + "1\r\nz\r\n0;e=1\r\nX: y\r\nChecksum: \xaa b:c\r\n\r\n" + GET,
       TE_TOKENS + "|6:z|6:|9|" + GET_TOKENS},
      {"chunked_trailer_bare_lf", POST + TE + "1\r\nz\r\n0\r\nX: y\n\r\n", TE_TOKENS + "|6:z|11"},
      {"chunked_trailer_starts_with_blank", POST + TE + "1\r\nz\r\n0\r\n X: y\r\n\r\n", TE_TOKENS + "|6:z|11"},
      {"chunked_trailer_control_byte", POST + TE + "1\r\nz\r\n0\r\nX: \x01\r\n\r\n", TE_TOKENS + "|6:z|11"},
      {"chunked_trailers_count_as_headers", POST + TE + "0\r\nA: 1\r\nB: 2\r\n\r\n", TE_TOKENS + "|11:431", 4096, 2},
      {"chunked_first_size_byte_blank", POST + TE + " 3\r\nabc\r\n0\r\n\r\n", TE_TOKENS + "|11"},
      {"chunked_first_size_byte_letter", POST + TE + "g\r\n", TE_TOKENS + "|11"},
      {"chunked_first_size_byte_cr", POST + TE + "\r\n", TE_TOKENS + "|11"},
      {"chunked_next_size_blank", POST + TE + "1\r\na\r\n 1\r\nb\r\n", TE_TOKENS + "|6:a|11"},
      {"chunked_size_overflow", POST + TE + "10000000000000000\r\n", TE_TOKENS + "|11"},
      // Sizes no body can have are refused as they are read, not waited for.
      {"chunked_size_2_64_minus_1", POST + TE + "FFFFFFFFFFFFFFFF\r\n", TE_TOKENS + "|11"},
      {"chunked_size_2_63", POST + TE + "8000000000000000\r\n", TE_TOKENS + "|11"},
      {"chunked_size_2_63_minus_1_past_limit", POST + TE + "7fffffffffffffff\r\n", TE_TOKENS + "|11:413", 4096, 127,
       8191, 1000},
      {"chunked_size_past_limit", POST + TE + "3e8\r\n" + std::string(1000, 'x') + "\r\n3E9;e=1\r\n",
       TE_TOKENS + "|6:" + std::string(1000, 'x') + "|11:413", 4096, 127, 8191, 1000},
      {"chunked_data_without_crlf", POST + TE + "3\r\nabcX\r\n", TE_TOKENS + "|6:abc|11"},
      {"chunked_size_without_lf", POST + TE + "3\rabc", TE_TOKENS + "|11"},
      {"chunked_bad_extension_byte", POST + TE + "3;a\x01\r\nabc\r\n", TE_TOKENS + "|11"},
      {"chunk_larger_than_buffer", POST + TE + "64\r\n" + std::string(100, 'q') + "\r\n0\r\n\r\n", TE_TOKENS + "|X",
       128},
      {"streamed_by_length", POST + "Content-Length: 100\r\n\r\n" + std::string(100, 'b'),
       POST_TOKENS + "|4:Content-Length|5:100|8|6:" + std::string(100, 'b') + "|6:|9", 64},
      {"streamed_then_pipelined", POST + "Content-Length: 30\r\n\r\n" + std::string(30, 'c') + GET,
       POST_TOKENS + "|4:Content-Length|5:30|8|6:" + std::string(30, 'c') + "|6:|9|" + GET_TOKENS, 64},
      // The token limit holds however the head arrives, one read or many.
      {"value_at_limit", "GET / HTTP/1.1\r\nA: " + std::string(16, 'v') + "\r\n\r\n",
       "1:GET|2:/|3:HTTP/1.1|4:A|5:" + std::string(16, 'v') + "|7:|9", 4096, 127, 16},
      {"value_over_limit", "GET / HTTP/1.1\r\nA: " + std::string(17, 'v') + "\r\n\r\n",
       "1:GET|2:/|3:HTTP/1.1|4:A|11:431", 4096, 127, 16},
      {"name_over_limit", "GET / HTTP/1.1\r\n" + std::string(17, 'n') + ": v\r\n\r\n", "1:GET|2:/|3:HTTP/1.1|11:431",
       4096, 127, 16},
      {"target_over_limit", "GET /" + std::string(16, 't') + " HTTP/1.1\r\nA: v\r\n\r\n", "1:GET|11:414", 4096, 127, 16},
      {"method_over_limit", std::string(17, 'M') + " / HTTP/1.1\r\nA: v\r\n\r\n", "11", 4096, 127, 16},
      {"body_may_exceed_token_limit", POST + "Content-Length: 20\r\n\r\n" + std::string(20, 'b'),
       POST_TOKENS + "|4:Content-Length|5:20|7:" + std::string(20, 'b') + "|9", 4096, 127, 16},
      {"body_fits_exactly", POST + "Content-Length: 25\r\n\r\n" + std::string(25, 'd'),
       POST_TOKENS + "|4:Content-Length|5:25|7:" + std::string(25, 'd') + "|9", 64},
  };
  return v;
}

class RvHttpParseTable : public ::testing::TestWithParam<ParseCase> {};

// Since run() merges body pieces, one expected string serves all three ways of feeding. A
// difference between them means the parser lost or repeated state at a read boundary.
TEST_P(RvHttpParseTable, WholeBytewiseAndSplitAgree) {
  const ParseCase &c = GetParam();
  EXPECT_EQ(run(c, {c.input}), c.expected) << "whole";
  std::vector<std::string> bytes;
  for (char ch : c.input) bytes.emplace_back(1, ch);
  EXPECT_EQ(run(c, bytes), c.expected) << "byte by byte";
  // Both halves are non-empty: an input of n bytes gives n - 1 splits. ASSERT stops at the first
  // bad offset, as one fault would otherwise be reported for many of them.
  for (size_t k = 1; k < c.input.size(); ++k) {
    ASSERT_EQ(run(c, {c.input.substr(0, k), c.input.substr(k)}), c.expected) << "split at " << k;
  }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RvHttpParseTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// Reads the tokens directly, because run() would merge "abc" and "de" and hide where one chunk
// ends and the next begins.
TEST(RvHttpParse, ChunkBoundariesArePieces) {
  ParseCase c{"x", POST + TE + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ""};
  std::vector<char> buf(c.input.begin(), c.input.end());
  rv_http_parser p{};
  p.buf = buf.data();
  // The whole request is in the buffer from the start, so no feeding is needed; a NONE token would
  // mean the parser stalled, and the loop ends there instead of spinning.
  p.len = (uint32_t)buf.size();
  p.max_headers = 127;
  p.token_max_len = 8191;
  p.buf_max_size = 4096;
  std::vector<std::string> pieces;
  for (;;) {
    rv_http_token t = rv_http_parse_next(&p);
    if (t.kind == RV_HTTP_TOK_NONE || t.kind == RV_HTTP_TOK_REQUEST_END) break;
    if (t.kind == RV_HTTP_TOK_BODY_PIECE) {
      pieces.emplace_back(buf.data() + t.off, t.len);
      // The empty piece marks the end of the body, and the parser must report the body as done at
      // that point already, before the request-end token is fetched.
      if (!t.len) {
        EXPECT_TRUE(rv_http_parser_body_done(&p));
      }
    }
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "de", ""}));
}

}  // namespace
