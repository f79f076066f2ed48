/*
 * Checks Sprintf, the two float formatters and Quote against exact expected strings that follow
 * the rules of Go's fmt and JSON output. Most cases are literal pairs of input and output, so a
 * change in spacing, escaping or exponent form shows up as a failed comparison. Rec and FakeErr
 * stand for user types that bring their own text.
 */
#include "shared/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace gofmt {
namespace {

struct Rec {
  std::string Name;
  int Age;
};
// plus is true for %+v and false for %v, so Rec{"a", 3} gives {Name:a Age:3} or {a 3}.
void GoFormat(std::string& out, const Rec& r, bool plus) {
  out += plus ? "{Name:" + r.Name + " Age:" + std::to_string(r.Age) + "}"
              : "{" + r.Name + " " + std::to_string(r.Age) + "}";
}

struct FakeErr {
  std::string Error() const { return "bad thing"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("a %s b", "x"), "a x b");
  // The middle value is 2^64-1, which has the same bits as the int64_t -1 after it: the argument's
  // own type decides the sign.
  EXPECT_EQ(Sprintf("%d|%d|%d", -5, uint64_t{18446744073709551615ull}, int64_t{-1}), "-5|18446744073709551615|-1");
  EXPECT_EQ(Sprintf("%v %v", true, 1.5), "true 1.5");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("line\n"), "line\n");
  EXPECT_EQ(Sprintf("%v / %+v", Rec{"a", 3}, Rec{"a", 3}), "{a 3} / {Name:a Age:3}");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  FakeErr e;
  EXPECT_EQ(Sprintf("err: %s", e), "err: bad thing");
  const FakeErr* none = nullptr;
  // A null pointer must print as <nil> without Error() being called through it.
  EXPECT_EQ(Sprintf("err: %v", none), "err: <nil>");
  int x = 0;
  EXPECT_EQ(Sprintf("%p", static_cast<const void*>(&x)).substr(0, 2), "0x");
}

TEST(Sprintf, MissingAndExtra) {
  EXPECT_EQ(Sprintf("%s and %d", "a"), "a and %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA 1, y)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

TEST(FormatFloat, GoValueForm) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e6, "1e+06"},
      {100000, "100000"},
      {1e-7, "1e-07"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789.0, "1.23456789e+08"},
      {0.0, "0"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(FormatFloat(v), want) << v;
}

TEST(FormatFloat, JsonForm) {
  // Unlike the value form, exponents have no padding zero (1e-7, not 1e-07) and 1e20 is still
  // written out in full. 9007199254740993 is 2^53+1, which a double cannot hold, so the literal
  // itself is already ...992.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {-0.5, "-0.5"},
      {2.5e-10, "2.5e-10"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(FormatFloatJSON(v), want) << v;
}

TEST(Quote, EscapesControlAndInvalid) {
  EXPECT_EQ(Quote("\x01\t\\"), "\"\\x01\\t\\\\\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("é"), "\"é\"");
  // Not printable: no-break space, line separator, a tag character.
  EXPECT_EQ(Quote("\u00a0\u2028\U000E0001"), "\"\\u00a0\\u2028\\U000e0001\"");
  EXPECT_TRUE(IsPrint(0x4E2D));
  EXPECT_FALSE(IsPrint(0x200B));
}

}  // namespace
}  // namespace gofmt
