// Decoding of one API request body, built once per record type (the
// TAZU_FUZZ_BODY_* definition picks it). No input may crash the decoder; a
// body that decodes and has a JSON form must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "microservices/common/calmsg/calmsg.h"
#include "microservices/metadata/api/mrest/mrest.h"

namespace {

#if defined(TAZU_FUZZ_BODY_FILE)
using Body = calmsg::File;  // get_metadata, get_chunkinfo
#elif defined(TAZU_FUZZ_BODY_DELETEOBJECT)
using Body = calmsg::DeleteObjectInput;  // objects/delete, metadata/delete
#elif defined(TAZU_FUZZ_BODY_DELETEBYTIER)
using Body = calmsg::DeleteObjectsByTierInput;  // forcedelete
#elif defined(TAZU_FUZZ_BODY_UPDATEMOX)
using Body = calmsg::UpdateMetaMOX;  // updatemetadatamox
#elif defined(TAZU_FUZZ_BODY_FILEPATH)
using Body = calmsg::FileForPath;  // getfilepath
#elif defined(TAZU_FUZZ_BODY_COMMIT)
using Body = mrest::commitarg;  // upload_chunk/commit, commit_db, commit_es
#elif defined(TAZU_FUZZ_BODY_PUTMETADATA)
using Body = mrest::metadataarg;  // put_metadata
#else
#error "no TAZU_FUZZ_BODY_* record chosen"
#endif

template <class T>
concept Writable = requires(calmsg::Writer& w, const T& v) { WriteJSON(w, v); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Body in{};
  if (tazuerr::Err e = calmsg::Decode(body, in)) {
    (void)tazuerr::Text(e);  // the refusal's text is built for the reply
    return 0;
  }
  if constexpr (Writable<Body>) {
    auto text = calmsg::Marshal(in);
    if (!text) std::abort();  // a decoded record must be writable
    Body again{};
    if (calmsg::Unmarshal(*text, again)) std::abort();
    auto text2 = calmsg::Marshal(again);
    if (!text2 || *text2 != *text) std::abort();
  }
  return 0;
}
