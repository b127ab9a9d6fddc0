// MIME lookups by extension and by file name.
#include <gtest/gtest.h>

#include <string>

#include "rv_mimetypes.h"

// Looks up names and bare extensions and compares the type found, with null for no match instead
// of a default type. The match is case-sensitive, and for a path only the part after the last dot
// counts.
TEST(RvMimetypes, ByPath) {
  struct {
    const char *path;
    const char *type;
  } cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"photo.JPG", nullptr},
      {"archive.tar.gz", "application/gzip"},
      {"index.html", "text/html"},
      {"index.htm", "text/html"},
      {"app.js", "application/javascript"},
      {"app.mjs", "application/javascript"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "application/font-woff"},
      {"rec.webm", "video/webm"},
      {".bashrc", nullptr},
      {".sh", "application/x-sh"},
      {"x.pcf.Z", nullptr},
      {"noext", nullptr},
      {"trailing.", nullptr},
      {"a", nullptr},
      {"", nullptr},
      {"x.%", "application/x-trash"},
      {"x.~", "application/x-trash"},
      {"a.c++", "text/x-c++src"},
      {"a.323", "text/h323"},
      {"movie.ts", "video/MP2T"},
  };
  for (const auto &c : cases) {
    const char *t = rv_mimetype_by_path(c.path);
    if (c.type) {
      ASSERT_NE(t, nullptr) << c.path;
      EXPECT_STREQ(t, c.type) << c.path;
    } else {
      EXPECT_EQ(t, nullptr) << c.path;
    }
  }
}

TEST(RvMimetypes, ByExtAndLengthLimits) {
  // A key may itself hold a dot, but it is found only when asked for directly; the path x.pcf.Z
  // above finds nothing.
  EXPECT_STREQ(rv_mimetype_by_ext("pcf.Z"), "application/x-font-pcf");
  EXPECT_STREQ(rv_mimetype_by_ext("onetoc2"), "application/onenote");
  EXPECT_EQ(rv_mimetype_by_ext(""), nullptr);
  EXPECT_EQ(rv_mimetype_by_ext("jpg "), nullptr);
  // Five characters cover just "a.png", so the text behind them must not count as extension.
  EXPECT_STREQ(rv_mimetype_by_path_len("a.pngXYZ", 5), "image/png");
  // 4093 + 4 = 4097 characters are refused; with one erased below, 4096 are still accepted.
  std::string longname(4093, 'a');
  longname += ".png";
  EXPECT_EQ(rv_mimetype_by_path(longname.c_str()), nullptr);
  longname.erase(0, 1);
  EXPECT_STREQ(rv_mimetype_by_path(longname.c_str()), "image/png");
}
