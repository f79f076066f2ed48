// The format verbs: a format text from the input with up to six arguments of
// the kinds log lines pass (texts, signed and unsigned integers, doubles,
// bools, nil, pointers, lists, maps, optionals, error values). No input may
// crash the formatter. Each argument is also checked alone: %d of an integer
// is std::to_string's text, %q of a text reads back through Go's unquoting to
// the text and equals its Quote, %s of a text is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "go_unquote.h"
#include "shared/gofmt/gofmt.h"

namespace {

struct FakeError {
  std::string text;
  std::string Error() const { return text; }
};

[[noreturn]] void Fail(const char* what, const std::string& want, const std::string& got) {
  std::fprintf(stderr, "gofmt: %s\n  want: %s\n  got:  %s\n", what, want.c_str(), got.c_str());
  std::abort();
}

template <class T>
void CheckInteger(T v) {
  const std::string want = std::to_string(v);
  if (std::string got = gofmt::Sprintf("%d", v); got != want) Fail("%d of an integer", want, got);
  if (std::string got = gofmt::Sprintf("%v", v); got != want) Fail("%v of an integer", want, got);
}

void CheckText(const std::string& s) {
  const std::string q = gofmt::Sprintf("%q", s);
  if (q != gofmt::Quote(s)) Fail("%q of a text is not its Quote", gofmt::Quote(s), q);
  auto back = fuzz::Unquote(q);
  if (!back) Fail("%q of a text is not a Go-quoted text", s, q);
  if (*back != s) Fail("%q of a text does not read back", s, *back);
  if (std::string got = gofmt::Sprintf("%s", s); got != s) Fail("%s of a text", s, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(256);
  // Storage the arguments borrow from.
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> lists;
  std::vector<std::map<std::string, int64_t>> maps;
  std::vector<std::optional<int64_t>> opts;
  std::vector<FakeError> errors;
  texts.reserve(8);
  lists.reserve(8);
  maps.reserve(8);
  opts.reserve(8);
  errors.reserve(8);
  std::vector<gofmt::Arg> args;
  const int n = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < n; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: {
        const std::string& t = texts.emplace_back(in.ConsumeRandomLengthString(64));
        CheckText(t);
        args.emplace_back(t);
        break;
      }
      case 1: {
        const auto v = in.ConsumeIntegral<int64_t>();
        CheckInteger(v);
        args.emplace_back(v);
        break;
      }
      case 2: {
        const auto v = in.ConsumeIntegral<uint64_t>();
        CheckInteger(v);
        args.emplace_back(v);
        break;
      }
      case 3: args.emplace_back(in.ConsumeFloatingPoint<double>()); break;
      case 4: args.emplace_back(in.ConsumeBool()); break;
      case 5: args.emplace_back(nullptr); break;
      case 6: args.emplace_back(static_cast<const void*>(data + i)); break;
      case 7: {
        auto& l = lists.emplace_back();
        for (int k = in.ConsumeIntegralInRange<int>(0, 3); k > 0; --k) {
          l.push_back(in.ConsumeRandomLengthString(16));
        }
        args.emplace_back(l);
        break;
      }
      case 8: {
        auto& m = maps.emplace_back();
        for (int k = in.ConsumeIntegralInRange<int>(0, 3); k > 0; --k) {
          m[in.ConsumeRandomLengthString(16)] = in.ConsumeIntegral<int64_t>();
        }
        args.emplace_back(m);
        break;
      }
      case 9: {
        auto& o = opts.emplace_back();
        if (in.ConsumeBool()) o = in.ConsumeIntegral<int64_t>();
        args.emplace_back(o);
        break;
      }
      default: args.emplace_back(errors.emplace_back(FakeError{in.ConsumeRandomLengthString(32)})); break;
    }
  }
  (void)gofmt::Format(format, args.data(), args.size());

  const std::string s = in.ConsumeRemainingBytesAsString();
  CheckText(s);
  (void)gofmt::Sprintf("%v %+v %d %p", s, s, s, s);
  return 0;
}
