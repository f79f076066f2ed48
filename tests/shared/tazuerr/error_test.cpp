/*
 * Pins down what a coded error shows to its readers: the text from Error, the fields
 * PopulateRestError fills and the HTTP status. The code alone selects the REST message and the
 * status, while the caller's message and the texts of the causes go into Error and Detail. The
 * first two tests share one list of codes and messages.
 */
#include "shared/tazuerr/tazuerr.h"

#include <gtest/gtest.h>

namespace tazuerr {
namespace {

struct MsgCase {
  const char* code;
  const char* message;
};
const MsgCase kMessages[] = {
#include "shared/tazuerr/errmap_cases.inc"
};

TEST(ErrMap, HoldsEveryMessageVerbatim) {
  // Both sizes are checked because the loop would miss an entry that only the lookup table has.
  ASSERT_EQ(std::size(kMessages), 105u);
  EXPECT_EQ(MessageTableSize(), 105u);
  for (const auto& c : kMessages) {
    auto m = LookupMessage(c.code);
    ASSERT_TRUE(m.has_value()) << c.code;
    EXPECT_EQ(*m, c.message) << c.code;
    RestErrorT r;
    New(c.code, "m")->PopulateRestError(r);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST(ErrorCode, HttpStatusTable) {
  // Codes match exactly: a lower-case spelling, an added suffix or an empty code falls back to
  // 500.
  const std::pair<const char*, int> cases[] = {
      {"ErrInputError", 400},
      {"ErrInvalidInput", 400},
      {"ErrInvalidInputFormat", 400},
      {"ErrInvalidRoleType", 400},
      {"ErrMarshallingFailed", 400},
      {"ErrUnmarshallingFailed", 400},
      {"ErrAccessDenied", 401},
      {"ErrTokenInvalidOrExpired", 401},
      {"ErrInvalidDN", 403},
      {"ErrInvalidUser", 403},
      {"ErrDBAccessFailed", 429},
      {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429},
      {"ErrObjectCorrupted", 503},
      {"ErrTokenExpired", 500},
      {"ErrInternalError", 500},
      {"errdbaccessfailed", 500},
      {"ErrDBAccessFailedX", 500},
      {"", 500},
      {"Bogus", 500},
  };
  for (auto [code, status] : cases) EXPECT_EQ(ErrorCodeT(code).GetHTTPError(), status) << code;
  // Every table code outside the status table is 500.
  int non500 = 0;
  for (const auto& c : kMessages) non500 += ErrorCodeT(c.code).GetHTTPError() != 500;
  // The cases above name 14 codes with a status other than 500, but this loop counts only those
  // that also have a message entry.
  EXPECT_EQ(non500, 11);
}

TEST(ErrorT, TextFormsWithoutCause) {
  auto e = New(ErrInitDBFailed, "M", Err(), Err());
  EXPECT_EQ(e->Error(), "ErrInitDBFailed: M");
  EXPECT_EQ(e->String(), e->Error());
  EXPECT_EQ(e->Code().String(), "ErrInitDBFailed");
  EXPECT_EQ(e->Message(), "M");
  RestErrorT r;
  e->PopulateRestError(r);
  EXPECT_EQ(r.Code, "ErrInitDBFailed");
  EXPECT_EQ(r.Message, "An error occurred during initialization of database");
  EXPECT_EQ(r.Detail, "M");
}

TEST(ErrorT, CausesJoinedWithNothingBetween) {
  // The null cause is skipped, and ", " stands only before the first text, so "a" and "b" come out
  // as "ab".
  auto e = New(ErrInitDBFailed, "M", Plain("a"), Err(), Plain("b"));
  EXPECT_EQ(e->Error(), "ErrInitDBFailed: M, ab");
  RestErrorT r;
  e->PopulateRestError(r);
  EXPECT_EQ(r.Detail, "M, ab");
}

TEST(ErrorT, EmptyCauseTextCountsAsNone) {
  // The separator depends on the joined cause text, not on whether a cause is present: an empty
  // text adds no trailing ", ".
  auto e = New(ErrDBAccessFailed, "M", Plain(""));
  EXPECT_EQ(e->Error(), "ErrDBAccessFailed: M");
  RestErrorT r;
  e->PopulateRestError(r);
  EXPECT_EQ(r.Detail, "M");
}

TEST(ErrorT, NestedCauseUsesItsTextForm) {
  auto inner = New(ErrDBAccessFailed, "inner", Plain("x"));
  auto e = New(ErrInitDBFailed, "outer", inner);
  EXPECT_EQ(e->Error(), "ErrInitDBFailed: outer, ErrDBAccessFailed: inner, x");
}

TEST(ErrorT, UnknownCodeMessage) {
  // The first of these has its own HTTP status, 401, yet gets the fallback message: the two
  // lookups are independent.
  for (const char* code : {"ErrTokenInvalidOrExpired", "ErrCreateFailed", "ErrNope"}) {
    RestErrorT r;
    New(code, "m")->PopulateRestError(r);
    EXPECT_EQ(r.Message, "Unknown internal error occurred") << code;
  }
  RestErrorT r;
  New(ErrDBAccessFailed, "m")->PopulateRestError(r);
  // This is the code's own table entry, not the fallback, though the wording is similar.
  EXPECT_EQ(r.Message, "An unknown error occurred while accessing the database");
}

TEST(ErrorT, AppendMessageNewestFirstReceiverUnchanged) {
  Err cause = Plain("c");
  auto e = New(ErrDBUpdateFailed, "M", cause);
  // Appending returns another error and leaves e as it was; the formatted text goes in front,
  // separated by " <-> ".
  auto e2 = e->AppendMessage("step %d", 2);
  EXPECT_EQ(e2->Message(), "step 2 <-> M");
  EXPECT_EQ(e2->Code(), e->Code());
  EXPECT_EQ(e->Message(), "M");
  auto e3 = e2->AppendMessage("again");
  EXPECT_EQ(e3->Message(), "again <-> step 2 <-> M");
  const auto* t = dynamic_cast<const ErrorT*>(e3.get());
  ASSERT_NE(t, nullptr);
  // Two appends still leave one cause: it is carried along, not added again.
  ASSERT_EQ(t->Causes().size(), 1u);
  EXPECT_EQ(t->Causes()[0], cause);
  EXPECT_EQ(e3->Error(), "ErrDBUpdateFailed: again <-> step 2 <-> M, c");
}

TEST(PlainError, IsNotCoded) {
  Err p = Plain("boom");
  // A plain error has no code, so AsError gives null and its result needs a check before use.
  EXPECT_EQ(AsError(p), nullptr);
  EXPECT_EQ(p->Error(), "boom");
  Err coded = New(ErrUnknown, "x");
  ASSERT_NE(AsError(coded), nullptr);
  EXPECT_EQ(CodeOf(coded).String(), "ErrUnknown");
  EXPECT_EQ(Errorf("No rows found with run ID: %d", 7)->Error(), "No rows found with run ID: 7");
}

}  // namespace
}  // namespace tazuerr
