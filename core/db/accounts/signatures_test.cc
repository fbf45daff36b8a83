/*
 * Checks when the signature and default-sender functions write, what they report about it, and
 * which account a group ends up sending from. Skipped writes are detected by putting a marker in
 * the timestamp column and seeing whether it survives. The resolution test builds accounts in two
 * groups and runs a table of stored defaults against one fixed set of active accounts.
 */
#include "core/db/accounts/signatures.h"

#include <gtest/gtest.h>

#include "core/db/accounts/accounts.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::db {
namespace {

class SignaturesTest : public StoreTest {};

TEST_F(SignaturesTest, UpsertWritesOnlyChanges) {
  auto none = GetAccountSignature(db(), 7).value();
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.signature.Text, "");
  EXPECT_TRUE(none.signature.OnNew);
  EXPECT_TRUE(none.signature.OnReply);
  EXPECT_EQ(none.signature.UpdatedAt, "");

  // The defaults still make a row when there is none.
  AccountSignature sig;
  sig.AccountID = 7;
  EXPECT_TRUE(UpsertAccountSignature(db(), sig).value());
  auto stored = GetAccountSignature(db(), 7).value();
  EXPECT_TRUE(stored.found);
  // Twenty characters is the whole-second UTC form, as in 2025-03-04T03:06:07Z.
  EXPECT_EQ(stored.signature.UpdatedAt.size(), 20u);

  // Two writes within one second would carry equal timestamps, so a time could not show that a
  // write was skipped. A marker that is no time can.
  ASSERT_TRUE(db().Exec("UPDATE account_signatures SET updated_at = 'marker' WHERE account_id = 7"));
  sig.UpdatedAt = "ignored";
  EXPECT_FALSE(UpsertAccountSignature(db(), sig).value());
  EXPECT_EQ(GetAccountSignature(db(), 7)->signature.UpdatedAt, "marker");

  sig.OnReply = false;
  EXPECT_TRUE(UpsertAccountSignature(db(), sig).value());
  stored = GetAccountSignature(db(), 7).value();
  EXPECT_FALSE(stored.signature.OnReply);
  EXPECT_NE(stored.signature.UpdatedAt, "marker");

  // Saved after account 7 but expected before it in the list, so the order has to come from the id
  // and not from the time of saving.
  sig.AccountID = 3;
  sig.Text = "-- \nAnn";
  sig.HTML = "<p>Ann</p>";
  EXPECT_TRUE(UpsertAccountSignature(db(), sig).value());
  ASSERT_TRUE(db().Exec("UPDATE account_signatures SET updated_at = NULL WHERE account_id = 3"));
  auto list = ListAccountSignatures(db()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].AccountID, 3);
  EXPECT_EQ(list[0].HTML, "<p>Ann</p>");
  EXPECT_EQ(list[0].UpdatedAt, "");
  EXPECT_EQ(list[1].AccountID, 7);

  EXPECT_TRUE(DeleteAccountSignature(db(), 3).value());
  EXPECT_FALSE(DeleteAccountSignature(db(), 3).value());
}

TEST_F(SignaturesTest, DefaultFromSetAndClear) {
  EXPECT_EQ(GroupDefaultFrom(db(), 1).value(), 0);
  EXPECT_FALSE(SetGroupDefaultFrom(db(), 1, 0).value());  // nothing to clear
  EXPECT_TRUE(SetGroupDefaultFrom(db(), 1, 5).value());
  EXPECT_FALSE(SetGroupDefaultFrom(db(), 1, 5).value());
  EXPECT_TRUE(SetGroupDefaultFrom(db(), 1, 6).value());
  EXPECT_TRUE(SetGroupDefaultFrom(db(), 2, 9).value());
  EXPECT_EQ(ListGroupDefaultFrom(db()).value(), (std::map<int64_t, int64_t>{{1, 6}, {2, 9}}));
  EXPECT_TRUE(SetGroupDefaultFrom(db(), 1, 0).value());
  EXPECT_FALSE(SetGroupDefaultFrom(db(), 1, 0).value());
  // Clearing deletes the row; a row left behind with account 0 would still be counted here.
  EXPECT_EQ(Count("SELECT count(*) FROM group_default_from WHERE group_id = 1"), 0);
}

TEST_F(SignaturesTest, ResolveDefaultFromFallsBackToLowestActive) {
  int64_t g = CreateAccountGroup(db(), {"G", std::nullopt, std::nullopt, 0}).value().ID;
  int64_t other_g = CreateAccountGroup(db(), {"H", std::nullopt, std::nullopt, 0}).value().ID;
  auto make = [&](int64_t group, const std::string& email) {
    NewAccount a;
    a.GroupID = group;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = "h";
    a.IMAPPort = 993;
    return CreateAccount(db(), a).value().ID;
  };
  EXPECT_EQ(ResolveDefaultFrom(db(), g).value(), 0);  // no accounts, no error

  // The cases below depend on creation order giving rising ids: with a switched off, b is the
  // lowest active account of g.
  int64_t a = make(g, "a@x"), b = make(g, "b@x"), c = make(g, "c@x"), foreign = make(other_g, "f@x");
  ASSERT_FALSE(SetAccountActive(db(), a, false));

  // A stored 0 means no default, and 9999 is no account at all; both resolve to b. Only c, active
  // and in the group, is returned as stored.
  struct Case {
    int64_t stored;
    int64_t want;
  } cases[] = {{0, b}, {c, c}, {a, b} /* inactive */, {foreign, b}, {9999, b}};
  for (const auto& cs : cases) {
    // Tests that the call succeeded, not that it wrote. The first case clears a default that was
    // never set, so the bool inside is false, and that is fine.
    ASSERT_TRUE(SetGroupDefaultFrom(db(), g, cs.stored));
    EXPECT_EQ(ResolveDefaultFrom(db(), g).value(), cs.want) << cs.stored;
  }
  ASSERT_FALSE(SetAccountActive(db(), b, false));
  ASSERT_FALSE(SetAccountActive(db(), c, false));
  // 9999 is still stored from the last case, yet with no active account left the answer is 0.
  EXPECT_EQ(ResolveDefaultFrom(db(), g).value(), 0);
}

}  // namespace
}  // namespace kestiva::db
