// JSON and %v forms of the message records.
#include "microservices/common/calmsg/calmsg.h"
#include "shared/gofmt/gofmt.h"

namespace calmsg {

// --- writing ---------------------------------------------------------------

void WriteJSON(Writer& w, const File& v) { w.BeginObject().Field("fileid", v.FileID).EndObject(); }

// Keys appear in the text in the order of the calls. They must stay spelled as in the ReadJSON
// overload of the same type, or a written record cannot be read back.
void WriteJSON(Writer& w, const FileChunkInfo& v) {
  w.BeginObject().Field("chunkid", v.ChunkID).Field("offset", v.Offset).EndObject();
}

void WriteJSON(Writer& w, const MetadataInfo& v) {
  w.BeginObject().Field("fileid", v.FileID);
  // A zero Source leaves the key out, so the text does not tell zero from not set. The chain is
  // split here to keep the key between fileid and parentid.
  if (v.Source != 0) w.Field("source", v.Source);
  w.Field("parentid", v.ParentID)
      .Field("name", v.Name)
      .Field("isfile", v.Isfile)
      .Field("metadata", v.Metadata)
      .EndObject();
}

void WriteJSON(Writer& w, const ChunkInfo& v) {
  w.BeginObject().Field("chunkid", v.ChunkID).Field("offset", v.Offset).Field("hash", v.Hash).EndObject();
}

void WriteJSON(Writer& w, const Chunk& v) { w.BeginObject().Field("chunkid", v.ChunkID).EndObject(); }

// Only metadata_sent has an underscore among these keys; the others run their words together.
void WriteJSON(Writer& w, const DeleteObjectInput& v) {
  w.BeginObject()
      .Field("fileid", v.FileId)
      .Field("runid", v.RunId)
      .Field("undotx", v.UndoTx)
      .Field("adminrecall", v.AdminRecall)
      .Field("metadata_sent", v.MetadataSent)
      .EndObject();
}

void WriteJSON(Writer& w, const DeleteObjectsByTierInput& v) { w.BeginObject().Field("tierid", v.TierId).EndObject(); }

// Name travels under the key "type", not "name", and ReadJSON maps it back the same way.
void WriteJSON(Writer& w, const UpdateMetaMOX& v) {
  w.BeginObject()
      .Field("type", v.Name)
      .Field("parentid", v.ParentID)
      .Field("isfile", v.IsFile)
      .Field("fileid", v.FileID)
      .EndObject();
}

void WriteJSON(Writer& w, const FileForPath& v) {
  w.BeginObject().Field("fileid", v.FileID).Field("onlyvol", v.OnlyVol).EndObject();
}

// FilePath is an optional list and is handed over whole, so absent and empty reach Field as
// different states.
void WriteJSON(Writer& w, const FilePathResp& v) {
  w.BeginObject().Field("fileid", v.FileID).Field("filepath", v.FilePath).Field("volume", v.Volume).EndObject();
}

// Several keys differ from their members: Size is file_size, JobID is file_job_id and Time is
// time_stamp. The file id is file_id here, but fileid in the other records that carry one.
void WriteJSON(Writer& w, const FileEvent& v) {
  w.BeginObject()
      .Field("file_id", v.FileID)
      .Field("chunkids", v.ChunkIDs)
      .Field("tier_id", v.TierID)
      .Field("target_id", v.TargetId)
      .Field("agentname", v.AgentName)
      .Field("vol_name", v.VolName)
      .Field("target_name", v.TargetName)
      .Field("bucket_name", v.BucketName)
      .Field("file_size", v.Size)
      .Field("file_job_id", v.JobID)
      .Field("jobstarttime", v.JobStartTime)
      .Field("jobendtime", v.JobEndTime)
      .Field("is_upload", v.IsUpload)
      .Field("is_delete", v.IsDelete)
      .Field("time_stamp", v.Time)
      .EndObject();
}

// The job id key is meta_job_id, where FileEvent has file_job_id, so the two events cannot be read
// by each other's key names.
void WriteJSON(Writer& w, const MetadataEvent& v) {
  w.BeginObject()
      .Field("fileid", v.FileID)
      .Field("parentid", v.ParentID)
      .Field("name", v.Name)
      .Field("meta_job_id", v.JobID)
      .Field("isfile", v.Isfile)
      .EndObject();
}

// --- reading -----------------------------------------------------------------

void ReadJSON(const Json& j, File& v, tazuerr::Err& failure) {
  // The function returns nothing, so a caller learns of a problem only through failure, which is
  // handed to the reader together with the record's type name.
  FieldReader r(j, "File", failure);
  r.Read("fileid", v.FileID);
}

// The reads follow one another with no look at failure in between. Whether a later read still does
// anything after an error is up to FieldReader, and v may be partly filled by then.
void ReadJSON(const Json& j, FileChunkInfo& v, tazuerr::Err& failure) {
  FieldReader r(j, "FileChunkInfo", failure);
  r.Read("chunkid", v.ChunkID);
  r.Read("offset", v.Offset);
}

void ReadJSON(const Json& j, MetadataInfo& v, tazuerr::Err& failure) {
  FieldReader r(j, "MetadataInfo", failure);
  r.Read("fileid", v.FileID);
  // WriteJSON leaves this key out when Source is zero, so its absence is a normal case and not a
  // sign of a damaged record.
  r.Read("source", v.Source);
  r.Read("parentid", v.ParentID);
  r.Read("name", v.Name);
  r.Read("isfile", v.Isfile);
  // The target is an optional document, so a record can end up with none; GoFormat then prints it
  // as map[].
  r.Read("metadata", v.Metadata);
}

void ReadJSON(const Json& j, ChunkInfo& v, tazuerr::Err& failure) {
  FieldReader r(j, "ChunkInfo", failure);
  r.Read("chunkid", v.ChunkID);
  r.Read("offset", v.Offset);
  r.Read("hash", v.Hash);
}

void ReadJSON(const Json& j, Chunk& v, tazuerr::Err& failure) {
  FieldReader r(j, "Chunk", failure);
  r.Read("chunkid", v.ChunkID);
}

// The keys are the same five that WriteJSON emits for this type. A member added to one side has to
// be added to the other, and to GoFormat if it should be printed.
void ReadJSON(const Json& j, DeleteObjectInput& v, tazuerr::Err& failure) {
  FieldReader r(j, "DeleteObjectInput", failure);
  r.Read("fileid", v.FileId);
  r.Read("runid", v.RunId);
  r.Read("undotx", v.UndoTx);
  r.Read("adminrecall", v.AdminRecall);
  r.Read("metadata_sent", v.MetadataSent);
}

void ReadJSON(const Json& j, DeleteObjectsByTierInput& v, tazuerr::Err& failure) {
  FieldReader r(j, "DeleteObjectsByTierInput", failure);
  r.Read("tierid", v.TierId);
}

void ReadJSON(const Json& j, UpdateMetaMOX& v, tazuerr::Err& failure) {
  FieldReader r(j, "UpdateMetaMOX", failure);
  // The counterpart of the writer's "type" key: the value lands in Name.
  r.Read("type", v.Name);
  r.Read("parentid", v.ParentID);
  r.Read("isfile", v.IsFile);
  r.Read("fileid", v.FileID);
}

void ReadJSON(const Json& j, FileForPath& v, tazuerr::Err& failure) {
  FieldReader r(j, "FileForPath", failure);
  r.Read("fileid", v.FileID);
  r.Read("onlyvol", v.OnlyVol);
}

void ReadJSON(const Json& j, FilePathResp& v, tazuerr::Err& failure) {
  FieldReader r(j, "FilePathResp", failure);
  r.Read("fileid", v.FileID);
  // Fills an optional list; the List helper below prints the absent state as [].
  r.Read("filepath", v.FilePath);
  r.Read("volume", v.Volume);
}

// The key strings repeat those of the writer by hand, including the uneven use of underscores, as
// in jobstarttime beside time_stamp. Nothing ties the two lists together at compile time.
void ReadJSON(const Json& j, FileEvent& v, tazuerr::Err& failure) {
  FieldReader r(j, "FileEvent", failure);
  r.Read("file_id", v.FileID);
  r.Read("chunkids", v.ChunkIDs);
  r.Read("tier_id", v.TierID);
  r.Read("target_id", v.TargetId);
  r.Read("agentname", v.AgentName);
  r.Read("vol_name", v.VolName);
  r.Read("target_name", v.TargetName);
  r.Read("bucket_name", v.BucketName);
  r.Read("file_size", v.Size);
  r.Read("file_job_id", v.JobID);
  r.Read("jobstarttime", v.JobStartTime);
  r.Read("jobendtime", v.JobEndTime);
  r.Read("is_upload", v.IsUpload);
  r.Read("is_delete", v.IsDelete);
  r.Read("time_stamp", v.Time);
}

void ReadJSON(const Json& j, MetadataEvent& v, tazuerr::Err& failure) {
  FieldReader r(j, "MetadataEvent", failure);
  r.Read("fileid", v.FileID);
  r.Read("parentid", v.ParentID);
  r.Read("name", v.Name);
  // The key belongs to this event alone; FileEvent keeps its JobID under file_job_id.
  r.Read("meta_job_id", v.JobID);
  r.Read("isfile", v.Isfile);
}

// --- %v / %+v ----------------------------------------------------------------

namespace {

// Appends the members of one record: "{a b}" or "{A:a B:b}".
class Members {
 public:
  // The braces follow the object's lifetime. GoFormat uses an unnamed temporary, which is
  // destroyed at the end of the full statement, after the last chained call, so "}" comes last. A
  // named local would hold the brace back until its scope ends.
  Members(std::string& out, bool plus) : out_(out), plus_(plus) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  template <class T>
  Members& Add(std::string_view name, const T& v) {
    Name(name);
    // plus_ is passed on, so the value is formatted in the same form as the record around it.
    gofmt::Arg(v).Append(out_, 'v', plus_);
    return *this;
  }
  // An absent list prints like an empty one.
  template <class T>
  Members& List(std::string_view name, const std::optional<std::vector<T>>& v) {
    Name(name);
    // The name and its separating space are already written, so an absent list still keeps its
    // place among the members.
    if (v) {
      gofmt::Arg(*v).Append(out_, 'v', plus_);
    } else {
      out_ += "[]";
    }
    return *this;
  }
  Members& Doc(std::string_view name, const std::optional<Document>& v) {
    Name(name);
    // Absent gives the same text as an object without keys, map[], while a present document whose
    // root is null prints as <nil>.
    if (v) {
      GoFormat(out_, *v, plus_);
    } else {
      out_ += "map[]";
    }
    return *this;
  }

 private:
  // Puts a space before each member but the first, then the name in the plus form only. Two
  // members A and B with values 1 and 2 give "{1 2}", or "{A:1 B:2}" with plus.
  void Name(std::string_view name) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    if (plus_) {
      out_ += name;
      out_.push_back(':');
    }
  }
  // Held by reference: the caller's string must outlive this object, because the destructor still
  // appends to it.
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

}  // namespace

// A document prints like a map of any values: "map[a:1 b:[x y] c:map[]]",
// keys in order, texts bare, null as <nil>. Iterative, like the writer.
void GoFormat(std::string& out, const Document& v, bool) {
  // Like the frame of Writer::Value, with a flag of its own for the separator, since no Writer
  // keeps track of it here. The frames point into v.
  struct Frame {
    const Json* v;
    Json::object_t::const_iterator oit;
    Json::array_t::const_iterator ait;
    bool first;
  };
  std::vector<Frame> stack;
  // Prints a scalar at once. For a container it writes only the opening text and pushes a frame;
  // the loop below prints the children and the closing bracket.
  auto open = [&](const Json& j) {
    switch (j.type()) {
      case Json::value_t::object:
        out += "map[";
        stack.push_back({&j, j.get_ref<const Json::object_t&>().begin(), {}, true});
        break;
      case Json::value_t::array:
        out += "[";
        stack.push_back({&j, {}, j.get_ref<const Json::array_t&>().begin(), true});
        break;
      case Json::value_t::null: out += "<nil>"; break;
      case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
      case Json::value_t::string: out += j.get_ref<const std::string&>(); break;
      // The three number kinds are all read as double, so an integer beyond 2^53 may be rounded,
      // as it is in the JSON text.
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: out += gofmt::FormatFloat(j.get<double>()); break;
      // Kinds such as binary land here. There is no error to report through, so a mark is printed
      // instead.
      default: out += "?"; break;
    }
  };
  open(v.Value());
  // Each turn prints one child of the top frame or closes that frame. {"a":1,"b":[true,null]}
  // becomes "map[a:1 b:[true <nil>]]": the list is finished and popped before the map resumes and
  // closes.
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json* next = nullptr;
    if (f.v->is_object()) {
      if (f.oit == f.v->get_ref<const Json::object_t&>().end()) {
        // Maps and lists both end in "]"; only their openings differ.
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(' ');
      // Key and text values are copied without quotes or escapes, so the output cannot be parsed
      // back reliably.
      out += f.oit->first;
      out.push_back(':');
      next = &f.oit->second;
      // Step past the child now, because f may dangle once open has pushed a frame.
      ++f.oit;
    } else {
      if (f.ait == f.v->get_ref<const Json::array_t&>().end()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(' ');
      next = &*f.ait;
      ++f.ait;
    }
    // Has to happen before open for the same reason, and it makes the next child of this frame
    // start with a space.
    f.first = false;
    open(*next);  // may grow the stack: f is not used after this
  }
}

void GoFormat(std::string& out, const File& v, bool plus) { Members(out, plus).Add("FileID", v.FileID); }

void GoFormat(std::string& out, const FileChunkInfo& v, bool plus) {
  Members(out, plus).Add("ChunkID", v.ChunkID).Add("Offset", v.Offset);
}

// Source is printed even when it is zero, unlike in the JSON form. Metadata goes through Doc
// because it may be absent.
void GoFormat(std::string& out, const MetadataInfo& v, bool plus) {
  Members(out, plus)
      .Add("FileID", v.FileID)
      .Add("Source", v.Source)
      .Add("ParentID", v.ParentID)
      .Add("Name", v.Name)
      .Add("Isfile", v.Isfile)
      .Doc("Metadata", v.Metadata);
}

void GoFormat(std::string& out, const ChunkInfo& v, bool plus) {
  Members(out, plus).Add("ChunkID", v.ChunkID).Add("Offset", v.Offset).Add("Hash", v.Hash);
}

void GoFormat(std::string& out, const Chunk& v, bool plus) { Members(out, plus).Add("ChunkID", v.ChunkID); }

// The names printed are those of the members, such as MetadataSent, and not the JSON keys.
void GoFormat(std::string& out, const DeleteObjectInput& v, bool plus) {
  Members(out, plus)
      .Add("FileId", v.FileId)
      .Add("RunId", v.RunId)
      .Add("UndoTx", v.UndoTx)
      .Add("AdminRecall", v.AdminRecall)
      .Add("MetadataSent", v.MetadataSent);
}

// A TierId that prints as 5 gives "{5}", or "{TierId:5}" with plus.
void GoFormat(std::string& out, const DeleteObjectsByTierInput& v, bool plus) {
  Members(out, plus).Add("TierId", v.TierId);
}

// Printed as Name here, although the JSON key for the same member is "type".
void GoFormat(std::string& out, const UpdateMetaMOX& v, bool plus) {
  Members(out, plus).Add("Name", v.Name).Add("ParentID", v.ParentID).Add("IsFile", v.IsFile).Add("FileID", v.FileID);
}

void GoFormat(std::string& out, const FileForPath& v, bool plus) {
  Members(out, plus).Add("FileID", v.FileID).Add("OnlyVol", v.OnlyVol);
}

// FilePath needs List, which accepts the optional; an absent path list and an empty one look the
// same in this form.
void GoFormat(std::string& out, const FilePathResp& v, bool plus) {
  Members(out, plus).Add("FileID", v.FileID).List("FilePath", v.FilePath).Add("Volume", v.Volume);
}

// Without plus only the values appear, so their position is all that identifies them. Changing the
// order of these calls changes the meaning of the text for anyone reading it.
void GoFormat(std::string& out, const FileEvent& v, bool plus) {
  Members(out, plus)
      .Add("FileID", v.FileID)
      .List("ChunkIDs", v.ChunkIDs)
      .Add("TierID", v.TierID)
      .Add("TargetId", v.TargetId)
      .Add("AgentName", v.AgentName)
      .Add("VolName", v.VolName)
      .Add("TargetName", v.TargetName)
      .Add("BucketName", v.BucketName)
      .Add("Size", v.Size)
      .Add("JobID", v.JobID)
      .Add("JobStartTime", v.JobStartTime)
      .Add("JobEndTime", v.JobEndTime)
      .Add("IsUpload", v.IsUpload)
      .Add("IsDelete", v.IsDelete)
      .Add("Time", v.Time);
}

// JobID comes before Isfile, the same order as in the JSON form.
void GoFormat(std::string& out, const MetadataEvent& v, bool plus) {
  Members(out, plus)
      .Add("FileID", v.FileID)
      .Add("ParentID", v.ParentID)
      .Add("Name", v.Name)
      .Add("JobID", v.JobID)
      .Add("Isfile", v.Isfile);
}

}  // namespace calmsg
