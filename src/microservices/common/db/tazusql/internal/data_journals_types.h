// Value types of the data journals' operations (objects, chunks, file chunk
// lists, metadata entries and their cross-journal transactions). Included by
// tazusql.h before the store handle so that its journal methods can name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "microservices/common/calmsg/calmsg.h"
#include "shared/tazuerr/tazuerr.h"

namespace tazusql {

// Object, chunk and file ids on the store's interface; written to the tables
// as their 36-character lower-case canonical text.
using UUID = boost::uuids::uuid;

// Reads a UUID text in any of its four forms: canonical (36 characters),
// 32 hex digits, the canonical form in braces, or behind "urn:uuid:" (any
// letter case). nullopt for anything else.
std::optional<UUID> ParseUUID(std::string_view text);

// The object record a chunk read delivers. On a failure err is set, ObjectID
// is the zero UUID and the other fields hold what the read delivered.
struct [[nodiscard]] ChunkObject {
  UUID ObjectID{};
  uint32_t Target = 0;
  std::string Bucket;
  int64_t KeyID = 0;
  std::string ChunkTime;  // UTC text of the chunk row's time (timed read only)
  int64_t UseCount = 0;
  uint64_t Size = 0;
  tazuerr::Err err;
};

// The object found by its checksum. NotFound with no error when no object
// matches.
struct [[nodiscard]] CheckSumMatch {
  UUID ObjectID{};
  int64_t UseCount = 0;
  bool NotFound = false;
  tazuerr::Err err;
};

// A file's chunks with their objects' hashes, in offset order; on a failure
// the entries gathered before it, with err set.
struct [[nodiscard]] FileChunkHashes {
  std::vector<calmsg::ChunkInfo> Chunks;
  tazuerr::Err err;
};

// The walk from an entry to the top of the tree: the top entry's name, the
// entry's own name, and the directory names from the top down, ending with
// one empty text.
struct FilePath {
  std::string Top;
  std::string Name;
  std::vector<std::string> Dirs;
};

// One page of overdue marks; on a failure after some rows, those rows and err.
struct [[nodiscard]] OverdueFiles {
  std::vector<calmsg::FileT> Files;
  tazuerr::Err err;
};

// The file's journal time as text bytes and an integer (always 0).
// The outcome of an undo that reads the file's chunk list itself: list is
// set when that read failed (del is then empty), del when the delete did.
struct [[nodiscard]] FileDelete {
  tazuerr::Err list;
  tazuerr::Err del;
};

struct FileDetails {
  std::string Time;
  int64_t Value = 0;
};

}  // namespace tazusql
