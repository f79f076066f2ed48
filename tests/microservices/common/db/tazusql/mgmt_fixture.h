// The fixture of the management journal tests: a store handle on a database
// of its own with the cloud account, agent, policy and tier tables started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace tazusql::testing {

// A store handle on a database of its own with the management tables started.
class MgmtFixture : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(pool_, nullptr);
    s_.db = pool_;
    s_.dbType = DatastoreMySQL;
    ASSERT_EQ(s_.initCloudAccountJournal(), nullptr);
    ASSERT_EQ(s_.initAgentsListJournal(), nullptr);
    ASSERT_EQ(s_.initPolicyJournal(), nullptr);
    ASSERT_EQ(s_.initTiersJournal(), nullptr);
  }
  void TearDown() override {
    s_.finiCloudTiersJournal();
    s_.finiPolicyJournal();
    s_.finiAgentsListJournal();
    s_.finiCloudAccountJournal();
    testsupport::DbTest::TearDown();
  }
  int64_t Count(const std::string& sql, const sqldb::Args& args = {}) {
    int64_t n = -1;
    EXPECT_EQ(pool_->QueryRow(sql, args).Scan(&n), nullptr) << sql;
    return n;
  }
  void Exec(const std::string& q, const sqldb::Args& a = {}) {
    auto r = pool_->Exec(q, a);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error()->Error();
  }
  SqlDB s_;
};

// The management tables and the run history.
class RunsFixture : public MgmtFixture {
 protected:
  void SetUp() override {
    MgmtFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(s_.initRunHistoryJournal(), nullptr);
  }
  void TearDown() override {
    s_.finiRunHistoryJournal();
    MgmtFixture::TearDown();
  }
};

}  // namespace tazusql::testing
