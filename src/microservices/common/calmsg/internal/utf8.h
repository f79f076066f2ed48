// UTF-8 decoding as the JSON rules need it: well-formed sequences only
// (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace calmsg::internal {

struct Rune {
  int code;     // the code point, or -1 for an invalid byte
  size_t size;  // bytes taken: 1 for an invalid byte
};

// Decodes the sequence that starts at s[i] (i < s.size()).
inline Rune DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = at(0);
  const size_t left = s.size() - i;
  if (c < 0x80) return {static_cast<int>(c), 1};
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < left && at(k) >= lo && at(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<int>(((c & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    return {-1, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<int>(((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
    return {-1, 1};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<int>(((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
              4};
    }
    return {-1, 1};
  }
  return {-1, 1};
}

}  // namespace calmsg::internal
