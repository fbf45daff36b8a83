#include "core/db/accounts/self_identity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/assert_ok.h"
#include "core/db/accounts/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Each pair is an input and its expected normal form, where an empty string means refused. The
// SelfIdentity part fills the object through add alone, so it needs no database.
TEST(OwnAddressText, Normalisers) {
  const std::pair<const char*, const char*> aliases[] = {
      {"  Ann@Example.COM ", "ann@example.com"},
      {"Ann Smith <ann@example.com>", "ann@example.com"},
      {"<>", ""},
      {"a@b@example.com", ""},
      {"@example.com", ""},
      {"ann@", ""},
      {"an n@example.com", ""},
      {"ann,x@example.com", ""},
      {"ann;x@example.com", ""},
      {"ann@localhost", ""},
      {"ann@.", "ann@."},  // any "." after the "@" will do
  };
  for (const auto& [in, want] : aliases) EXPECT_EQ(NormalizeAlias(in), want) << in;
  const std::pair<const char*, const char*> domains[] = {
      {"@Example.ORG ", "example.org"}, {"exa/mple.org", ""}, {"exa mple.org", ""}, {"a@b.org", ""},
      {".example.org", ""},             {"example.org.", ""}, {"localhost", ""},
  };
  for (const auto& [in, want] : domains) EXPECT_EQ(NormalizeAliasDomain(in), want) << in;
  EXPECT_EQ(stripPlusTag("ann+news@example.com"), "ann@example.com");
  EXPECT_EQ(stripPlusTag("+x@example.com"), "+x@example.com");
  EXPECT_EQ(CanonicalAddress("bob@alias.org", {{"alias.org", "corp.com"}}), "bob@corp.com");
  EXPECT_EQ(CanonicalAddress("bob@other.org", {{"alias.org", "corp.com"}}), "bob@other.org");

  SelfIdentity id;
  EXPECT_FALSE(id.IsSelf("ann@example.com"));
  id.add("Ann@example.com", "account");
  // Stored with its tag, so it matches only in that exact form; the later check on the bare
  // address shows that tags are not stripped from stored entries.
  id.add("ann+shop@example.org", "manual");
  id.add("ANN@example.com", "sent");  // first source stays
  EXPECT_EQ(id.set.at("ann@example.com"), "account");
  EXPECT_TRUE(id.IsSelf("ann+tag@example.com"));
  EXPECT_TRUE(id.IsSelf("Ann <ANN@example.com>"));
  EXPECT_TRUE(id.IsSelf("ann+shop@example.org"));
  EXPECT_FALSE(id.IsSelf("ann@example.org"));  // only the plus-address is stored
  EXPECT_EQ(id.Addresses(), (std::vector<std::string>{"ann@example.com", "ann+shop@example.org"}));
}

class SelfIdentityTest : public MailStoreTest {};

TEST_F(SelfIdentityTest, DeclaredAliasesAndTheUnion) {
  int64_t work = AddAccount("Boss@Corp.com");
  EXPECT_EQ(AddAccountAlias(db(), account_, "boss@corp.com").Message(),
            "boss@corp.com is already a connected account, not an alias");
  EXPECT_EQ(AddAccountAlias(db(), account_, "nonsense").Message(), "not an email address: \"nonsense\"");
  ASSERT_FALSE(AddAccountAlias(db(), account_, "Me <me@old.net>"));
  ASSERT_FALSE(AddAccountAlias(db(), account_, "me@old.net"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_aliases"), 1);
  EXPECT_EQ(AddAccountDomainAlias(db(), account_, "EXAMPLE.com").Message(), "example.com is already this account's domain");
  EXPECT_EQ(AddAccountDomainAlias(db(), account_, "x/y").Message(), "not a domain: \"x/y\"");
  ASSERT_FALSE(AddAccountDomainAlias(db(), account_, "@Vanity.io"));
  ASSERT_TRUE(SetDetectedAliases(db(), account_, "gmail", {"sendas@example.net"}));

  auto entries = AccountAliasEntries(db(), account_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->Addresses, std::vector<std::string>{"me@old.net"});
  EXPECT_EQ(entries->Domains, std::vector<std::string>{"vanity.io"});

  auto self = AccountSelfAddresses(db(), account_);
  ASSERT_TRUE(self);
  std::vector<std::pair<std::string, std::string>> got;
  for (const SelfAddress& a : *self) got.emplace_back(a.Address, a.Source);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"me@example.com", "account"},
                                                                     {"me@old.net", "manual"},
                                                                     {"me@vanity.io", "domain"},
                                                                     {"sendas@example.net", "gmail"}}));
  auto aliases = AccountAliases(db(), account_);
  ASSERT_TRUE(aliases);
  // Four own addresses less the account's own one.
  EXPECT_EQ(aliases->size(), 3u);

  SelfIdentity id = AccountSelfIdentity(db(), account_);
  EXPECT_EQ(id.Primary(), "me@example.com");
  EXPECT_TRUE(id.IsSelf("me+x@vanity.io"));
  // The second account belongs to the same group, so its address is foreign to the account
  // identity but own to the group identity.
  EXPECT_FALSE(id.IsSelf("boss@corp.com"));
  EXPECT_TRUE(GroupSelfIdentity(db(), group_).IsSelf("boss@corp.com"));
  EXPECT_TRUE(AllSelfIdentity(db()).Primary().empty());

  auto map = DomainAliasMap(db(), group_);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("vanity.io"), "example.com");
  auto all = AllOwnAddresses(db());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);

  ASSERT_FALSE(RemoveAccountAlias(db(), account_, "ME@old.net"));
  ASSERT_FALSE(RemoveAccountDomainAlias(db(), account_, "vanity.io"));
  // Removing text that is no address is a silent success, not an error.
  ASSERT_FALSE(RemoveAccountAlias(db(), account_, "not an address"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_aliases"), 0);
  (void)work;
}

TEST_F(SelfIdentityTest, DetectedAliasesAndSentMail) {
  AddAccount("boss@corp.com");
  auto stored = SetDetectedAliases(db(), account_, "graph",
                                   {"z@alias.com", "boss@corp.com", "boss+x@corp.com", "  ", "A@alias.com", "a@alias.com"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::string>{"a@alias.com", "z@alias.com"}));
  ASSERT_TRUE(SetDetectedAliases(db(), account_, "gmail", {"g@alias.com"}));
  // An empty list clears 'graph' only, so the 'gmail' row must survive.
  ASSERT_TRUE(SetDetectedAliases(db(), account_, "graph", {}));
  auto left = DetectedAliases(db(), account_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Source, "gmail");

  int64_t sent = AddFolder(account_, "Sent", "sent");
  // One sender for each rule: an exact automated name, an automated name with a tag, a name that
  // merely contains one and is kept, the account's own address in another spelling, and one to be
  // aged out of the window.
  const char* senders[] = {"noreply@example.com", "notifications+team@example.com", "mynoreplybox@example.com",
                           " Me@Example.com", "old@example.com"};
  int i = 0;
  for (const char* s : senders) {
    // The query has a lower time bound only, so a date in 2099 stays inside the window whatever
    // the clock says.
    Insert({.id = "s" + std::to_string(i++), .folder = sent, .sender = s, .timestamp = "2099-01-01T00:00:00Z"});
  }
  ASSERT_TRUE(db().Exec("UPDATE emails SET timestamp = '2000-01-01T00:00:00Z' WHERE sender_email = 'old@example.com'"));
  // Recent enough to count, but not filed in the sent folder, so it must not be learned.
  Insert({.id = "inbox", .sender = "friend@example.com", .timestamp = "2099-01-01T00:00:00Z"});
  auto learned = LearnSentFromAliases(db(), account_);
  ASSERT_OK(learned);
  // The account's own address is excluded; automated senders are dropped.
  EXPECT_EQ(*learned, std::vector<std::string>{"mynoreplybox@example.com"});
}

TEST_F(SelfIdentityTest, AccountWithoutPlausibleAddressHasNoPrimary) {
  // The domain has no dot, so NormalizeAlias refuses the address. The union still returns its row,
  // but add drops it, and the identity ends up empty.
  int64_t odd = AddAccount("admin@localhost");
  SelfIdentity id = AccountSelfIdentity(db(), odd);
  EXPECT_EQ(id.Primary(), "");
  EXPECT_FALSE(id.IsSelf("admin@localhost"));
}

}  // namespace
}  // namespace kestiva::db
