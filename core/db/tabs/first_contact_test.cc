/*
 * Checks the prompt queries and the security-code hook against a store filled by the mail fixture.
 * Messages go in first, then raw SQL marks some of them, and the list, clear and lookup calls run
 * on those rows. The hook sits in one process-wide cell, not in the database, so the hook test
 * clears it again at the end.
 */
#include "core/db/tabs/first_contact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::UnorderedElementsAre;

class FirstContactTest : public MailStoreTest {
 protected:
  void Prompt(const std::string& id) {
    ASSERT_OK(
        db().Exec("INSERT INTO email_first_contact_prompt (email_id, prompted_at) VALUES (?, datetime('now'))", {id}));
  }
};

TEST_F(FirstContactTest, ListsLiveImboxPromptsOfTheAccounts) {
  int64_t other = AddAccount("other@example.com");
  int64_t third = AddAccount("third@example.com");
  // "a" and "b" pass every condition. "feed" fails on the tab, "deleted" on the flag, "c" on the
  // account, and "unprompted" has no mark.
  Insert({.id = "a", .split_inbox_id = "imbox"});
  Insert({.id = "feed", .split_inbox_id = "feed"});
  Insert({.id = "deleted", .split_inbox_id = "imbox", .deleted = true});
  Insert({.id = "b", .account = other, .split_inbox_id = "imbox"});
  Insert({.id = "c", .account = third, .split_inbox_id = "imbox"});
  Insert({.id = "unprompted", .split_inbox_id = "imbox"});
  for (const char* id : {"a", "feed", "deleted", "b", "c"}) Prompt(id);

  auto ids = ListFirstContactPromptIDs(db(), {account_, other});
  ASSERT_OK(ids);
  EXPECT_THAT(*ids, UnorderedElementsAre("a", "b"));
  auto none = ListFirstContactPromptIDs(db(), {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The lookup reads the prompt table alone, so a message outside "imbox" still answers true.
  EXPECT_TRUE(*HasFirstContactPrompt(db(), "feed"));
  EXPECT_FALSE(*HasFirstContactPrompt(db(), "unprompted"));
}

TEST_F(FirstContactTest, ClearForSenderFoldsCase) {
  int64_t other = AddAccount("other@example.com");
  Insert({.id = "a", .sender = "bob@example.com"});
  Insert({.id = "b", .sender = "Bob@Example.com"});
  Insert({.id = "c", .sender = "carol@example.com"});
  Insert({.id = "d", .account = other, .sender = "bob@example.com"});
  for (const char* id : {"a", "b", "c", "d"}) Prompt(id);

  auto n = ClearFirstContactPromptsForSender(db(), account_, "  BOB@EXAMPLE.COM ");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_first_contact_prompt"), 2);
  // Both pairs return 0 before any DELETE runs.
  for (auto [account, sender] : {std::pair<int64_t, const char*>{0, "carol@example.com"}, {account_, "  "}}) {
    auto zero = ClearFirstContactPromptsForSender(db(), account, sender);
    ASSERT_OK(zero);
    EXPECT_EQ(*zero, 0);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_first_contact_prompt"), 2);
}

TEST_F(FirstContactTest, PromptGoesWithItsMessage) {
  Insert({.id = "a"});
  Prompt("a");
  // No prompt call is made here: the schema itself must remove the mark.
  ASSERT_OK(db().Exec("DELETE FROM emails WHERE id = 'a'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_first_contact_prompt"), 0);
}

TEST_F(FirstContactTest, HookAnswersFalseUntilSet) {
  // Holds only while no earlier test in the process leaves a hook set.
  EXPECT_FALSE(SecurityCodeHookSet());
  EXPECT_FALSE(AskSecurityCodeHook("Your code", std::nullopt, std::nullopt));
  SetSecurityCodeHook([](const std::string& s, const std::optional<std::string>& u, const std::optional<std::string>&) {
    return s == "Your code" && !u;
  });
  EXPECT_TRUE(AskSecurityCodeHook("Your code", std::nullopt, std::nullopt));
  EXPECT_FALSE(AskSecurityCodeHook("Your code", std::string("<mailto:x>"), std::nullopt));
  // nullptr makes an empty function, which the setter stores as a null pointer.
  SetSecurityCodeHook(nullptr);
  EXPECT_FALSE(SecurityCodeHookSet());
}

}  // namespace
}  // namespace kestiva::db
