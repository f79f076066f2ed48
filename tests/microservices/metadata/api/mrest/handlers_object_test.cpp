// The object routes over real HTTP: body reading, member tests, replies, and
// round trips through the CAL and the store.
#include "api_fixture.h"

namespace mresttest {
namespace {

constexpr char kGet[] = "/api/v1/objects/get_metadata";
constexpr char kPut[] = "/api/v1/objects/put_metadata";
constexpr char kCommit[] = "/api/v1/objects/upload_chunk/commit";
constexpr char kCommitDB[] = "/api/v1/objects/upload_chunk/commit_db";
constexpr char kCommitES[] = "/api/v1/objects/upload_chunk/commit_es";
constexpr char kChunks[] = "/api/v1/objects/get_chunkinfo";
constexpr char kDelete[] = "/api/v1/objects/delete";
// Takes a fileid like kDelete, but the tests here call it with the role "executeadmin", where the
// object routes are called as "server".
constexpr char kMetaDelete[] = "/api/v1/metadata/delete";

// One row of the refusal table. A row that leaves out role is posted as "server"; body is a
// std::string because several rows splice in ok_entry.
struct Refusal {
  const char* name;
  const char* path;
  std::string body;
  const char* code;
  // Compared with the second value of ErrorOf. For a decode refusal that is the opening of the
  // reply's "detail", while the reply's own "message" reads "Input data format is invalid", as the
  // 32-bit offset test below spells out.
  const char* message;
  const char* role = "server";
};

// Posts each row and expects 400 with its code and text. The rows also pin the order of the
// checks: {"runid":0} lacks parentid and name as well, yet the run is what gets reported, and an
// entry with neither parentid nor name is refused for the parent first.
TEST_F(ApiTest, RefusedBodiesGiveTheirCodeAndMessage) {
  // A valid chunk entry, so that in the jobid rows the job id is the sole reason to refuse. In
  // "second entry without chunk id" it comes first, which shows that the check goes on past a good
  // entry.
  const std::string ok_entry = "{\"chunkid\":\"c1\",\"offset\":1}";
  const std::vector<Refusal> cases = {
      {"empty body", kGet, "", "ErrInvalidInputFormat", "Error decoding the input json"},
      {"not json", kChunks, "{", "ErrInvalidInputFormat", "Error decoding the input json"},
      {"null body", kGet, "null", "ErrInputError", "No fileid in the request"},
      {"no fileid chunks", kChunks, "{}", "ErrInputError", "No fileid in the request"},
      {"no fileid delete", kDelete, "{\"runid\":3}", "ErrInputError", "No fileid in the request"},
      {"no fileid metadata delete", kMetaDelete, "{}", "ErrInputError", "No fileid in the request", "executeadmin"},
      {"jobid negative", kCommit, "{\"jobid\":-1,\"entries\":[" + ok_entry + "]}", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"jobid fraction", kCommit, "{\"jobid\":1.5,\"entries\":[" + ok_entry + "]}", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"jobid text", kCommitDB, "{\"jobid\":\"12\",\"entries\":[" + ok_entry + "]}", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"tierid too wide", kPut, "{\"runid\":1,\"tierid\":4294967296}", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"jobid zero", kCommit, "{\"jobid\":0,\"entries\":[" + ok_entry + "]}", "ErrInputError",
       "Invalid jobid in the request"},
      {"jobid zero es", kCommitES, "{\"entries\":[" + ok_entry + "]}", "ErrInputError", "Invalid jobid in the request"},
      {"no entries", kCommitDB, "{\"jobid\":5,\"entries\":[]}", "ErrInvalidInputFormat",
       "No chunk details in the request"},
      {"no entries es", kCommitES, "{\"jobid\":5}", "ErrInvalidInputFormat", "No chunk details in the request"},
      {"second entry without chunk id", kCommit,
       "{\"jobid\":5,\"entries\":[" + ok_entry + ",{\"chunkid\":\"\",\"offset\":2}]}", "ErrInputError",
       "Invalid chunk details in the request"},
      {"offset zero", kCommitDB, "{\"jobid\":5,\"entries\":[{\"chunkid\":\"c\",\"offset\":0}]}", "ErrInputError",
       "Invalid chunk details in the request"},
      {"offset negative", kCommit, "{\"jobid\":5,\"entries\":[{\"chunkid\":\"c\",\"offset\":-4}]}", "ErrInputError",
       "Invalid chunk details in the request"},
      {"put runid first", kPut, "{\"runid\":0}", "ErrInputError", "Invalid jobid in the request"},
      {"put no parent", kPut, "{\"runid\":2,\"entry\":{\"fileid\":\"f\"}}", "ErrInputError",
       "No parentid in the request"},
      {"put no name", kPut, "{\"runid\":2,\"entry\":{\"parentid\":\"root\"}}", "ErrInputError",
       "No name in the request"},
  };
  for (const Refusal& c : cases) {
    Reply r = Post(c.path, c.body, c.role);
    // EXPECT rather than ASSERT, with the row's name in the output, so one failing row does not
    // hide the rows after it.
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    auto [code, message] = ErrorOf(r);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// An empty body is a decode error like malformed text; what tells it apart is the detail, which
// must carry the decoder's "EOF".
TEST_F(ApiTest, EmptyBodyReplyNamesTheDecoderEnd) {
  Reply r = Post(kGet, "");
  ASSERT_EQ(r.status, 400);
  EXPECT_NE(r.Json()["error"].value("detail", "").find("EOF"), std::string::npos) << r.body;
}

// The put body is lenient input on purpose: the key is spelled "FileID", "unknown" is no known
// field and a second JSON value follows the first. The put must still succeed, and the get must
// show the normalised entry.
TEST_F(ApiTest, PutThenGetRoundTrip) {
  const std::string id = mcaltest::NewID();
  // Kept as text because it goes into the request and again into the expected reply, where it must
  // replace the 9 sent as "source".
  const std::string tier = std::to_string(R().tier);
  Reply put =
      Post(kPut, "{\"runid\":" + std::to_string(R().run) + ",\"tierid\":" + tier + ",\"entry\":{\"FileID\":\"" + id +
                     "\",\"source\":9,\"parentid\":\"root\",\"name\":\"a<b&c\",\"isfile\":true,"
                     "\"metadata\":{\"z\":1,\"a\":\"x<y\"}},\"unknown\":1} {\"second\":1}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("Content-Type"), "application/json; charset=UTF-8");
  // Compared byte for byte, including the newline that ends the reply.
  EXPECT_EQ(put.body, "{\"fileid\":\"" + id + "\"}\n");

  Reply get = Post(kGet, "{\"fileid\":\"" + id + "\"}");
  ASSERT_EQ(get.status, 200) << get.body;
  // The get's content type has no space after the semicolon, unlike the put's above. Both
  // spellings are part of what is tested, so they must not be unified.
  EXPECT_EQ(get.Header("Content-Type"), "application/json;charset=UTF-8");
  // The stored tier is "tierid", not the entry's "source"; metadata keys
  // sorted; < > & escaped.
  EXPECT_EQ(get.body, "{\"fileid\":\"" + id + "\",\"source\":" + tier +
                          ",\"parentid\":\"root\",\"name\":\"a\\u003cb\\u0026c\",\"isfile\":true,"
                          "\"metadata\":{\"a\":\"x\\u003cy\",\"z\":1}}\n");
}

// The entry's (the chunk list's) text is made once and written whole in
// both info lines of a put (a commit).
TEST_F(ApiTest, PutAndCommitLogTheWholeEntryInBothInfoLines) {
  // One chunk serves both entries of the commit case, at offsets 1 and 2; a commit may name the
  // same chunk twice.
  const std::string id = mcaltest::NewID(), chunk = NewChunk(10);
  const struct {
    const char* path;
    std::string body;
    // The two log prefixes, the text that closes the second line, and a piece the logged entry
    // must contain. The views point into literals or into id and chunk above, which outlive the
    // loop. The put has its own second_end because an escaped newline stands before the closing
    // quote in its second line, and that must stay out of the comparison.
    std::string_view first, second, second_end, part;
  } cases[] = {
      {kPut,
       "{\"runid\":" + std::to_string(R().run) + ",\"tierid\":" + std::to_string(R().tier) +
           ",\"entry\":{\"FileID\":\"" + id +
           "\",\"parentid\":\"root\",\"name\":\"n1\",\"isfile\":true,\"metadata\":{\"k\":2}}}",
       "Received Put MetaData call for ", "Successfully stored metadata info ", "\\n\" source=", id},
      {kCommit,
       "{\"jobid\":" + std::to_string(R().run) + ",\"entries\":[{\"chunkid\":\"" + chunk +
           "\",\"offset\":1},{\"chunkid\":\"" + chunk + "\",\"offset\":2}]}",
       "Received Chunk commit request, ", "Processed Chunk commit request successfully, ", "\" source=", chunk},
  };
  // Cuts out what stands between prefix and end in the single matching line. With no match, or
  // more than one, it returns a count such as "(0 lines)" instead, so a failure shows what was
  // found.
  const auto text = [](const std::vector<std::string>& lines, std::string_view prefix, std::string_view end) {
    if (lines.size() != 1) return std::string("(" + std::to_string(lines.size()) + " lines)");
    const size_t b = lines[0].find(prefix) + prefix.size();
    return lines[0].substr(b, lines[0].find(end, b) - b);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opened before the request so that the lines the request writes are caught, and anew for each
    // route.
    mcaltest::LogCapture log;
    Reply r = Post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string first = text(log.Find("info", c.first), c.first, "\" source=");
    const std::string second = text(log.Find("info", c.second), c.second, c.second_end);
    EXPECT_EQ(first, second) << log.All();
    // Equality alone is not enough: if neither line were logged, both texts would be "(0 lines)"
    // and compare equal. Looking for the id or the chunk rules that out.
    EXPECT_NE(first.find(c.part), std::string::npos) << first;
  }
}

// Pins just that the failure is reported with some code; which status and code it is stays open
// here.
TEST_F(ApiTest, GetOfUnknownEntryIsTheCALsError) {
  Reply r = Post(kGet, "{\"fileid\":\"" + mcaltest::NewID() + "\"}");
  EXPECT_NE(r.status, 200);
  EXPECT_NE(ErrorOf(r).first, "") << r.body;
}

// Sends one body three times. The "fileid" in it must be ignored, and the set ends with three
// members only if no id was given twice.
TEST_F(ApiTest, CommitGivesANewFileIdEachTime) {
  const std::string c1 = NewChunk(10), c2 = NewChunk(20);
  const std::string body = "{\"jobid\":" + std::to_string(R().run) + ",\"fileid\":\"sent-id\",\"entries\":[" +
                           "{\"chunkid\":\"" + c1 + "\",\"offset\":1},{\"chunkid\":\"" + c2 + "\",\"offset\":11}]}";
  std::set<std::string> ids;
  // commit_db is called twice with the same body to show that a repeated commit on one route gets
  // a new id too.
  for (const char* path : {kCommit, kCommitDB, kCommitDB}) {
    Reply r = Post(path, body);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
    ASSERT_EQ(r.body.back(), '\n');
    std::string id = r.Json().value("fileid", "");
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u) << r.body;
    EXPECT_NE(id, "sent-id");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);

  // The set is sorted, so its first id may come from any of the three commits. The expected list
  // holds for each of them, since they sent the same entries.
  Reply chunks = Post(kChunks, "{\"fileid\":\"" + *ids.begin() + "\"}");
  ASSERT_EQ(chunks.status, 200) << chunks.body;
  EXPECT_EQ(chunks.body, "[{\"chunkid\":\"" + c1 + "\",\"offset\":1},{\"chunkid\":\"" + c2 + "\",\"offset\":11}]\n");
}

// The file journal keeps an offset in 32 bits: a commit that stores its list
// refuses a wider offset as a body that cannot be read (never worth a retry),
// with recorded chunks, so only the width can refuse it.
TEST_F(ApiTest, CommitOfAnOffsetBeyondThirtyTwoBitsIsADecodeRefusal) {
  const std::string c1 = NewChunk(10), c2 = NewChunk(20);
  // Takes the offset as text so that values too wide for an int can be sent unchanged. The first
  // entry stays valid, leaving the second as the one that can be refused.
  auto body = [&](const std::string& offset) {
    return "{\"jobid\":" + std::to_string(R().run) + ",\"entries\":[{\"chunkid\":\"" + c1 +
           "\",\"offset\":1},{\"chunkid\":\"" + c2 + "\",\"offset\":" + offset + "}]}";
  };
  // The rows sit on the edges of a signed 32-bit number: 2147483647 is the largest and passes,
  // 2147483648 and -2147483649 are each one step outside. The negative one is refused by the
  // decoder, not as "Invalid chunk details" like the -4 in the refusal table. commit_es takes
  // 4294967296.
  const struct {
    const char* path;
    const char* offset;
    int status;
  } cases[] = {
      {kCommit, "2147483648", 400},   {kCommitDB, "4294967296", 400}, {kCommit, "-2147483649", 400},
      {kCommitDB, "2147483647", 200}, {kCommitES, "4294967296", 200},
  };
  for (const auto& c : cases) {
    Reply r = Post(c.path, body(c.offset));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.offset << ": " << r.body;
    if (c.status != 400) continue;
    // The whole reply is compared, so the wording of the detail, with the number as sent and the
    // field's name and type, is fixed for callers.
    EXPECT_EQ(r.body, std::string("{\"error\":{\"code\":\"ErrInvalidInputFormat\",\"message\":\"Input data format is "
                                  "invalid\",\"detail\":\"Error decoding the input json, json: cannot unmarshal "
                                  "number ") +
                          c.offset + " into field FileChunkInfo.offset of type int32\"}}\n")
        << c.path;
  }
}

// An empty chunk id and a zero offset pass here, while commit and commit_db refuse them. The
// refusal table shows that commit_es still wants a non-zero jobid and at least one entry. Its
// reply has no body, so no file id is given back.
TEST_F(ApiTest, CommitESAcceptsWhatTheOthersRefuse) {
  Reply r =
      Post(kCommitES, "{\"jobid\":" + std::to_string(R().run) + ",\"entries\":[{\"chunkid\":\"\",\"offset\":0}]}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
}

TEST_F(ApiTest, DeleteWithOnlyFileIdMarksForCleanup) {
  // Runs the same steps over both delete routes, each with its own role and a freshly put file, so
  // the second delete does not meet a file the first has already handled.
  for (auto [path, role] : {std::pair{kDelete, "server"}, std::pair{kMetaDelete, "executeadmin"}}) {
    const std::string id = mcaltest::NewID();
    ASSERT_EQ(
        Post(kPut, "{\"runid\":" + std::to_string(R().run) + ",\"tierid\":" + std::to_string(R().tier) +
                       ",\"entry\":{\"fileid\":\"" + id + "\",\"parentid\":\"root\",\"name\":\"d\",\"isfile\":true}}")
            .status,
        200);
    Reply r = Post(path, "{\"fileid\":\"" + id + "\"}", role);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body, "");
  }
}

// An undo removes the file's metadata entry only when the caller says the
// metadata was sent ("metadata_sent"); otherwise the entry stays readable.
TEST_F(ApiTest, UndoRemovesTheMetadataEntryOnlyWhenItWasSent) {
  struct Case {
    // Spliced in right after the fileid value, which is why each text starts with a comma.
    const char* flags;
    bool entry_left;
  };
  const Case cases[] = {
      {",\"undotx\":true,\"metadata_sent\":true", false},
      {",\"undotx\":true,\"metadata_sent\":false", true},
      {",\"undotx\":true", true},
  };
  for (const Case& c : cases) {
    const std::string id = mcaltest::NewID();
    ASSERT_EQ(
        Post(kPut, "{\"runid\":" + std::to_string(R().run) + ",\"tierid\":" + std::to_string(R().tier) +
                       ",\"entry\":{\"fileid\":\"" + id + "\",\"parentid\":\"root\",\"name\":\"u\",\"isfile\":true}}")
            .status,
        200);
    Reply r = Post(kDelete, "{\"fileid\":\"" + id + "\"" + c.flags + "}");
    EXPECT_EQ(r.status, 200) << c.flags << ": " << r.body;
    Reply get = Post(kGet, "{\"fileid\":\"" + id + "\"}");
    // A status other than 200 counts as the entry being gone; the error's kind is not compared.
    EXPECT_EQ(get.status == 200, c.entry_left) << c.flags << ": " << get.body;
  }
}

TEST_F(ApiTest, StoreErrorGivesItsStatus) {
  // Close the store as a failed re-initialisation would leave it.
  {
    // The hold ends with this block, so the request below is sent with the store closed but no
    // longer held.
    db::ExclusiveHold h;
    tazusql::Instance()->Fini();
  }
  Reply r = Post(kGet, "{\"fileid\":\"" + mcaltest::NewID() + "\"}");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(ErrorOf(r).first, "ErrDBAccessFailed") << r.body;
}

// A parent that is not there is the caller's mistake (400); a parent check
// the store cannot answer is the store's (429, so callers retry).
TEST_F(ApiTest, ParentCheckFailureIsTheStoresUnlessTheParentIsMissing) {
  auto& pool = *tazusql::Instance()->db;
  const struct {
    const char* name;
    // Whether the journal table is renamed away during the request, which makes the parent lookup
    // fail instead of finding nothing.
    bool table_away;
    int status;
    const char* code;
    const char* detail;
  } cases[] = {
      {"parent missing", false, 400, "ErrInputError", "Invalid parentid"},
      {"parent check fails", true, 429, "ErrDBAccessFailed", "Error obtaining metadata details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.table_away) {
      ASSERT_TRUE(pool.Exec("RENAME TABLE core_metadata_journal TO core_metadata_journal_away"));
    }
    // The parentid is a new id in both rows, so the parent never exists; the table's absence alone
    // turns the 400 into a 429.
    Reply r = Post(kPut, "{\"runid\":" + std::to_string(R().run) + ",\"tierid\":" + std::to_string(R().tier) +
                             ",\"entry\":{\"fileid\":\"" + mcaltest::NewID() + "\",\"parentid\":\"" +
                             mcaltest::NewID() + "\",\"name\":\"f\",\"isfile\":true}}");
    // The table goes back before the reply is looked at, so it is in place again whatever the
    // checks below find.
    if (c.table_away) {
      ASSERT_TRUE(pool.Exec("RENAME TABLE core_metadata_journal_away TO core_metadata_journal"));
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r).first, c.code) << r.body;
    EXPECT_EQ(ErrorOf(r).second, c.detail) << r.body;
  }
}

}  // namespace
}  // namespace mresttest
