// The quoting of log values. A quoted value must be one printable token that
// reads back (by Go's unquoting rules) to exactly the bytes it came from; a
// value left bare must hold only the characters allowed bare. The function
// name reader must not crash on any compiler text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shared/clog/internal/quote.h"
#include "shared/gofmt/gofmt.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Go's unquoting of a double-quoted text; nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) return std::nullopt;  // must have been escaped
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : 8;
        const char kind = q[i];
        if (i + digits >= q.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 1; k <= digits; ++k) {
          const int h = Hex(q[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += digits;
        if (kind == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          PutUtf8(out, v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool BareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  clog::internal::AppendQuoted(quoted, v);
  auto back = Unquote(quoted);
  if (!back || *back != v) std::abort();
  // The log's own quoting is gofmt's, byte for byte.
  if (quoted != gofmt::Quote(v)) std::abort();

  std::string file_form;
  clog::internal::AppendValueIfNeeded(file_form, v);
  if (file_form != quoted) {
    if (file_form != v) std::abort();
    for (char c : v) {
      if (!BareChar(c)) std::abort();
    }
  }

  (void)clog::internal::FunctionName(v);
  return 0;
}
