#include "shared/clog/internal/quote.h"

#include "shared/gofmt/gofmt.h"

namespace clog::internal {

void AppendQuoted(std::string& out, std::string_view s) {
  // Printable ASCII and the letter escapes are written here, in runs; from
  // the first other byte on (a control or non-ASCII character) the rest
  // takes gofmt::Quote's way, which goes by code point and so may start at
  // any character.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const char* esc = nullptr;
    switch (s[i]) {
      case '\a': esc = "\\a"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\v': esc = "\\v"; break;
      case '\\': esc = "\\\\"; break;
      case '"': esc = "\\\""; break;
      default: break;
    }
    if (esc == nullptr) {
      const std::string rest = gofmt::Quote(s.substr(i));
      out.append(rest, 1, std::string::npos);  // without its opening quote
      return;
    }
    out += esc;
    ++i;
  }
  out.push_back('"');
}

void AppendValueIfNeeded(std::string& out, std::string_view v) {
  for (char c : v) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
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
