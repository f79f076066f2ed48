// gofmt: the one formatter for the Go-style verbs used by log lines and error
// messages: %s %v %+v %d %p %q, plus %% and any literal text ("\n" included).
// Pure functions, safe from any thread; nothing here logs or throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace gofmt {

// An error-like value: anything with a const Error() returning text. %s and %v
// print that text; a null pointer to one prints "<nil>".
template <class T>
concept HasErrorText = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string>;
};

// A record can take part in %v / %+v by offering, found by ADL,
//   void GoFormat(std::string& out, const T& value, bool plus);
// which appends "{a b}" (or "{A:a B:b}" when plus).
template <class T>
concept HasGoFormat = requires(std::string& out, const T& t) { GoFormat(out, t, true); };

// One formatting argument. It borrows what it refers to: build Args only for
// the duration of one Sprintf call.
class Arg {
 public:
  enum class Kind { kStr, kInt, kUint, kFloat, kBool, kPtr, kNil, kCustom };

  Arg(const char* s) : kind_(s ? Kind::kStr : Kind::kNil), str_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kStr), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::kStr), str_(s) {}
  Arg(bool b) : kind_(Kind::kBool), u_(b) {}
  Arg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  Arg(const void* p) : kind_(p ? Kind::kPtr : Kind::kNil), ptr_(p) {}

  // Error values held by shared pointer (or raw pointer): the error's text.
  template <HasErrorText E>
  Arg(const std::shared_ptr<E>& e) : Arg(e.get()) {}
  template <HasErrorText E>
  Arg(const E* e) : kind_(e ? Kind::kCustom : Kind::kNil), obj_(e), fn_(&ErrorFn<E>) {}
  template <HasErrorText E>
    requires(!HasGoFormat<E>)
  Arg(const E& e) : kind_(Kind::kCustom), obj_(&e), fn_(&ErrorFn<E>) {}

  // Records with GoFormat, lists, optionals and maps.
  template <HasGoFormat T>
  Arg(const T& v) : kind_(Kind::kCustom), obj_(&v), fn_(&RecordFn<T>) {}
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::kCustom), obj_(&v), fn_(&VectorFn<T>) {}
  template <class K, class V>
  Arg(const std::map<K, V>& v) : kind_(Kind::kCustom), obj_(&v), fn_(&MapFn<K, V>) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  // Appends this value as the verb asks ('s', 'v', 'd', 'p', 'q'); plus is %+v.
  void Append(std::string& out, char verb, bool plus) const;

 private:
  using Fn = void (*)(std::string&, const void*, char, bool);
  template <class E>
  static void ErrorFn(std::string& out, const void* p, char verb, bool) {
    AppendText(out, static_cast<const E*>(p)->Error(), verb);
  }
  template <class T>
  static void RecordFn(std::string& out, const void* p, char, bool plus) {
    GoFormat(out, *static_cast<const T*>(p), plus);
  }
  template <class T>
  static void VectorFn(std::string& out, const void* p, char verb, bool plus) {
    const auto& v = *static_cast<const std::vector<T>*>(p);
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (verb == 's' || verb == 'q') {
        AppendText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), verb);
        return;
      }
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(' ');
      Arg(v[i]).Append(out, verb, plus);
    }
    out.push_back(']');
  }
  template <class K, class V>
  static void MapFn(std::string& out, const void* p, char verb, bool plus) {
    const auto& m = *static_cast<const std::map<K, V>*>(p);
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(' ');
      first = false;
      Arg(k).Append(out, verb, plus);
      out.push_back(':');
      Arg(v).Append(out, verb, plus);
    }
    out.push_back(']');
  }
  static void AppendText(std::string& out, std::string_view s, char verb);

  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const void* ptr_ = nullptr;
  const void* obj_ = nullptr;
  Fn fn_ = nullptr;
};

// Formats the args by the format text. A verb without an argument prints
// "%!v(MISSING)"; unused arguments are appended as "%!(EXTRA ...)".
std::string Format(std::string_view format, const Arg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, nullptr, 0);
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list, sizeof...(A));
  }
}

// Go's %q of a text: double quotes; \" \\ \n \r \t \a \b \f \v; \xHH for
// other control characters and invalid bytes; \uHHHH (\UHHHHHHHH above
// U+FFFF) for characters that are not printable; printable characters,
// non-ASCII ones included, unchanged.
std::string Quote(std::string_view s);

// True when the code point is printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(int cp);

// Go's %v of a double: shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1e-07", "100").
std::string FormatFloat(double v);
// A JSON number: shortest round-trip digits, exponent form only below 1e-6 or
// from 1e21 ("1e+21", "1e-7", "100"). NaN and infinities are not JSON; the
// caller refuses them.
std::string FormatFloatJSON(double v);

}  // namespace gofmt
