// Decoding of one API request body, built once per record type (the
// TAZU_FUZZ_BODY_* definition picks it). No input may crash the decoder. A
// body that decodes is written back as JSON and read again: the second record
// must equal the first field by field (the document included), write the same
// text, and show the same %v / %+v log form the handlers write for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "microservices/common/calmsg/calmsg.h"
#include "microservices/metadata/api/mrest/mrest.h"
#include "shared/gofmt/gofmt.h"

// The argument records of the commit and put_metadata handlers have no JSON
// writer in the service (it only reads them): these write them under the
// names their readers take.
namespace mrest {

void WriteJSON(calmsg::Writer& w, const commitarg& v) {
  w.BeginObject().Field("jobid", v.J).Field("fileid", v.FileId).Field("entries", v.Ch).EndObject();
}

void WriteJSON(calmsg::Writer& w, const metadataarg& v) {
  w.BeginObject().Field("runid", v.RunId).Field("tierid", v.TierId).Field("entry", v.Md).EndObject();
}

}  // namespace mrest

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

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "decode: %s\n  first:  %.2000s\n  second: %.2000s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// Only the argument records have these; the other records compare by log form.
[[maybe_unused]] bool Same(const calmsg::FileChunkInfo& a, const calmsg::FileChunkInfo& b) {
  return a.ChunkID == b.ChunkID && a.Offset == b.Offset;
}

[[maybe_unused]] bool Same(const calmsg::MetadataInfo& a, const calmsg::MetadataInfo& b) {
  return a.FileID == b.FileID && a.Source == b.Source && a.ParentID == b.ParentID && a.Name == b.Name &&
         a.Isfile == b.Isfile && a.Metadata.has_value() == b.Metadata.has_value() &&
         (!a.Metadata || *a.Metadata == *b.Metadata);
}

[[maybe_unused]] bool Same(const mrest::commitarg& a, const mrest::commitarg& b) {
  if (a.J != b.J || a.FileId != b.FileId || a.Ch.size() != b.Ch.size()) return false;
  for (size_t i = 0; i < a.Ch.size(); ++i) {
    if (!Same(a.Ch[i], b.Ch[i])) return false;
  }
  return true;
}

[[maybe_unused]] bool Same(const mrest::metadataarg& a, const mrest::metadataarg& b) {
  return a.RunId == b.RunId && a.TierId == b.TierId && Same(a.Md, b.Md);
}

// The record's values in the handlers' log lines: "%v" of the chunk list or
// the entry for the two argument records, the record itself for the rest.
template <class T>
std::string LogForm(const T& v) {
  if constexpr (std::is_same_v<T, mrest::commitarg>) {
    return gofmt::Sprintf("%v %v %+v | %v", v.J, v.FileId, v.Ch, v.Ch);
  } else if constexpr (std::is_same_v<T, mrest::metadataarg>) {
    return gofmt::Sprintf("%v %v %+v | %v", v.RunId, v.TierId, v.Md, v.Md);
  } else {
    return gofmt::Sprintf("%+v | %v", v, v);
  }
}

// Field by field where the record has a comparison here, else by the log
// form, which names every field.
template <class T>
bool Equal(const T& a, const T& b) {
  if constexpr (requires { Same(a, b); }) {
    return Same(a, b);
  } else {
    return LogForm(a) == LogForm(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Body in{};
  if (tazuerr::Err e = calmsg::Decode(body, in)) {
    (void)tazuerr::Text(e);  // the refusal's text is built for the reply
    return 0;
  }
  const std::string shown = LogForm(in);
  static_assert(Writable<Body>, "every request body has a JSON form here");
  auto text = calmsg::Marshal(in);
  // Numbers read from JSON are finite, so every decoded record is writable.
  if (!text) Fail("a decoded record is not writable", std::string(body), tazuerr::Text(text.error()));
  Body again{};
  if (tazuerr::Err e = calmsg::Unmarshal(*text, again)) Fail("the written text does not read", *text, tazuerr::Text(e));
  if (!Equal(in, again)) Fail("the record changed through its JSON form", shown, LogForm(again));
  if (LogForm(again) != shown) Fail("the log form changed", shown, LogForm(again));
  auto text2 = calmsg::Marshal(again);
  if (!text2 || *text2 != *text) Fail("the written text changed", *text, text2 ? *text2 : "(not writable)");
  return 0;
}
