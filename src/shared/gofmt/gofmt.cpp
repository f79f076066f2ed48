/*
 * Turns typed arguments and a format text into one string by appending to a single output buffer.
 * Format scans the text and hands each verb's argument to Arg::Append, which picks the output by
 * the argument's kind; lists, maps, records and errors go through a function pointer that may call
 * Append again for their elements. Quoted text passes through Quote, which decodes UTF-8 step by
 * step and asks IsPrint what may stay as it is. Both float formats share one digit-placing routine
 * and differ only in when they switch to an exponent. Misused formats leave a marker in the output
 * instead of failing, and no mutable state is shared between calls.
 */
#include "shared/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace gofmt {
namespace {

// Writes the highest of the requested digits first, so short values are zero-padded (7 with 4
// digits gives 0007) and bits above the requested digits are dropped. More than 8 digits would
// shift a 32-bit value too far.
void AppendHex(std::string& out, unsigned v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Decodes one well-formed UTF-8 sequence at s[i]; -1 (len 1) for an invalid
// byte.
int DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below depend
  // on that. The caller must pass i below s.size(), since the lead byte is read unchecked.
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = at(0);
  const size_t left = s.size() - i;
  len = 1;
  if (c < 0x80) return static_cast<int>(c);
  // The length test comes first, so a sequence cut off at the end of the text fails here and is
  // not read past its end.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < left && at(k) >= lo && at(k) <= hi; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
  // invalid result.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return static_cast<int>(((c & 0x1F) << 6) | (at(1) & 0x3F));
  }
  // The narrowed second byte rejects overlong forms after 0xE0 and surrogates after 0xED. For
  // example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
    len = 3;
    return static_cast<int>(((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
  }
  // Here the second byte's limits reject overlong forms after 0xF0 and values above U+10FFFF after
  // 0xF4.
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
    len = 4;
    return static_cast<int>(((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F));
  }
  return -1;
}

// Both ends are inclusive; a single code point has lo equal to hi.
struct Range {
  int lo, hi;
};

// Code points above U+007F that are not printable: controls, separators and
// spaces other than U+0020, format characters, private use, noncharacters and
// the planes with nothing assigned. Sorted, disjoint.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

}  // namespace

bool IsPrint(int cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Binary search over the half-open index span [lo, hi). It relies on the table's order, and a
  // code point that falls in no range counts as printable.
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

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int cp = DecodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is consumed, so decoding resumes at the very next byte: a truncated E2 82
      // comes out as \xe2\x82, and a valid character after it is still recognised.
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
  return out;
}

namespace {

// Shortest round-trip digits of v placed in plain or exponent form. json
// selects encoding/json's rules (exponent below 1e-6 or from 1e21, at least
// one exponent digit); otherwise %v's (exponent below -4 or from 6, at least
// two exponent digits).
std::string FloatText(double v, bool json) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero has to leave early: it is below the 1e-6 limit, so the JSON rule would otherwise give it
  // an exponent.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Shortest round-trip digits in scientific form, then placed as Go's %v does.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // stoi accepts the sign and leading zeros that to_chars writes, so "+03" becomes 3.
  const int exp = std::stoi(sci.substr(epos + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  // With the point removed, the value is d.ddd times ten to exp, and the branches below only
  // decide where the point goes back.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  const bool use_exp = json ? (std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) : (exp < -4 || exp >= 6);
  if (use_exp) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    // Pads a one-digit exponent for the non-JSON form: 1e-7 prints as "1e-07" there and as "1e-7"
    // in JSON.
    if (a < 10 && !json) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // The point lies before all digits: 0.00015 has digits "15" and exp -4, so three zeros go
  // between "0." and "15".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1234.5 has digits "12345" and exp 3, so four digits go
    // before it.
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) { return FloatText(v, false); }
std::string FormatFloatJSON(double v) { return FloatText(v, true); }

// Error texts and byte vectors come through here as well as plain strings, so %q escapes them all
// alike.
void Arg::AppendText(std::string& out, std::string_view s, char verb) {
  if (verb == 'q') {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

// Unsigned, float, bool and non-null pointer values print the same for every verb. The plus flag
// matters only to custom values, whose function receives it.
void Arg::Append(std::string& out, char verb, bool plus) const {
  switch (kind_) {
    case Kind::kStr: AppendText(out, str_, verb); return;
    case Kind::kInt:
      if (verb == 'q') {
        out += Quote(std::string(1, static_cast<char>(i_)));
      } else {
        out += std::to_string(i_);
      }
      return;
    case Kind::kUint: out += std::to_string(u_); return;
    case Kind::kFloat: out += FormatFloat(f_); return;
    // Bools are stored in the unsigned field, so there is no separate member to read.
    case Kind::kBool: out += u_ ? "true" : "false"; return;
    case Kind::kPtr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr_)));
      out += buf;
      return;
    }
    case Kind::kNil: out += verb == 'p' ? "%!p(<nil>)" : "<nil>"; return;
    case Kind::kCustom:
      if (verb == 'p') {
        // Wrapping the object's address as a plain pointer selects the pointer kind, so %p shows
        // the address and not the contents. The address is never null here, because null error
        // pointers are built as kNil.
        Arg(obj_).Append(out, 'p', false);
      } else {
        fn_(out, obj_, verb, plus);
      }
      return;
  }
}

std::string Format(std::string_view format, const Arg* args, size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      // Leaves the loop but not the function, so unused arguments are still reported after the
      // marker.
      break;
    }
    bool plus = false;
    size_t j = i + 1;
    if (format[j] == '+') {
      plus = true;
      ++j;
      if (j >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    const char verb = format[j];
    // Moves to the verb itself; the loop's own increment then steps past it.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Only a verb that prints an argument advances next; "%%" uses none. With "%d %%" and the
    // arguments 5 and 7 the result is "5 %%!(EXTRA 7)".
    args[next++].Append(out, verb, plus);
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k != next) out += ", ";
      args[k].Append(out, 'v', false);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace gofmt
