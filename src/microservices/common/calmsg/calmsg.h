// calmsg: the plain records that travel between the API handlers, the
// request-processing layer, the event builder and the SQL store, and the one
// JSON codec that every JSON text of the service goes through (replies, error
// bodies, events, stored metadata documents). Records are value types, copied
// freely; the codec functions are pure, safe from any thread, never throw and
// never log.
//
// Writing rules: compact; "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e
// \u0026 \u2028 \u2029; invalid UTF-8 written as \ufffd; metadata documents
// with their keys in byte order and their numbers as doubles in the shortest
// round-trip form ("100", "1e+21", "1e-7").
// Reading rules: a member is matched to a field by exact key first, else
// without regard to case; unknown members are ignored; missing or null leaves
// the zero value; a wrong JSON type, a number out of the field's range or a
// fraction for an integer field fails the decoding (the other fields are still
// filled as far as they can be); nesting deeper than kMaxDepth is refused
// while parsing. Every walk of a document here is iterative, so depth
// kMaxDepth is safe on any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/tazuerr/tazuerr.h"

namespace calmsg {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects a parsed text may have.
inline constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Parsing

// Parses the first JSON value of a request body; what follows it is not
// looked at. An empty body fails with "EOF". Refuses nesting deeper than
// kMaxDepth ("json: exceeded max depth"). Do not copy the returned value if it
// may be deep (nlohmann copies recursively); move it or read it in place.
[[nodiscard]] tazuerr::Result<Json> ParseFirst(std::string_view body);
// Parses a text that must hold exactly one JSON value (white space around it
// allowed), e.g. a stored metadata document. Same depth limit.
[[nodiscard]] tazuerr::Result<Json> Parse(std::string_view text);

// ---------------------------------------------------------------------------
// Metadata documents

// A free-form metadata document: a JSON object whose numbers are all doubles.
// Immutable and shared: copying a Document copies a pointer, so records that
// hold one stay cheap to copy however deep the document is. Any thread may
// read it.
class Document {
 public:
  // The empty document {}.
  Document();
  // Takes a JSON object (null or any other type fails); every number in it is
  // turned into a double, as a document holds them. Move the value in: a copy
  // made by nlohmann recurses once per level.
  [[nodiscard]] static tazuerr::Result<Document> FromJson(Json v);

  // The document as JSON. Read it in place; do not copy deep ones.
  const Json& Value() const { return *v_; }
  bool Empty() const { return v_->empty(); }

  // Equal when both write the same text (compares without recursion).
  friend bool operator==(const Document& a, const Document& b);

 private:
  explicit Document(std::shared_ptr<const Json> v) : v_(std::move(v)) {}
  std::shared_ptr<const Json> v_;  // never null, always an object
};

// The metadata column: "null" gives no document, an object a document,
// anything else fails.
[[nodiscard]] tazuerr::Result<std::optional<Document>> ParseDocument(std::string_view text);
// The text stored for a document: compact, keys in byte order, "null" when
// absent.
[[nodiscard]] std::string MarshalDocument(const std::optional<Document>& d);

// ---------------------------------------------------------------------------
// Writing

// Appends one JSON text. Commas and colons are placed by the writer; the
// caller only opens, names and closes. A value the rules cannot write (NaN or
// an infinity) writes null and records a failure, returned by Err().
// Not thread-safe; one writer per text.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member of the open object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // shortest round-trip form
  Writer& Bool(bool v);
  Writer& Null();
  // Any JSON value under the document rules (keys in byte order, numbers as
  // doubles). Iterative.
  Writer& Value(const Json& v);
  Writer& Doc(const Document& d) { return Value(d.Value()); }

  // Typed values: text, integers, bool, double, optional (absent = null),
  // lists (std::vector), Documents, and records with an ADL
  //   void WriteJSON(Writer&, const T&);
  template <class T>
  Writer& Put(const T& v);
  // Key(key) then Put(v).
  template <class T>
  Writer& Field(std::string_view key, const T& v) {
    Key(key);
    return Put(v);
  }

  // Room for n bytes of text without growing.
  void Reserve(std::size_t n) { out_.reserve(n); }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }
  [[nodiscard]] tazuerr::Err Err() const { return err_; }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  tazuerr::Err err_;
};

// Appends s as a JSON string (quotes included) under the escaping rules.
void AppendString(std::string& out, std::string_view s);

// The JSON text of a record (WriteJSON found by ADL) or of any Put-able value.
template <class T>
[[nodiscard]] tazuerr::Result<std::string> Marshal(const T& v) {
  Writer w;
  // The records' texts are mostly short: room for them at once, and for the
  // line feed a reply adds, instead of growing step by step.
  w.Reserve(512);
  w.Put(v);
  if (w.Err()) return std::unexpected(w.Err());
  return w.Take();
}

// ---------------------------------------------------------------------------
// Reading

// Reads the members of one JSON object into a record. The first failure is
// kept in the slot the caller passes (shared by nested readers); later reads
// still fill what they can. A null value reads as an empty object; any other
// non-object records a failure. `record` names the record in failure texts.
//   FieldReader r(v, "File", failure);
//   r.Read("fileid", out.FileID);
class FieldReader {
 public:
  FieldReader(const calmsg::Json& v, std::string_view record, tazuerr::Err& failure);

  // The member for key: exact match first, else the first member (in byte
  // order) whose key equals it without regard to case. nullptr when missing
  // or null.
  const calmsg::Json* Find(std::string_view key) const;

  // Reads the member into out when it is present and not null. T is one of
  // the types ReadValue takes.
  template <class T>
  void Read(std::string_view key, T& out);

  bool Ok() const { return failure_ == nullptr; }

 private:
  std::string Where(std::string_view key) const;
  const calmsg::Json* obj_ = nullptr;  // nullptr when the value is not an object
  std::string record_;
  tazuerr::Err& failure_;
};

// Value readers; `where` names the field ("File.fileid") in failure texts.
// Each leaves out unchanged and records a failure (when none is recorded yet)
// on a wrong type or an out-of-range number; a null leaves out unchanged.
void ReadValue(const Json& v, std::string& out, std::string_view where, tazuerr::Err& failure);
void ReadValue(const Json& v, bool& out, std::string_view where, tazuerr::Err& failure);
void ReadValue(const Json& v, double& out, std::string_view where, tazuerr::Err& failure);
// Integers: only an integer literal within the type's range is taken (no
// fraction, no exponent, no negative value for unsigned types).
void ReadValue(const Json& v, int64_t& out, std::string_view where, tazuerr::Err& failure);
void ReadValue(const Json& v, uint64_t& out, std::string_view where, tazuerr::Err& failure);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
           !std::is_same_v<T, uint64_t>)
void ReadValue(const Json& v, T& out, std::string_view where, tazuerr::Err& failure);
// A document: an object (numbers become doubles) or null (left absent).
void ReadValue(const Json& v, std::optional<Document>& out, std::string_view where, tazuerr::Err& failure);
// A list: null leaves it absent; an array gives a list (empty for []).
template <class T>
void ReadValue(const Json& v, std::optional<std::vector<T>>& out, std::string_view where, tazuerr::Err& failure);
template <class T>
void ReadValue(const Json& v, std::vector<T>& out, std::string_view where, tazuerr::Err& failure);
// A record with an ADL  void ReadJSON(const Json&, T&, tazuerr::Err& failure);
template <class T>
  requires requires(const Json& j, T& t, tazuerr::Err& e) { ReadJSON(j, t, e); }
void ReadValue(const Json& v, T& out, std::string_view, tazuerr::Err& failure) {
  ReadJSON(v, out, failure);
}

// Decodes the first JSON value of a request body into out (out should start
// zero-valued; a body of null leaves it so). Returns the first failure.
template <class T>
[[nodiscard]] tazuerr::Err Decode(std::string_view body, T& out);
// Decodes a text that must hold exactly one JSON value.
template <class T>
[[nodiscard]] tazuerr::Err Unmarshal(std::string_view text, T& out);

// ---------------------------------------------------------------------------
// Records

// Id of a tier (a row of policy_tiers).
using TierIDT = uint32_t;
// Id of a policy run (a row of policy_runhistory); the job id of commits,
// deletes and metadata stores.
using RunIDT = uint64_t;

// A file's identity.
struct File {
  std::string FileID;  // "fileid"
};

// One chunk of a file's content.
struct FileChunkInfo {
  std::string ChunkID;  // "chunkid"
  int64_t Offset = 0;   // "offset"
};

// One metadata entry.
struct MetadataInfo {
  std::string FileID;                 // "fileid"
  uint32_t Source = 0;                // "source", left out when 0
  std::string ParentID;               // "parentid"
  std::string Name;                   // "name"
  bool Isfile = false;                // "isfile"
  std::optional<Document> Metadata;   // "metadata", null when absent
};

// One chunk of a file with its object's content hash.
struct ChunkInfo {
  std::string ChunkID;  // "chunkid"
  int64_t Offset = 0;   // "offset"
  std::string Hash;     // "hash"
};

// A chunk id alone.
struct Chunk {
  std::string ChunkID;  // "chunkid"
};

// Body of the delete routes and input of the delete task.
struct DeleteObjectInput {
  std::string FileId;         // "fileid"
  RunIDT RunId = 0;           // "runid"
  bool UndoTx = false;        // "undotx"
  bool AdminRecall = false;   // "adminrecall"
  bool MetadataSent = false;  // "metadata_sent"
};

// Body of the tier purge.
struct DeleteObjectsByTierInput {
  TierIDT TierId = 0;  // "tierid"
};

// Body of the rename / move of a metadata entry.
struct UpdateMetaMOX {
  std::string Name;      // "type" (sic: not "name")
  std::string ParentID;  // "parentid"
  bool IsFile = false;   // "isfile"
  std::string FileID;    // "fileid"
};

// Body of the file path lookup.
struct FileForPath {
  std::string FileID;    // "fileid"
  bool OnlyVol = false;  // "onlyvol"
};

// Reply of the file path lookup.
struct FilePathResp {
  std::string FileID;                                // "fileid"
  std::optional<std::vector<std::string>> FilePath;  // "filepath", null when absent
  std::string Volume;                                // "volume"
};

// One overdue file of the file status monitor (no JSON form).
struct FileT {
  std::string FileId;
  std::chrono::system_clock::time_point Ttl;  // when the watch expires
};

// The file event (members in this order, none left out).
struct FileEvent {
  std::string FileID;                                   // "file_id"
  std::optional<std::vector<FileChunkInfo>> ChunkIDs;   // "chunkids", null for undo/recall
  uint32_t TierID = 0;                                  // "tier_id"
  uint32_t TargetId = 0;                                // "target_id"
  std::string AgentName;                                // "agentname"
  std::string VolName;                                  // "vol_name"
  std::string TargetName;                               // "target_name"
  std::string BucketName;                               // "bucket_name"
  uint64_t Size = 0;                                    // "file_size"
  uint64_t JobID = 0;                                   // "file_job_id"
  std::string JobStartTime;                             // "jobstarttime"
  std::string JobEndTime;                               // "jobendtime"
  bool IsUpload = false;                                // "is_upload"
  bool IsDelete = false;                                // "is_delete"
  std::string Time;                                     // "time_stamp"
};

// The metadata event.
struct MetadataEvent {
  std::string FileID;    // "fileid"
  std::string ParentID;  // "parentid"
  std::string Name;      // "name"
  uint64_t JobID = 0;    // "meta_job_id"
  bool Isfile = false;   // "isfile"
};

// Inputs and results of the store tasks (no JSON form). In every result Err
// is nullptr on success; on failure it holds an ErrorT and the other fields
// hold whatever the task had set by then. The caller owns both once the task
// has handed the result back.
struct GetMetaDataObjectInput {
  ::calmsg::File File;  // the entry to read
 private:
  [[maybe_unused]] int flags = 0;  // never set or read
};
struct GetMetaDataObjectOutput {
  tazuerr::Err Err;
  MetadataInfo Metadata;  // the entry read; its FileID is the id asked for
};
struct PutMetaDataObjectInput {
  MetadataInfo Metadata;  // the entry to store
 private:
  [[maybe_unused]] int flags = 0;  // never set or read
};
struct PutMetaDataObjectOutput {
  tazuerr::Err Err;
  ::calmsg::File File;  // the id under which the entry was stored
};
struct UploadFinishObjectInput {
  std::optional<std::vector<FileChunkInfo>> Chunks;  // in the caller's order
};
struct UploadFinishObjectOutput {
  tazuerr::Err Err;
  ::calmsg::File File;  // the new file id
};
struct GetFileChunkInfoInput {
  ::calmsg::File File;  // the file whose chunks are asked for
};
struct GetFileChunkInfoOutput {
  tazuerr::Err Err;
  std::optional<std::vector<FileChunkInfo>> Chunks;
};
struct DeleteOutput {
  tazuerr::Err Err;
};

// JSON forms of the records (found by ADL from Writer::Put, Marshal, Decode).
void WriteJSON(Writer& w, const File& v);
void WriteJSON(Writer& w, const FileChunkInfo& v);
void WriteJSON(Writer& w, const MetadataInfo& v);
void WriteJSON(Writer& w, const ChunkInfo& v);
void WriteJSON(Writer& w, const Chunk& v);
void WriteJSON(Writer& w, const DeleteObjectInput& v);
void WriteJSON(Writer& w, const DeleteObjectsByTierInput& v);
void WriteJSON(Writer& w, const UpdateMetaMOX& v);
void WriteJSON(Writer& w, const FileForPath& v);
void WriteJSON(Writer& w, const FilePathResp& v);
void WriteJSON(Writer& w, const FileEvent& v);
void WriteJSON(Writer& w, const MetadataEvent& v);

void ReadJSON(const Json& j, File& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, FileChunkInfo& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, MetadataInfo& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, ChunkInfo& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, Chunk& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, DeleteObjectInput& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, DeleteObjectsByTierInput& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, UpdateMetaMOX& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, FileForPath& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, FilePathResp& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, FileEvent& v, tazuerr::Err& failure);
void ReadJSON(const Json& j, MetadataEvent& v, tazuerr::Err& failure);

// %v / %+v of the records for log lines: "{a b}" / "{FileID:a OnlyVol:false}".
void GoFormat(std::string& out, const Document& v, bool plus);
void GoFormat(std::string& out, const File& v, bool plus);
void GoFormat(std::string& out, const FileChunkInfo& v, bool plus);
void GoFormat(std::string& out, const MetadataInfo& v, bool plus);
void GoFormat(std::string& out, const ChunkInfo& v, bool plus);
void GoFormat(std::string& out, const Chunk& v, bool plus);
void GoFormat(std::string& out, const DeleteObjectInput& v, bool plus);
void GoFormat(std::string& out, const DeleteObjectsByTierInput& v, bool plus);
void GoFormat(std::string& out, const UpdateMetaMOX& v, bool plus);
void GoFormat(std::string& out, const FileForPath& v, bool plus);
void GoFormat(std::string& out, const FilePathResp& v, bool plus);
void GoFormat(std::string& out, const FileEvent& v, bool plus);
void GoFormat(std::string& out, const MetadataEvent& v, bool plus);

// ---------------------------------------------------------------------------
// Template definitions

namespace detail {
// Records a failure "json: cannot unmarshal <what> into field <where> of type
// <type>" unless one is recorded already.
void TypeFailure(const Json& v, std::string_view where, std::string_view type, tazuerr::Err& failure);
// The value as a checked integer within [lo, hi]; false on a wrong type, a
// fraction or a value out of range.
bool CheckedInt(const Json& v, int64_t lo, uint64_t hi, int64_t& s, uint64_t& u);
// The type name used in failure texts.
template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}
template <class T>
void ReadList(const Json& v, std::vector<T>& out, std::string_view where, tazuerr::Err& failure) {
  std::vector<T> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    T item{};
    if (!e.is_null()) ReadValue(e, item, where, failure);
    list.push_back(std::move(item));
  }
  out = std::move(list);
}
template <class T>
concept Recordlike = requires(Writer& w, const T& t) { WriteJSON(w, t); };
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
           !std::is_same_v<T, uint64_t>)
void ReadValue(const Json& v, T& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  int64_t s = 0;
  uint64_t u = 0;
  if (!detail::CheckedInt(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                          static_cast<uint64_t>(std::numeric_limits<T>::max()), s, u)) {
    detail::TypeFailure(v, where, detail::IntName<T>(), failure);
    return;
  }
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
}

template <class T>
void ReadValue(const Json& v, std::optional<std::vector<T>>& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_array()) {
    detail::TypeFailure(v, where, "array", failure);
    return;
  }
  std::vector<T> list;
  detail::ReadList(v, list, where, failure);
  out = std::move(list);
}

template <class T>
void ReadValue(const Json& v, std::vector<T>& out, std::string_view where, tazuerr::Err& failure) {
  if (v.is_null()) return;
  if (!v.is_array()) {
    detail::TypeFailure(v, where, "array", failure);
    return;
  }
  detail::ReadList(v, out, where, failure);
}

template <class T>
void FieldReader::Read(std::string_view key, T& out) {
  if (const calmsg::Json* m = Find(key)) ReadValue(*m, out, Where(key), failure_);
}

template <class T>
tazuerr::Err Decode(std::string_view body, T& out) {
  tazuerr::Result<Json> j = ParseFirst(body);
  if (!j) return j.error();
  tazuerr::Err failure;
  if (!j->is_null()) ReadValue(*j, out, "", failure);
  return failure;
}

template <class T>
tazuerr::Err Unmarshal(std::string_view text, T& out) {
  tazuerr::Result<Json> j = Parse(text);
  if (!j) return j.error();
  tazuerr::Err failure;
  if (!j->is_null()) ReadValue(*j, out, "", failure);
  return failure;
}

template <class T>
Writer& Writer::Put(const T& v) {
  // Json first: it converts implicitly to nearly anything and looks like a
  // range.
  if constexpr (std::is_same_v<T, Json>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Document>) {
    return Doc(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (requires {
                         typename T::value_type;
                         v.has_value();
                         *v;
                       }) {
    if (!v) return Null();
    return Put(*v);
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    BeginArray();
    for (const auto& e : v) Put(e);
    return EndArray();
  } else {
    static_assert(detail::Recordlike<T>, "no WriteJSON(Writer&, const T&) for this type");
    WriteJSON(*this, v);
    return *this;
  }
}

}  // namespace calmsg

#include "microservices/common/calmsg/run_records.h"
#include "microservices/common/calmsg/mgmt_records.h"
