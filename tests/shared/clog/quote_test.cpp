/*
 * Runs tables of inputs through the log quoting helpers and the function-name extractor and
 * compares the exact text. The two quoting helpers append to a string the caller already holds,
 * which the "k=" prefix checks, while the name helper returns its result. In the raw literals a
 * backslash is a character of the expected output.
 */
#include "shared/clog/internal/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, GoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xC3", R"("\xff\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD\""},
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},
      {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"("\u200b\u2028\u2029\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // a variation selector prints
      {"<>&'", R"("<>&'")"},
      // Escapes and plain runs around and after a non-ASCII character.
      {"ab\n\xC3\xA9\tc\x01\"d\\", "\"ab\\n\xC3\xA9\\tc\\x01\\\"d\\\\\""},
      {"msg: done\n", R"("msg: done\n")"},
      {"x\x7fy\n", R"("x\x7fy\n")"},
  };
  for (const Case& c : cases) {
    std::string out = "k=";
    clog::internal::AppendQuoted(out, c.in);
    EXPECT_EQ(out, "k=" + c.want) << c.in;
  }
}

TEST(Quote, FileFormQuotesOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty value stays empty here, where AppendQuoted gives a pair of quotes. A space, a bracket
  // or a non-ASCII letter brings the quotes on.
  const Case cases[] = {
      {"info", "info"},      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"}, {"a b", R"("a b")"}, {"[x]", R"("[x]")"}, {"", ""},
      {"é", "\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    std::string out;
    clog::internal::AppendValueIfNeeded(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Quote, FunctionNames) {
  struct Case {
    std::string pretty;
    std::string want;
  };
  // Return type, parameters and trailing qualifiers go, but brackets that belong to the name stay:
  // the < of operator<, the first () of operator() and the whole of main()::<lambda()>.
  const Case cases[] = {
      {"int cltest::DebugHere(const std::string&)", "cltest::DebugHere"},
      {"virtual void {anonymous}::ClogTest_X_Test::TestBody()", "{anonymous}::ClogTest_X_Test::TestBody"},
      {"std::string a::B::C(int) const", "a::B::C"},
      {"void a::f(T) [with T = std::map<int, int>]", "a::f"},
      {"std::map<int, int> a::g(std::pair<int, int>)", "a::g"},
      {"bool a::operator<(const a::X&, const a::X&)", "a::operator<"},
      {"void a::X::operator()(int) noexcept", "a::X::operator()"},
      {"main()::<lambda()>", "main()::<lambda()>"},
      {"int main()", "main"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clog::internal::FunctionName(c.pretty), c.want) << c.pretty;
}

}  // namespace
