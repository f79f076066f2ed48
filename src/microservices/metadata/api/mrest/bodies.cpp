// Readers of the request bodies that belong to this package. Kept apart from
// the handlers so that they build without the rest of the service (the fuzz
// targets link them alone).
#include "microservices/metadata/api/mrest/mrest.h"

namespace mrest {

void ReadJSON(const calmsg::Json& j, commitarg& v, tazuerr::Err& failure) {
  calmsg::FieldReader r(j, "commitarg", failure);
  r.Read("jobid", v.J);
  r.Read("fileid", v.FileId);
  r.Read("entries", v.Ch);
}

tazuerr::Err CheckStoredOffsets(const commitarg& v) {
  tazuerr::Err failure;
  for (const calmsg::FileChunkInfo& ch : v.Ch) {
    int32_t stored = 0;
    calmsg::ReadValue(calmsg::Json(ch.Offset), stored, "FileChunkInfo.offset", failure);
    if (failure) break;
  }
  return failure;
}

void ReadJSON(const calmsg::Json& j, metadataarg& v, tazuerr::Err& failure) {
  calmsg::FieldReader r(j, "metadataarg", failure);
  r.Read("runid", v.RunId);
  r.Read("tierid", v.TierId);
  r.Read("entry", v.Md);
}

}  // namespace mrest
