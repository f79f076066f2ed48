/*
 * Compares, decodes, splits and normalises request text byte by byte, keeping nothing between
 * calls. The query functions cut at '&' first and decode each piece afterwards, so an escaped '&'
 * or '=' stays part of its name or value. Malformed input gives nullopt, false or a dropped pair.
 * The path functions work on the segments between slashes and decode no percent escapes.
 */
#include "microservices/common/api/rest/internal/text.h"

#include <cctype>

namespace rest::internal {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a signed char is negative for
    // bytes above 127; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {
// Gives -1 for a byte that is no hex digit; callers test for that before they combine two digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" has i 0 and size 3, so it passes and 4 * 16 + 1 gives
      // 'A'; "a%4" has i 1 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {
// Whether s decodes, and to `want`, without a copy.
bool UnescapesTo(std::string_view s, std::string_view want, bool plus_space) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i, ++n) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return false;
      c = static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plus_space) {
      c = ' ';
    }
    // n counts decoded bytes while i walks the raw ones. The size test comes first to keep want[n]
    // in range.
    if (n >= want.size() || want[n] != c) return false;
  }
  // Text that decodes to a mere prefix of want is no match.
  return n == want.size();
}
}  // namespace

std::optional<std::string> QueryValue(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without '=' eq is npos and the whole pair is the name; its value is then empty, not absent.
    if (!UnescapesTo(pair.substr(0, eq), name, true)) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A value that fails to decode does not end the search: "a=%zz&a=1" yields "1".
    if (v) return v;
  }
  return std::nullopt;
}

std::string RedactQuery(std::string_view q) {
  std::string out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::string_view raw_key = pair.substr(0, pair.find('='));
    // A key that fails to decode is dropped too: it cannot be shown safely.
    auto key = Unescape(raw_key, true);
    // Compared after decoding and without regard to case, so "Access%5FToken=x" goes too. Pairs
    // that stay are copied undecoded.
    if (!key || EqualFold(*key, "access_token")) continue;
    if (!out.empty()) out.push_back('&');
    out += pair;
  }
  return out;
}

std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    size_t next = std::string_view::npos;
    // Find the end of this parameter, honouring quotes.
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t eq = rest.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = rest.substr(i, eq - i);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string value;
    size_t j = eq + 1;
    while (j < rest.size() && rest[j] == ' ') ++j;
    if (j < rest.size() && rest[j] == '"') {
      ++j;
      while (j < rest.size() && rest[j] != '"') {
        // A backslash makes the next byte literal, so an escaped quote does not end the value.
        if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
        value.push_back(rest[j]);
        ++j;
      }
      // Searched from the closing quote on, so a ';' inside the quotes does not split the
      // parameter.
      size_t semi = rest.find(';', j);
      next = semi;
    } else {
      size_t semi = rest.find(';', j);
      std::string_view v = rest.substr(j, semi == std::string_view::npos ? semi : semi - j);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      value = std::string(v);
      next = semi;
    }
    if (EqualFold(key, name)) return value;
    if (next == std::string_view::npos) return std::nullopt;
    // next is an offset into rest, so header has to become rest for pos to fit it.
    header = rest;
    pos = next;
  }
  return std::nullopt;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With "<=" an empty p still yields one empty segment, which is dropped, and the result is "/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // With nothing left to remove, ".." is ignored, so the result cannot climb above the root:
      // "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  // A trailing slash leaves i at p.size() and ends the loop before an empty segment is seen: "/a/"
  // passes, "/a//" fails.
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~/$&+,:;=@";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index: byte 0xC3 gives "%C3". '%' is not
    // among the kept bytes, so "%41" becomes "%2541".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace rest::internal
