/*
 * Exercises the reading half of calmsg: raw text goes through Parse or ParseFirst, records are
 * filled by Decode with a FieldReader, and free-form objects are kept as a Document. Tables of
 * cases pin what is accepted, what is refused and the error texts. The local Probe record gives
 * the reader tests one field per checked type. The depth tests run on a thread with little stack,
 * so the outcome also depends on the walks not recursing.
 */
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include "microservices/common/calmsg/calmsg.h"

// The tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace calmsg {
namespace {

// Nested(2) gives {"m":{"m":1}}. An empty inner is replaced by the number 1, which adds no level,
// so the text is exactly depth objects deep.
std::string Nested(int depth, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"m\":";
  s += inner.empty() ? "1" : inner;
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs fn on a thread with a small stack, so a walk that recursed once per
// level would overflow it.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // pthread_create takes a plain function pointer, so this lambda captures nothing and gets fn
  // through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  // The join must come before the return, because the thread uses fn and the caller's locals that
  // fn captured by reference.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, DepthLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 10000 levels is the last accepted depth, for arrays and objects alike, and 10001 is the first
  // refused. The case of 100000 shows that text far past the limit gives an error instead of
  // exhausting the stack.
  const Case cases[] = {
      {NestedArrays(10000), true}, {NestedArrays(10001), false}, {Nested(10000), true},
      {Nested(10001), false},      {Nested(100000), false},
  };
  for (const Case& c : cases) {
    OnSmallStack([&] {
      auto first = ParseFirst(c.text);
      auto whole = Parse(c.text);
      EXPECT_EQ(first.has_value(), c.ok) << c.text.size();
      EXPECT_EQ(whole.has_value(), c.ok) << c.text.size();
      // The expectations above do not stop the test, so first is checked again before error() is
      // read from it.
      if (!c.ok && !first) {
        EXPECT_EQ(first.error()->Error(), "json: exceeded max depth");
      }
    });
  }
}

TEST(Parse, FirstValueOnly) {
  struct Case {
    std::string body;
    bool first_ok;
    bool whole_ok;
  };
  // ParseFirst ends at the close of the first value and ignores what follows, while Parse lets
  // nothing but white space follow. That is why two objects in a row pass the one and fail the
  // other. 1e400 is beyond the range of a double and is refused, not turned into infinity.
  const Case cases[] = {
      {R"({"fileid":"a"})", true, true},
      {" \n{\"fileid\":\"a\"} \t", true, true},
      {R"({"fileid":"a"}{"fileid":"b"})", true, false},
      {R"({"fileid":"a"} trailing garbage)", true, false},
      {R"({"fileid":"a")", false, false},
      {"", false, false},
      {"  ", false, false},
      {"nul", false, false},
      {"{\"a\":1,}", false, false},
      {"{/*c*/}", false, false},
      {"1e400", false, false},
      {"\xEF\xBB\xBF{}", false, false},  // a byte-order mark is no JSON
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFirst(c.body).has_value(), c.first_ok) << c.body;
    EXPECT_EQ(Parse(c.body).has_value(), c.whole_ok) << c.body;
  }
  EXPECT_EQ(ParseFirst("").error()->Error(), "EOF");
  EXPECT_EQ(Parse(" ").error()->Error(), "unexpected end of JSON input");
  // The offending byte EF is reported as the character U+00EF, which is C3 AF in UTF-8.
  EXPECT_EQ(Parse("\xEF\xBB\xBF{}").error()->Error(), "invalid character '\xC3\xAF' looking for beginning of value");
}

TEST(Parse, RepairsInvalidTextInsideStrings) {
  struct Case {
    std::string body;
    std::string want;  // the member "s" as read
  };
  const Case cases[] = {
      {"{\"s\":\"a\xFFz\"}", "a\xEF\xBF\xBDz"},
      {R"({"s":"\ud800x"})", "\xEF\xBF\xBDx"},
      {R"({"s":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"s":"\ud800\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"s":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
      {"{\"s\":\"\xC3\xA9\"}", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto j = ParseFirst(c.body);
    ASSERT_TRUE(j.has_value()) << c.body << ": " << j.error()->Error();
    EXPECT_EQ((*j)["s"].get<std::string>(), c.want) << c.body;
  }
}

// A record with every kind of checked field, to drive the readers.
struct Probe {
  int64_t I = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  uint8_t U8 = 0;
  double D = 0;
  bool B = false;
  std::string S;
};
// The name given to the reader is the prefix seen in error texts, as in Probe.u32. The reads are
// not checked one by one: failures gather in the shared failure argument, and later fields are
// still filled.
void ReadJSON(const Json& j, Probe& v, tazuerr::Err& failure) {
  FieldReader r(j, "Probe", failure);
  r.Read("i", v.I);
  r.Read("i32", v.I32);
  r.Read("u32", v.U32);
  r.Read("u64", v.U64);
  r.Read("u8", v.U8);
  r.Read("d", v.D);
  r.Read("b", v.B);
  r.Read("s", v.S);
}

TEST(FieldReader, CheckedNumbersAndTypes) {
  struct Case {
    std::string body;
    bool ok;
    Probe want;
  };
  // The largest value of a type passes and the next one fails; 4294967297 must not wrap round to 1
  // in a uint32. Integer fields want an integer literal, so 1.0 and 1e2 fail although they are
  // whole, while -0 is accepted even for an unsigned field. A null leaves the field at zero, and
  // unknown members are skipped.
  const Case cases[] = {
      {R"({"i":-9223372036854775808})", true, {.I = INT64_MIN}},
      {R"({"i":9223372036854775807})", true, {.I = INT64_MAX}},
      {R"({"i":9223372036854775808})", false, {}},
      {R"({"i":1.5})", false, {}},
      {R"({"i":1.0})", false, {}},
      {R"({"i":1e2})", false, {}},
      {R"({"i":-0,"u64":-0})", true, {}},
      {R"({"i":"12"})", false, {}},
      {R"({"i32":2147483647})", true, {.I32 = 2147483647}},
      {R"({"i32":-2147483649})", false, {}},
      {R"({"u32":4294967295})", true, {.U32 = 4294967295u}},
      {R"({"u32":4294967296})", false, {}},
      {R"({"u32":4294967297})", false, {}},
      {R"({"u32":-1})", false, {}},
      {R"({"u64":18446744073709551615})", true, {.U64 = 18446744073709551615u}},
      {R"({"u64":18446744073709551616})", false, {}},
      {R"({"u64":-1})", false, {}},
      {R"({"u64":1.7})", false, {}},
      {R"({"u8":255})", true, {.U8 = 255}},
      {R"({"u8":256})", false, {}},
      {R"({"d":12345678901234567890})", true, {.D = 12345678901234567890.0}},
      {R"({"d":-0.5})", true, {.D = -0.5}},
      {R"({"d":"1"})", false, {}},
      {R"({"b":true,"s":"x"})", true, {.B = true, .S = "x"}},
      {R"({"b":1})", false, {}},
      {R"({"b":"true"})", false, {}},
      {R"({"s":5})", false, {}},
      {R"({"s":["x"]})", false, {}},
      {R"({"s":{}})", false, {}},
      {R"({"i":null,"b":null,"s":null,"u32":null})", true, {}},
      {R"({"unknown":[1,2,{"x":1}],"S":"y"})", true, {.S = "y"}},
      {R"(null)", true, {}},
      {R"([])", false, {}},
      {R"("text")", false, {}},
      {R"(3)", false, {}},
  };
  for (const Case& c : cases) {
    Probe p;
    tazuerr::Err err = Decode(c.body, p);
    EXPECT_EQ(err == nullptr, c.ok) << c.body << (err ? ": " + err->Error() : "");
    // A failed decode can leave the record partly filled, so its fields are compared just for the
    // accepted cases.
    if (!c.ok) continue;
    EXPECT_EQ(p.I, c.want.I) << c.body;
    EXPECT_EQ(p.I32, c.want.I32) << c.body;
    EXPECT_EQ(p.U32, c.want.U32) << c.body;
    EXPECT_EQ(p.U64, c.want.U64) << c.body;
    EXPECT_EQ(p.U8, c.want.U8) << c.body;
    EXPECT_EQ(p.D, c.want.D) << c.body;
    EXPECT_EQ(p.B, c.want.B) << c.body;
    EXPECT_EQ(p.S, c.want.S) << c.body;
  }
}

TEST(FieldReader, FailureNamesFieldAndKeepsFilling) {
  Probe p;
  tazuerr::Err err = Decode(R"({"u32":-1,"s":"still read","b":"x"})", p);
  ASSERT_NE(err, nullptr);
  // Both u32 and b are wrong here; the error keeps the first of them.
  EXPECT_EQ(err->Error(), "json: cannot unmarshal number -1 into field Probe.u32 of type uint32");
  EXPECT_EQ(p.S, "still read");
  EXPECT_EQ(p.U32, 0u);
}

TEST(FieldReader, KeyMatching) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An exact key beats one that differs in case, whichever comes first in the text. Without an
  // exact key, the one differing in case is used.
  const Case cases[] = {
      {R"({"s":"exact"})", "exact"},
      {R"({"S":"upper"})", "upper"},
      {R"({"S":"upper","s":"exact"})", "exact"},
      {R"({"s":"exact","S":"upper"})", "exact"},
      {R"({"s":null,"S":"upper"})", ""},  // the exact member wins, and null leaves zero
      {R"({"ss":"no"})", ""},
      {R"({" s":"no"})", ""},
  };
  for (const Case& c : cases) {
    Probe p;
    ASSERT_EQ(Decode(c.body, p), nullptr) << c.body;
    EXPECT_EQ(p.S, c.want) << c.body;
  }
  // Non-ASCII letters whose case forms are ASCII fold too.
  File f;
  // The bytes C4 B1 and C4 B0 are the dotless small i and the dotted capital I, so the key folds
  // to fileid. The final D is written as \x44 because a plain D after \xB0 would be taken as part
  // of that hex escape.
  ASSERT_EQ(Decode("{\"F\xC4\xB1LE\xC4\xB0\x44\":\"x\"}", f), nullptr);
  EXPECT_EQ(f.FileID, "x");
  ChunkInfo ci;
  // E2 84 AA is the Kelvin sign, which folds to k, and C5 BF is the long s, which folds to s.
  ASSERT_EQ(Decode("{\"chun\xE2\x84\xAAid\":\"k\",\"ha\xC5\xBFh\":\"h\"}", ci), nullptr);
  EXPECT_EQ(ci.ChunkID, "k");
  EXPECT_EQ(ci.Hash, "h");
}

TEST(FieldReader, ListsAbsentVersusEmpty) {
  struct Case {
    std::string body;
    bool present;
    size_t size;
  };
  // A missing or null list stays without a value, while [] gives a list of size 0. A null element
  // keeps its place, so ["a",null] has size 2.
  const Case cases[] = {
      {R"({})", false, 0},
      {R"({"filepath":null})", false, 0},
      {R"({"filepath":[]})", true, 0},
      {R"({"filepath":["a","b"]})", true, 2},
      {R"({"filepath":["a",null]})", true, 2},
  };
  for (const Case& c : cases) {
    FilePathResp r;
    ASSERT_EQ(Decode(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.FilePath.has_value(), c.present) << c.body;
    if (r.FilePath) {
      EXPECT_EQ(r.FilePath->size(), c.size) << c.body;
    }
  }
  FilePathResp r;
  EXPECT_NE(Decode(R"({"filepath":"a"})", r), nullptr);
  EXPECT_NE(Decode(R"({"filepath":[1]})", r), nullptr);
}

TEST(Document, DeepDocumentSurvivesEveryWalk) {
  // 9998 levels inside "metadata", plus the body and the document itself.
  const std::string body = "{\"fileid\":\"f\",\"metadata\":" + Nested(9999) + "}";
  OnSmallStack([&] {
    MetadataInfo m;
    ASSERT_EQ(Decode(body, m), nullptr);
    ASSERT_TRUE(m.Metadata.has_value());
    MetadataInfo copy = m;  // shares the document
    auto text = Marshal(copy);
    ASSERT_TRUE(text.has_value());
    // The output is the input plus the members it left out, written with their zero values. The
    // zero source is not among them, since it is omitted when written.
    EXPECT_EQ(text->size(), body.size() + std::string(R"(,"parentid":"","name":"","isfile":false)").size());
    std::string log;
    GoFormat(log, copy, false);
    // One level prints as map[m:] around its content, seven characters, so a full walk over 9999
    // levels gives about 70000.
    EXPECT_GT(log.size(), 40000u);
    auto again = ParseDocument(MarshalDocument(copy.Metadata));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == copy.Metadata);
  });
  MetadataInfo m;
  // The outer object makes this 10001 levels, one past the limit.
  EXPECT_NE(Decode("{\"metadata\":" + Nested(10000) + "}", m), nullptr);
}

TEST(Document, ColumnText) {
  struct Case {
    std::string text;
    bool ok;
    bool present;
  };
  // The text must be one object or null. Here null succeeds but yields no document, while {}
  // yields an empty one.
  const Case cases[] = {
      {"null", true, false},   {"{}", true, true},      {R"({"a":[1]})", true, true}, {"[]", false, false},
      {"\"x\"", false, false}, {"{} {}", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    auto d = ParseDocument(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(d->has_value(), c.present) << c.text;
    }
  }
  auto d = ParseDocument(R"({"n":12345678901234567890,"i":3})");
  ASSERT_TRUE(d.has_value());
  // Both numbers would fit an integer type, yet a document holds its numbers as doubles.
  EXPECT_TRUE((**d).Value()["n"].is_number_float());
  EXPECT_TRUE((**d).Value()["i"].is_number_float());
}

}  // namespace
}  // namespace calmsg
