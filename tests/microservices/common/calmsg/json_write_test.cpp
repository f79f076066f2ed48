/*
 * Pins the exact text that calmsg writes. Strings are checked through AppendString alone,
 * documents by parsing a text and marshalling it again, and the Writer by chained calls whose
 * result is read from Text() and whose failure is read from Err().
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "microservices/common/calmsg/calmsg.h"

namespace calmsg {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, EscapesByTheRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                   // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},         // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-8 encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(Writer, DocumentNumbersAndKeyOrder) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Numbers pass through a double and come out with the fewest digits that read back the same:
  // 9007199254740993 has no exact double and becomes 9007199254740992. Exponents appear from 1e21
  // upwards and below 0.000001. Keys are sorted by their bytes at every depth, so B comes before
  // a. A negative zero keeps its sign, and a "-0" inside a string is left alone.
  const Case cases[] = {
      {R"({"n":1e21})", R"({"n":1e+21})"},
      {R"({"n":1e-7})", R"({"n":1e-7})"},
      {R"({"n":100.0})", R"({"n":100})"},
      {R"({"n":1e20})", R"({"n":100000000000000000000})"},
      {R"({"n":0.000001})", R"({"n":0.000001})"},
      {R"({"n":-2.5})", R"({"n":-2.5})"},
      {R"({"n":0.1})", R"({"n":0.1})"},
      {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"n":123456789012345678901234567890})", R"({"n":1.2345678901234568e+29})"},
      {R"({"b":1,"a":"x<y","B":{"z":[1,{"y":null,"x":true}],"Z":false}})",
       R"({"B":{"Z":false,"z":[1,{"x":true,"y":null}]},"a":"x\u003cy","b":1})"},
      {"{ \"\xC3\xA9\" : 1 , \"z\" : 2 , \"\xE2\x82\xAC\":3}", "{\"z\":2,\"\xC3\xA9\":1,\"\xE2\x82\xAC\":3}"},
      {R"({})", R"({})"},
      {R"({"neg":-0})", R"({"neg":-0})"},
      {R"({"n":0})", R"({"n":0})"},
      {R"({"n":-0.0})", R"({"n":-0})"},
      {R"({"n":-0e3})", R"({"n":-0})"},
      {R"({"n":1e-320})", R"({"n":1e-320})"},
      {R"({"s":"-0","a":[-0,0,-0,"x\"-0",-1,-10]})", R"({"a":[-0,0,-0,"x\"-0",-1,-10],"s":"-0"})"},
  };
  for (const Case& c : cases) {
    auto d = ParseDocument(c.doc);
    ASSERT_TRUE(d.has_value()) << c.doc << ": " << d.error()->Error();
    ASSERT_TRUE(d->has_value()) << c.doc;
    EXPECT_EQ(MarshalDocument(*d), c.want) << c.doc;
  }
}

TEST(Writer, AbsentDocumentIsNull) { EXPECT_EQ(MarshalDocument(std::nullopt), "null"); }

TEST(Writer, PlacesCommasAndColons) {
  Writer w;
  // Key must be followed by the call that writes its value, while Field writes both. The writer
  // puts in commas and colons itself, also after a nested object or array closes. An optional list
  // without a value becomes null and an empty one [].
  w.BeginObject()
      .Key("error")
      .BeginObject()
      .Field("code", std::string("ErrInvalidInputFormat"))
      .Field("message", "Error decoding the input json")
      .Field("detail", "EOF")
      .EndObject()
      .Field("n", -3)
      .Field("u", uint64_t{18446744073709551615u})
      .Field("list", std::vector<int>{1, 2})
      .Field("none", std::optional<std::vector<int>>())
      .Field("empty", std::optional<std::vector<int>>(std::vector<int>{}))
      .Key("arr")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .Null()
      .Bool(true)
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Text(), R"({"error":{"code":"ErrInvalidInputFormat","message":"Error decoding the input json",)"
                      R"("detail":"EOF"},"n":-3,"u":18446744073709551615,"list":[1,2],"none":null,"empty":[],)"
                      R"("arr":[{},null,true]})");
  EXPECT_EQ(w.Err(), nullptr);
}

TEST(Writer, PutsJsonValuesAsDocuments) {
  Json j = Json::parse(R"({"z":"s","a":[1,2.5,null],"m":{"k":true}})");
  Writer w;
  // A Json value put into the writer gets sorted keys as well: z, a, m comes out as a, m, z.
  w.BeginArray().Put(j).Put(Json("text")).Put(Json(7)).EndArray();
  EXPECT_EQ(w.Text(), R"([{"a":[1,2.5,null],"m":{"k":true},"z":"s"},"text",7])");
  // A default Document is an empty object; null is written just for an absent one.
  auto t = Marshal(std::optional<Document>(Document()));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "{}");
}

TEST(Writer, RefusesNonFiniteNumbers) {
  Writer w;
  // NaN and infinity have no form in JSON. Both are written as null, so the text stays well
  // formed, and Err keeps the first failure, the NaN.
  w.BeginArray().Double(std::numeric_limits<double>::quiet_NaN()).Double(HUGE_VAL).EndArray();
  EXPECT_EQ(w.Text(), "[null,null]");
  ASSERT_NE(w.Err(), nullptr);
  EXPECT_EQ(w.Err()->Error(), "json: unsupported value: NaN");

  Json j = Json::object();
  j["x"] = std::numeric_limits<double>::infinity();
  // A document refuses infinity when it is built from Json, before any writing.
  EXPECT_FALSE(Document::FromJson(std::move(j)).has_value());
}

}  // namespace
}  // namespace calmsg
