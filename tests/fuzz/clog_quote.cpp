// The quoting of log values. A quoted value must be one printable token that
// reads back (by Go's unquoting rules) to exactly the bytes it came from; a
// value left bare must hold only the characters allowed bare. The function
// name reader must not crash on any compiler text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "go_unquote.h"
#include "shared/clog/internal/quote.h"
#include "shared/gofmt/gofmt.h"

namespace {

bool BareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  clog::internal::AppendQuoted(quoted, v);
  auto back = fuzz::Unquote(quoted);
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
