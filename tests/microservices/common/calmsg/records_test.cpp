/*
 * Checks the message records in both directions: Marshal must give fixed keys in a fixed order,
 * and Decode must fill the records or refuse the body. It also pins how the records print through
 * gofmt::Sprintf. The helpers Doc and Text unwrap results, so that a test can compare plain
 * values. Much of the detail is about telling an absent list or document from an empty one.
 */
#include <gtest/gtest.h>

#include "microservices/common/calmsg/calmsg.h"
#include "shared/gofmt/gofmt.h"

namespace calmsg {
namespace {

Document Doc(std::string_view text) {
  auto d = ParseDocument(text);
  EXPECT_TRUE(d.has_value() && d->has_value()) << text;
  // The result holds an optional document, hence the two stars. If either layer is empty, the
  // expectation above has already failed and an empty Document is returned, so nothing missing is
  // dereferenced.
  return d && *d ? **d : Document();
}

template <class T>
std::string Text(const T& v) {
  auto t = Marshal(v);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

TEST(Records, WrittenWithTheirKeysInOrder) {
  MetadataInfo m{.FileID = "f", .Source = 0, .ParentID = "root", .Name = "a&b", .Isfile = true, .Metadata = {}};
  // A Source of 0 is left out of the text, unlike the other members, which are written even when
  // empty. Once it is 5 it appears between fileid and parentid.
  EXPECT_EQ(Text(m), R"({"fileid":"f","parentid":"root","name":"a\u0026b","isfile":true,"metadata":null})");
  m.Source = 5;
  m.Metadata = Doc(R"({"b":1,"a":"<"})");
  EXPECT_EQ(Text(m), R"({"fileid":"f","source":5,"parentid":"root","name":"a\u0026b","isfile":true,)"
                     R"("metadata":{"a":"\u003c","b":1}})");
  m.Metadata = Document();
  EXPECT_TRUE(Text(m).ends_with(R"(,"metadata":{}})")) << Text(m);

  // The braces fill members by position, so these lines also depend on the order in which the
  // members are declared.
  EXPECT_EQ(Text(File{"x"}), R"({"fileid":"x"})");
  EXPECT_EQ(Text(FileChunkInfo{"c", 3}), R"({"chunkid":"c","offset":3})");
  EXPECT_EQ(Text(ChunkInfo{"c", 1, "h"}), R"({"chunkid":"c","offset":1,"hash":"h"})");
  EXPECT_EQ(Text(Chunk{"c"}), R"({"chunkid":"c"})");
  EXPECT_EQ(Text(DeleteObjectInput{"f", 18446744073709551615u, true, false, true}),
            R"({"fileid":"f","runid":18446744073709551615,"undotx":true,"adminrecall":false,"metadata_sent":true})");
  EXPECT_EQ(Text(DeleteObjectsByTierInput{4294967295u}), R"({"tierid":4294967295})");
  EXPECT_EQ(Text(UpdateMetaMOX{"n", "p", true, "f"}), R"({"type":"n","parentid":"p","isfile":true,"fileid":"f"})");
  EXPECT_EQ(Text(FileForPath{"f", true}), R"({"fileid":"f","onlyvol":true})");
  // A path list without a value is written as null, an empty one as [].
  EXPECT_EQ(Text(FilePathResp{"f", std::nullopt, "v"}), R"({"fileid":"f","filepath":null,"volume":"v"})");
  EXPECT_EQ(Text(FilePathResp{"f", std::vector<std::string>{}, "v"}), R"({"fileid":"f","filepath":[],"volume":"v"})");
  EXPECT_EQ(Text(FilePathResp{"f", std::vector<std::string>{"a", "b"}, "v"}),
            R"({"fileid":"f","filepath":["a","b"],"volume":"v"})");
  EXPECT_EQ(Text(std::optional<std::vector<FileChunkInfo>>()), "null");
}

TEST(Records, EventsWriteEveryMember) {
  FileEvent e;
  // An event with nothing set still writes all its members, zeros and empty strings included, and
  // null for the chunk list.
  EXPECT_EQ(Text(e), R"({"file_id":"","chunkids":null,"tier_id":0,"target_id":0,"agentname":"","vol_name":"",)"
                     R"("target_name":"","bucket_name":"","file_size":0,"file_job_id":0,"jobstarttime":"",)"
                     R"("jobendtime":"","is_upload":false,"is_delete":false,"time_stamp":""})");
  e.ChunkIDs = std::vector<FileChunkInfo>{{"c1", 1}, {"c2", 2}};
  e.Size = 18446744073709551615u;
  EXPECT_NE(Text(e).find(R"("chunkids":[{"chunkid":"c1","offset":1},{"chunkid":"c2","offset":2}])"), std::string::npos);
  // The largest uint64 keeps all its digits; through a double it would be rounded.
  EXPECT_NE(Text(e).find(R"("file_size":18446744073709551615)"), std::string::npos);
  EXPECT_EQ(Text(MetadataEvent{"f", "p", "<n>", 7, true}),
            R"({"fileid":"f","parentid":"p","name":"\u003cn\u003e","meta_job_id":7,"isfile":true})");
}

TEST(Records, ReadByTheRules) {
  File f;
  ASSERT_EQ(Decode(R"({"FILEID":"x"})", f), nullptr);
  EXPECT_EQ(f.FileID, "x");
  File g;
  EXPECT_NE(Decode(R"({"fileid":5})", g), nullptr);

  struct Case {
    std::string body;
    bool ok;
  };
  // The last case is the largest uint64 and passes; one more is refused, as are a sign, a fraction
  // and a number in quotes.
  const Case runid[] = {
      {R"({"fileid":"f","runid":-1})", false},
      {R"({"fileid":"f","runid":1.5})", false},
      {R"({"fileid":"f","runid":18446744073709551616})", false},
      {R"({"fileid":"f","runid":"12"})", false},
      {R"({"fileid":"f","runid":18446744073709551615})", true},
  };
  for (const Case& c : runid) {
    DeleteObjectInput d;
    EXPECT_EQ(Decode(c.body, d) == nullptr, c.ok) << c.body;
  }
  DeleteObjectInput d;
  // Members missing from the body are no error and keep their zero values.
  ASSERT_EQ(Decode(R"({"fileid":"f"})", d), nullptr);
  EXPECT_EQ(d.FileId, "f");
  EXPECT_EQ(d.RunId, 0u);
  EXPECT_FALSE(d.UndoTx || d.AdminRecall || d.MetadataSent);

  DeleteObjectsByTierInput t;
  EXPECT_NE(Decode(R"({"tierid":4294967296})", t), nullptr);

  UpdateMetaMOX u;
  // Name is read from the key "type". A "name" member is unknown to this record and is skipped,
  // which the second decode shows by leaving Name empty.
  ASSERT_EQ(Decode(R"({"type":"new","name":"ignored","fileid":"f"})", u), nullptr);
  EXPECT_EQ(u.Name, "new");
  UpdateMetaMOX v;
  ASSERT_EQ(Decode(R"({"name":"ignored"})", v), nullptr);
  EXPECT_EQ(v.Name, "");

  MetadataInfo m;
  // Decode reads the first value and ignores the second object. The member big comes back as
  // 9007199254740992, because numbers in a document are doubles.
  ASSERT_EQ(Decode(R"({"fileid":"f","metadata":{"big":9007199254740993,"x":[1,"a"]}} {"second":1})", m), nullptr);
  ASSERT_TRUE(m.Metadata.has_value());
  EXPECT_EQ(MarshalDocument(m.Metadata), R"({"big":9007199254740992,"x":[1,"a"]})");
  MetadataInfo n;
  ASSERT_EQ(Decode(R"({"metadata":null})", n), nullptr);
  // A null leaves the member without a document, whereas {} below gives one that is present and
  // empty.
  EXPECT_FALSE(n.Metadata.has_value());
  MetadataInfo e;
  ASSERT_EQ(Decode(R"({"metadata":{}})", e), nullptr);
  ASSERT_TRUE(e.Metadata.has_value());
  EXPECT_TRUE(e.Metadata->Empty());
  MetadataInfo bad;
  // The metadata member takes an object or null, so an array is refused.
  EXPECT_NE(Decode(R"({"metadata":[1]})", bad), nullptr);
  EXPECT_NE(Decode(R"({"source":-5})", bad), nullptr);

  UploadFinishObjectInput in;
  EXPECT_NE(Decode(R"({"chunkid":"c"})", in.Chunks), nullptr);  // an object is no list
  // The refused body leaves the list without a value, not present and empty.
  EXPECT_FALSE(in.Chunks.has_value());
}

TEST(Records, ChunkListsRoundTrip) {
  std::optional<std::vector<FileChunkInfo>> list;
  // The null element becomes a record with zero values and keeps its place, so the list has three
  // entries. Keys match regardless of case here too, and the list is written back with the
  // standard spelling.
  ASSERT_EQ(Decode(R"([{"chunkid":"a","offset":1},{"CHUNKID":"b","Offset":2},null])", list), nullptr);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].ChunkID, "b");
  EXPECT_EQ((*list)[1].Offset, 2);
  EXPECT_EQ(Text(list), R"([{"chunkid":"a","offset":1},{"chunkid":"b","offset":2},{"chunkid":"","offset":0}])");
  std::optional<std::vector<FileChunkInfo>> bad;
  EXPECT_NE(Decode(R"([{"chunkid":"a","offset":0.5}])", bad), nullptr);
}

TEST(Records, GoFormats) {
  FileForPath p{"f", true};
  EXPECT_EQ(gofmt::Sprintf("%v", p), "{f true}");
  // The names printed by %+v are those of the C++ members, such as FileID, not the JSON keys.
  EXPECT_EQ(gofmt::Sprintf("%+v", p), "{FileID:f OnlyVol:true}");
  MetadataInfo m{.FileID = "f", .Source = 2, .ParentID = "root", .Name = "n", .Isfile = false, .Metadata = {}};
  // An absent document prints as map[], and further down an absent path list prints as []; neither
  // shows as nil.
  EXPECT_EQ(gofmt::Sprintf("%v", m), "{f 2 root n false map[]}");
  m.Metadata = Doc(R"({"b":[1,"x",null],"a":{"c":true},"d":1e21})");
  // Map keys are printed in sorted order, and a null inside the document prints as <nil>.
  EXPECT_EQ(gofmt::Sprintf("%+v", m),
            "{FileID:f Source:2 ParentID:root Name:n Isfile:false Metadata:map[a:map[c:true] b:[1 x <nil>] d:1e+21]}");
  FilePathResp r{"f", std::nullopt, "v"};
  EXPECT_EQ(gofmt::Sprintf("%v", r), "{f [] v}");
  r.FilePath = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(gofmt::Sprintf("%v", r), "{f [a b] v}");
  DeleteObjectInput d{"f", 3, true, false, false};
  EXPECT_EQ(gofmt::Sprintf("%+v", d), "{FileId:f RunId:3 UndoTx:true AdminRecall:false MetadataSent:false}");
}

}  // namespace
}  // namespace calmsg
