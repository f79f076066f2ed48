// The reader of stored metadata documents (the metadata column). No input may
// crash it; a document it accepts must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "microservices/common/calmsg/calmsg.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "document: %s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = calmsg::ParseDocument(text);
  if (!doc) return 0;
  const std::string stored = calmsg::MarshalDocument(*doc);
  auto again = calmsg::ParseDocument(stored);
  if (!again) Fail("the stored text does not read back", stored, tazuerr::Text(again.error()));
  const std::string restored = calmsg::MarshalDocument(*again);
  if (again->has_value() != doc->has_value()) Fail("presence changed", stored, restored);
  if (doc->has_value() && !(**again == **doc)) Fail("the document changed", stored, restored);
  if (restored != stored) Fail("the stored text changed", stored, restored);
  return 0;
}
