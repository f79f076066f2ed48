// The JSON writer: escaping, numbers, and the iterative document walk.
#include <cmath>
#include <cstring>

#include "microservices/common/calmsg/calmsg.h"
#include "microservices/common/calmsg/internal/utf8.h"
#include "shared/gofmt/gofmt.h"

namespace calmsg {

namespace {
// Builds JSON text by appending to the Writer's one output string. Value and key calls first pass
// through BeforeValue, which uses the flag stack first_ and the mark after_key_ to decide on a
// comma, so containers must be closed in pairs and a key must be followed by its value. Value
// walks a parsed document and drives those same calls. An unsupported value sets err_ if it is
// still empty and is written as null, so the text keeps its shape after a failure.
constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}
}  // namespace

// Plain bytes are copied in runs: for a<b the run "a" is flushed at the "<", the escape is
// written, start moves to 2, and the final append copies "b".
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU4(out, c); break;  // other control characters and <>&
      }
      start = ++i;
      continue;
    }
    const internal::Rune r = internal::DecodeRune(s, i);
    // A negative code marks bytes that do not decode and becomes U+FFFD. U+2028 and U+2029 are
    // legal in JSON, but older JavaScript takes them as line ends.
    if (r.code < 0 || r.code == 0x2028 || r.code == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU4(out, r.code < 0 ? 0xFFFD : static_cast<unsigned>(r.code));
      start = i += r.size;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// In an array, Int(1) then Int(2) gives "1,2": the first call only clears the flag, the second
// adds the comma. After a key nothing is added, because Key has already settled the comma for the
// pair.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Must run before the push, so that the comma is decided by the enclosing container and not by
  // the new, empty one.
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Uncovers the parent's flag, which the opening call already cleared, so the next sibling gets a
  // comma. The test avoids popping an empty stack.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    // Keeps the first error; later ones do not replace it.
    if (!err_) {
      err_ =
          tazuerr::Plain("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
    out_ += "null";
    return *this;
  }
  out_ += gofmt::FormatFloatJSON(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Walks the value with an explicit stack: documents may be kMaxDepth deep and
// the calling thread's stack is not ours to spend.
Writer& Writer::Value(const calmsg::Json& root) {
  // Only the iterator that fits the type of v is used. The frames point into root, which must stay
  // unchanged during the walk.
  struct Frame {
    const calmsg::Json* v;
    calmsg::Json::object_t::const_iterator oit;
    calmsg::Json::array_t::const_iterator ait;
  };
  std::vector<Frame> stack;
  auto scalar = [this](const calmsg::Json& v) {
    switch (v.type()) {
      case Json::value_t::null: Null(); break;
      case Json::value_t::boolean: Bool(v.get<bool>()); break;
      case Json::value_t::string: String(v.get_ref<const std::string&>()); break;
      // Integers pass through double here, unlike in Int and Uint, so 9007199254740993 is rounded
      // to 9007199254740992.
      case Json::value_t::number_integer: Double(static_cast<double>(v.get<int64_t>())); break;
      case Json::value_t::number_unsigned: Double(static_cast<double>(v.get<uint64_t>())); break;
      case Json::value_t::number_float: Double(v.get<double>()); break;
      default:
        // binary values and discarded markers never come out of our parser
        if (!err_) err_ = tazuerr::Plain("json: unsupported value in document");
        // A key may already be written, so some value has to follow it.
        Null();
        break;
    }
  };
  auto open = [&](const calmsg::Json& v) {
    if (v.is_object()) {
      BeginObject();
      stack.push_back({&v, v.get_ref<const Json::object_t&>().begin(), {}});
    } else if (v.is_array()) {
      BeginArray();
      stack.push_back({&v, {}, v.get_ref<const Json::array_t&>().begin()});
    } else {
      scalar(v);
    }
  };
  // A scalar root pushes no frame, and the loop below is skipped.
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const calmsg::Json* next = nullptr;
    if (f.v->is_object()) {
      const auto& obj = f.v->get_ref<const Json::object_t&>();
      if (f.oit == obj.end()) {
        EndObject();
        stack.pop_back();
        continue;
      }
      Key(f.oit->first);
      next = &f.oit->second;
      // Advance before open, so that the walk resumes at the next member when this frame is on top
      // again.
      ++f.oit;
    } else {
      const auto& arr = f.v->get_ref<const Json::array_t&>();
      if (f.ait == arr.end()) {
        EndArray();
        stack.pop_back();
        continue;
      }
      next = &*f.ait;
      ++f.ait;
    }
    open(*next);  // may grow the stack: f is not used after this
  }
  return *this;
}

std::string MarshalDocument(const std::optional<Document>& d) {
  Writer w;
  if (d) {
    w.Doc(*d);
  } else {
    w.Null();
  }
  // a Document holds no NaN or infinity (the parser refuses them and FromJson
  // takes parsed numbers only), so the writer cannot fail here
  return w.Take();
}

}  // namespace calmsg
