// The format verbs: a format text from the input with up to six arguments of
// the kinds log lines pass (texts, signed and unsigned integers, doubles,
// bools, nil, pointers, lists, maps, optionals, error values). No input may
// crash the formatter; %q of a text is its Quote and %s of a text is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "shared/gofmt/gofmt.h"

namespace {

struct FakeError {
  std::string text;
  std::string Error() const { return text; }
};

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
      case 0: args.emplace_back(texts.emplace_back(in.ConsumeRandomLengthString(64))); break;
      case 1: args.emplace_back(in.ConsumeIntegral<int64_t>()); break;
      case 2: args.emplace_back(in.ConsumeIntegral<uint64_t>()); break;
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
  if (gofmt::Sprintf("%q", s) != gofmt::Quote(s)) std::abort();
  if (gofmt::Sprintf("%s", s) != s) std::abort();
  (void)gofmt::Sprintf("%v %+v %d %p", s, s, s, s);
  return 0;
}
