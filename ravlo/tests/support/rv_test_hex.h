// Hexadecimal texts to bytes and back, for the test vectors of the crypto tests.
#pragma once

#include <string>
#include <vector>

namespace rvtest {

using bytes = std::vector<unsigned char>;

inline bytes from_hex(const std::string &h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

inline std::string to_hex(const unsigned char *b, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace rvtest
