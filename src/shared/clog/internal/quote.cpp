#include "shared/clog/internal/quote.h"

#include <cstdint>
#include <iterator>

namespace clog::internal {
namespace {

void AppendHex(std::string& out, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Decodes one well-formed UTF-8 sequence at s[i]; -1 (len 1) for an invalid
// byte.
int DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = at(0);
  const size_t left = s.size() - i;
  len = 1;
  if (c < 0x80) return static_cast<int>(c);
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && at(k) >= lo && at(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return static_cast<int>(((c & 0x1F) << 6) | (at(1) & 0x3F));
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
      cont(2)) {
    len = 3;
    return static_cast<int>(((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
      cont(2) && cont(3)) {
    len = 4;
    return static_cast<int>(((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                            (at(3) & 0x3F));
  }
  return -1;
}

struct Range {
  int lo, hi;
};

// Code points above U+007F that are not printable: controls, separators and
// spaces other than U+0020, format characters, private use, noncharacters and
// the planes with nothing assigned. Sorted, disjoint.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

}  // namespace

bool IsPrint(int cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  size_t lo = 0, hi = std::size(kNotPrint);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < kNotPrint[mid].lo) {
      hi = mid;
    } else if (cp > kNotPrint[mid].hi) {
      lo = mid + 1;
    } else {
      return false;
    }
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int cp = DecodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrint(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<unsigned>(cp), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<unsigned>(cp), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
}

void AppendValueIfNeeded(std::string& out, std::string_view v) {
  for (char c : v) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                      c == '+';
    if (!bare) return AppendQuoted(out, v);
  }
  out += v;
}

std::string FunctionName(std::string_view s) {
  // g++ appends template arguments as " [with T = ...]".
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // Trailing qualifiers after the parameter list.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " noexcept", " &&", " &"}) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  // The parameter list: from the last ')' back to its '('.
  if (s.ends_with(')')) {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // The return type and specifiers: everything up to the last blank outside
  // brackets ("operator<" and "operator()" have no blank in them).
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      if (!(c == '<' && i >= 8 && s.substr(i - 8, 8) == "operator")) ++depth;
    } else if ((c == '>' || c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return std::string(s.substr(start));
}

}  // namespace clog::internal
