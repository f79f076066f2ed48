// The JSON reader: depth-limited parsing, documents and the checked field
// readers.
#include <cmath>
#include <exception>

#include "microservices/common/calmsg/calmsg.h"
#include "microservices/common/calmsg/internal/utf8.h"

namespace calmsg {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Inside strings, replaces invalid UTF-8 bytes and lone surrogate escapes by
// U+FFFD, as the decoder the clients were written against does; nlohmann
// would refuse the whole text instead. Returns false (and leaves out alone)
// when nothing needs replacing, which is the common case.
bool RepairStrings(std::string_view in, std::string& out) {
  bool changed = false;
  size_t copied = 0;  // bytes of in already accounted for in out
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) {
      out.reserve(in.size() + 16);
      changed = true;
    }
    out.append(in.data() + copied, at - copied);
    out.append(with);
    copied = at + len;
  };
  bool in_str = false;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!in_str) {
      if (c == '"') in_str = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_str = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < in.size() && in[i + 1] == 'u') {
        const int v = Hex4(in, i + 2);
        if (v >= 0xD800 && v <= 0xDBFF) {
          const bool pair = i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && Hex4(in, i + 8) >= 0xDC00 &&
                            Hex4(in, i + 8) <= 0xDFFF;
          if (pair) {
            i += 12;
          } else {
            replace(i, 6, "\\ufffd");
            i += 6;
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;  // the parser checks the digits
        }
      } else {
        i += 2;
      }
    } else if (c >= 0x80) {
      const internal::Rune r = internal::DecodeRune(in, i);
      if (r.code < 0) replace(i, 1, "\xEF\xBF\xBD");
      i += r.size;
    } else {
      ++i;
    }
  }
  if (changed) out.append(in.data() + copied, in.size() - copied);
  return changed;
}

// The ordinals, in text order, of the number tokens that are exactly "-0".
// The parser reads such a token as the integer 0 and so loses its sign; the
// builder turns them into the double -0 (documents keep them as written, and
// the integer readers take -0 as 0).
std::vector<size_t> NegativeZeros(std::string_view in) {
  std::vector<size_t> out;
  size_t ordinal = 0;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      for (++i; i < in.size() && in[i] != '"'; ++i) {
        if (in[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == '-' || in[i] == '+' || in[i] == '.' ||
                               in[i] == 'e' || in[i] == 'E')) {
        ++i;
      }
      if (in.substr(start, i - start) == "-0") out.push_back(ordinal);
      ++ordinal;
      continue;
    }
    ++i;
  }
  return out;
}

std::string ParseErrorText(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    const auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return "json: " + std::string(w);
}

// Builds the value from parser events with an explicit stack (the parser is
// iterative too) and stops at the depth limit.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, std::vector<size_t> negative_zeros)
      : root_(root), negative_zeros_(std::move(negative_zeros)) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override {
    if (NextIsNegativeZero()) return Put(-0.0);
    return Put(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (NextIsNegativeZero()) return Put(-0.0);
    return Put(v);
  }
  bool number_float(number_float_t v, const string_t&) override {
    NextIsNegativeZero();
    return Put(v);
  }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override {
    error_ = "json: binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return Open(Json::value_t::object); }
  bool key(string_t& k) override {
    element_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Json::value_t::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ParseErrorText(ex);
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  // Counts one number token; true when it was written "-0".
  bool NextIsNegativeZero() {
    const size_t n = numbers_++;
    if (next_zero_ < negative_zeros_.size() && negative_zeros_[next_zero_] == n) {
      ++next_zero_;
      return true;
    }
    return false;
  }

  template <class V>
  Json* Slot(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *element_ = Json(std::forward<V>(v));
    return element_;
  }
  template <class V>
  bool Put(V&& v) {
    Slot(std::forward<V>(v));
    return true;
  }
  bool Open(Json::value_t t) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "json: exceeded max depth";
      return false;
    }
    // a container in an array is only pointed at while it is the last
    // element, and its parent grows only after it is closed
    stack_.push_back(Slot(t));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;  // open containers, innermost last
  Json* element_ = nullptr;   // slot of the member whose key came last
  std::string error_;
  std::vector<size_t> negative_zeros_;  // ordinals of the "-0" tokens
  size_t numbers_ = 0;                  // number tokens seen so far
  size_t next_zero_ = 0;                // next entry of negative_zeros_
};

tazuerr::Result<Json> ParseText(std::string_view text, bool whole) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) {
    return std::unexpected(tazuerr::Plain(whole ? "unexpected end of JSON input" : "EOF"));
  }
  // The parser would skip a byte-order mark; JSON has none.
  if (text.substr(i, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(tazuerr::Plain("invalid character '\xC3\xAF' looking for beginning of value"));
  }
  std::string repaired;
  const std::string_view in = RepairStrings(text, repaired) ? std::string_view(repaired) : text;
  Json root;
  DomBuilder builder(root, NegativeZeros(in));
  bool ok = false;
  try {
    ok = Json::sax_parse(in.data(), in.data() + in.size(), &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return std::unexpected(tazuerr::Plain(ParseErrorText(e)));
  }
  if (!ok) {
    return std::unexpected(tazuerr::Plain(builder.Error().empty() ? "json: parse error" : builder.Error()));
  }
  return root;
}

std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

// Turns every number of the value into a double, in place, without recursion.
// False when a number is not finite.
bool NumbersToDoubles(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case Json::value_t::object:
        for (auto& [k, child] : v->get_ref<Json::object_t&>()) todo.push_back(&child);
        break;
      case Json::value_t::array:
        for (auto& child : v->get_ref<Json::array_t&>()) todo.push_back(&child);
        break;
      case Json::value_t::number_integer: *v = static_cast<double>(v->get<int64_t>()); break;
      case Json::value_t::number_unsigned: *v = static_cast<double>(v->get<uint64_t>()); break;
      case Json::value_t::number_float:
        if (!std::isfinite(v->get<double>())) return false;
        break;
      case Json::value_t::binary: return false;
      default: break;
    }
  }
  return true;
}

// A deep copy with every number as a double, without recursion (nlohmann's
// own copy recurses once per level).
Json CopyAsDocument(const Json& src) {
  Json root;
  std::vector<std::pair<const Json*, Json*>> todo{{&src, &root}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    switch (s->type()) {
      case Json::value_t::object: {
        *d = Json::object();
        auto& obj = d->get_ref<Json::object_t&>();
        for (const auto& [k, child] : s->get_ref<const Json::object_t&>()) {
          todo.emplace_back(&child, &obj[k]);  // map slots never move
        }
        break;
      }
      case Json::value_t::array: {
        const auto& from = s->get_ref<const Json::array_t&>();
        *d = Json::array();
        auto& arr = d->get_ref<Json::array_t&>();
        arr.resize(from.size());  // sized once: element addresses stay put
        for (size_t i = 0; i < from.size(); ++i) todo.emplace_back(&from[i], &arr[i]);
        break;
      }
      case Json::value_t::number_integer: *d = static_cast<double>(s->get<int64_t>()); break;
      case Json::value_t::number_unsigned: *d = static_cast<double>(s->get<uint64_t>()); break;
      default: *d = *s; break;  // a scalar: no recursion
    }
  }
  return root;
}

// Folds a member key for the case-insensitive match: ASCII letters to lower
// case, and the four non-ASCII letters whose case forms are ASCII (KELVIN
// SIGN, LONG S, DOTLESS I, I WITH DOT ABOVE) to their ASCII letter.
std::string FoldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(k[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 2) == "\xC4\xB1" || k.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

tazuerr::Result<Json> ParseFirst(std::string_view body) { return ParseText(body, false); }
tazuerr::Result<Json> Parse(std::string_view text) { return ParseText(text, true); }

// --- Document --------------------------------------------------------------

Document::Document() : v_(std::make_shared<const Json>(Json::object())) {}

tazuerr::Result<Document> Document::FromJson(Json v) {
  if (!v.is_object()) {
    return std::unexpected(tazuerr::Plain("json: cannot unmarshal " + Describe(v) + " into a value of type document"));
  }
  if (!NumbersToDoubles(v)) {
    return std::unexpected(tazuerr::Plain("json: unsupported value in document"));
  }
  return Document(std::make_shared<const Json>(std::move(v)));
}

bool operator==(const Document& a, const Document& b) {
  if (a.v_ == b.v_) return true;
  return MarshalDocument(a) == MarshalDocument(b);
}

tazuerr::Result<std::optional<Document>> ParseDocument(std::string_view text) {
  tazuerr::Result<Json> j = Parse(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return std::optional<Document>();
  tazuerr::Result<Document> d = Document::FromJson(std::move(*j));
  if (!d) return std::unexpected(d.error());
  return std::optional<Document>(std::move(*d));
}

// --- field readers -----------------------------------------------------------

namespace detail {

void TypeFailure(const Json& v, std::string_view where, std::string_view type, tazuerr::Err& failure) {
  if (failure) return;
  std::string text = "json: cannot unmarshal " + Describe(v);
  if (where.empty()) {
    text += " into a value";
  } else {
    text += " into field ";
    text += where;
  }
  text += " of type ";
  text += type;
  failure = tazuerr::Plain(std::move(text));
}

bool CheckedInt(const Json& v, int64_t lo, uint64_t hi, int64_t& s, uint64_t& u) {
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    if (x > hi) return false;
    u = x;
    s = static_cast<int64_t>(x);  // read only when the field is signed, so x <= INT64_MAX
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t x = v.get<int64_t>();
    if (x >= 0) {
      if (static_cast<uint64_t>(x) > hi) return false;
      u = static_cast<uint64_t>(x);
      s = x;
      return true;
    }
    if (x < lo) return false;
    s = x;
    u = 0;
    return true;
  }
  if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
    u = 0;  // "-0": kept as a double by the parser, read as the integer 0
    s = 0;
    return true;
  }
  return false;  // a fraction, an exponent, a number beyond 64 bits, or no number
}

}  // namespace detail

FieldReader::FieldReader(const calmsg::Json& v, std::string_view record, tazuerr::Err& failure)
    : record_(record), failure_(failure) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    detail::TypeFailure(v, "", record_.empty() ? std::string_view("object") : record_, failure_);
  }
}

const calmsg::Json* FieldReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const auto& obj = obj_->get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  if (it != obj.end()) return it->second.is_null() ? nullptr : &it->second;
  const std::string want = FoldKey(key);
  for (const auto& [k, v] : obj) {
    if (k.size() >= want.size() && FoldKey(k) == want) return v.is_null() ? nullptr : &v;
  }
  return nullptr;
}

std::string FieldReader::Where(std::string_view key) const {
  std::string w = record_;
  if (!w.empty()) w.push_back('.');
  w += key;
  return w;
}

void ReadValue(const Json& v, std::string& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_string()) return detail::TypeFailure(v, where, "string", failure);
  out = v.get_ref<const std::string&>();
}

void ReadValue(const Json& v, bool& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return detail::TypeFailure(v, where, "bool", failure);
  out = v.get<bool>();
}

void ReadValue(const Json& v, double& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_number()) return detail::TypeFailure(v, where, "float64", failure);
  out = v.get<double>();
}

void ReadValue(const Json& v, int64_t& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  int64_t s = 0;
  uint64_t u = 0;
  if (!detail::CheckedInt(v, INT64_MIN, INT64_MAX, s, u)) {
    return detail::TypeFailure(v, where, "int64", failure);
  }
  out = s;
}

void ReadValue(const Json& v, uint64_t& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  int64_t s = 0;
  uint64_t u = 0;
  if (!detail::CheckedInt(v, 0, UINT64_MAX, s, u)) {
    return detail::TypeFailure(v, where, "uint64", failure);
  }
  out = u;
}

void ReadValue(const Json& v, std::optional<Document>& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_object()) return detail::TypeFailure(v, where, "object", failure);
  tazuerr::Result<Document> d = Document::FromJson(CopyAsDocument(v));
  if (!d) {
    if (!failure) failure = d.error();
    return;
  }
  out = std::move(*d);
}

}  // namespace calmsg
