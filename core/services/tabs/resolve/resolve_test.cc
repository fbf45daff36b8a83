/*
 * Checks tab choice against a real store: the fixture writes accounts, sender decisions, tabs and
 * group rules, then loads one context that the tests walk. The main test is a table in which each
 * message breaks a tie between two steps or sits at the edge of one, so it pins the order of the
 * walk. Further tests look at the loaded context, at the list of recorded hits, at switched-off
 * built-ins, at the sender map lookup and at the prompted ids. A new step in the walk needs a row
 * here that shows what it beats and what beats it.
 */
#include "core/services/tabs/resolve/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/senders/decisions.h"
#include "core/db/tabs/first_contact.h"
#include "core/db/tabs/tabs.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/tabs/resolve/presets.h"

namespace kestiva::services::tabs {
namespace {

using ::testing::ElementsAre;

// A group whose account lives on its own company domain, with sender
// decisions, two stored tabs with overlapping rules, an activated preset,
// a group rule on "feed", and a second account on a public mail domain.
class ResolveTest : public db::MailStoreTest {
 protected:
  // The context must be loaded last, since it is a snapshot: rows written after loadCatContext are
  // not seen by the walks.
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = AddAccount("me@acme.io");
    // ContextContents relies on this for firstContact.enabled; the public account is left
    // unfinished and gets false.
    ASSERT_OK(db::MarkAccountSetupCompleted(db(), account_));
    ASSERT_OK(db::AddAccountAlias(db(), account_, "me@home.example"));
    public_account_ = AddAccount("someone@gmail.com");
    // One sender of each kind. partner.com appears twice and must come out once among the trusted
    // domains; the blocked sender must appear in no set.
    for (auto [sender, decision] : {std::pair{"boss@partner.com", "vip"},
                                    {"friend@partner.com", "allow"},
                                    {"news@allowed-news.com", "allow"},
                                    {"spam@shady.com", "block"}}) {
      ASSERT_OK(db::UpsertSenderPreference(db(), account_, sender, decision, "user"));
    }
    // "Lunch" also matches every subject with "team lunch", so its lower order number is what
    // makes it win.
    AddCustom("custom.00000000000000b1", "Lunch", "subject:lunch", 1);
    AddCustom("custom.00000000000000a2", "Team lunch", "subject:\"team lunch\"", 2);
    AddCustom("custom.00000000000000c3", "Codes", "subject:code", 3);
    AddCustom("custom.00000000000000d4", "Weekly", "subject:weekly", 4);
    for (const db::SplitInbox& p : PresetLibrary()) {
      // Only one preset is activated; linking the whole library would let other preset rules take
      // mail meant for the built-in steps.
      if (p.ID != "preset.github") continue;
      ASSERT_OK(db::UpsertSplitInbox(db(), p));
      ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, p.ID, true, std::nullopt, 5));
    }
    // Both terms overlap on purpose with something else: "weekly" with the stored Weekly tab, and
    // the boss address with the "vip" decision. That shows stored tabs going before this rule and
    // this rule before the VIP steps.
    ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "feed", "subject:weekly OR from:boss@partner.com"));
    ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "vip", "   "));  // blank: not applied
    auto account = db::GetAccount(db(), account_);
    ASSERT_OK(account);
    ctx_ = loadCatContext(db(), *account);
  }

  // Creates the tab and then links it to the group. ASSERT_OK leaves only this helper on failure,
  // not SetUp, which would go on to its next line.
  void AddCustom(const std::string& id, const std::string& name, const std::string& query, int64_t order) {
    db::SplitInbox s;
    s.ID = id;
    s.Name = name;
    s.Query = query;
    ASSERT_OK(db::CreateSplitInbox(db(), s));
    ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, id, true, std::nullopt, order));
  }

  // Belongs to the same group as account_, so it shares the stored tabs while having no company
  // domain.
  int64_t public_account_ = 0;
  // Loaded once per test by SetUp for account_.
  catContext ctx_;
};

// A message in short form. Untouched, it is plain inbox mail from an unknown sender and ends in
// "other", so each case names just the fields that matter to it.
struct Msg {
  std::string sender = "stranger@unknown.org";
  std::string subject = "Hello there";
  std::string folder = "INBOX";
  // Goes into the db::Folder, not the message row; null stands for a folder of no known type,
  // which is sent to the walk.
  std::optional<std::string> folder_type = "inbox";
  bool important = false;
  bool done = false;
  std::optional<std::string> manual{};
  std::optional<std::string> unsub{};
  std::optional<std::string> precedence{};
  std::optional<std::string> snooze_kind{};
  std::optional<std::string> fired{};
  std::optional<std::string> labels{};
};

// Builds the row in memory without storing it, so the shared id "m" clashes with nothing.
db::EmailDB Row(const Msg& m) {
  db::EmailDB e;
  e.ID = "m";
  e.SenderEmail = m.sender;
  e.Subject = m.subject;
  e.FolderName = m.folder;
  e.IsImportant = m.important;
  e.IsDone = m.done;
  e.ManualSplitInboxID = m.manual;
  e.ListUnsubscribe = m.unsub;
  e.Precedence = m.precedence;
  e.SnoozeKind = m.snooze_kind;
  e.SnoozeFiredAt = m.fired;
  e.Labels = m.labels;
  return e;
}

// The whole walk against the fixture's context: one row per situation the
// walk has to get right, with the tab it must choose ("" for none).
TEST_F(ResolveTest, ChoosesTheTab) {
  // An unsubscribe header alone makes mail soft bulk: it sends unknown senders to "feed" but lets
  // allowed senders and colleagues through to "imbox".
  const std::string unsub = "<mailto:leave@list.example>";
  struct Case {
    const char* name;
    Msg m;
    const char* want;
  };
  const Case cases[] = {
      // Folders outside the inbox.
      {"archive with fired reminder",
       {.folder = "Archive", .folder_type = "archive", .snooze_kind = "reminder", .fired = "2024-01-01T00:00:00Z"},
       "imbox"},
      {"trash with fired reminder, important",
       {.folder = "Trash",
        .folder_type = "trash",
        .important = true,
        .snooze_kind = "reminder",
        .fired = "2024-01-01T00:00:00Z"},
       ""},
      {"archive with unfired reminder", {.folder_type = "archive", .snooze_kind = "reminder", .fired = ""}, ""},
      {"sent important",
       {.sender = "news@allowed-news.com",
        .subject = "weekly digest",
        .folder = "Sent",
        .folder_type = "sent",
        .important = true},
       "vip"},
      {"sent unimportant", {.folder = "Sent", .folder_type = "sent"}, ""},
      {"spam important", {.folder_type = "spam", .important = true}, ""},
      // Done and manual choices.
      {"done in inbox", {.done = true}, ""},
      {"done with manual tab", {.done = true, .manual = "feed"}, ""},
      {"manual naming a deleted tab",
       {.subject = "Your verification code", .manual = "custom.deadbeefdeadbeef"},
       "custom.deadbeefdeadbeef"},
      {"empty manual is no choice", {.manual = ""}, "other"},
      // Security mail comes before every rule.
      {"security code from a VIP sender", {.sender = "boss@partner.com", .subject = "Your security code"}, "imbox"},
      {"code mail a custom rule matches", {.subject = "Your verification code is 123456"}, "imbox"},
      {"code phrase from bulk sender", {.subject = "Your verification code", .unsub = unsub}, "imbox"},
      {"weak code, not bulk", {.subject = "Your code is K7Q2P"}, "imbox"},
      {"weak code from bulk sender",
       {.subject = "Your code is K7Q2P", .unsub = "<mailto:x@y>"},
       "custom.00000000000000c3"},
      {"weak code with a promotion", {.subject = "Your code is K7Q2P for 20% off"}, "custom.00000000000000c3"},
      {"code behind a reply prefix", {.subject = "Re: verification code"}, "custom.00000000000000c3"},
      {"alert from a trusted alert sender",
       {.sender = "no-reply@accounts.google.com", .subject = "Security alert for your account", .unsub = unsub},
       "imbox"},
      {"alert with unsubscribe header",
       {.sender = "alerts@bank-x.com", .subject = "Security alert", .unsub = unsub},
       "paper_trail"},
      {"plain alert", {.sender = "alerts@bank-x.com", .subject = "New sign-in to your account"}, "imbox"},
      // Rule texts.
      {"earlier custom tab wins", {.subject = "Team lunch on Friday"}, "custom.00000000000000b1"},
      {"custom tab before feed rule", {.subject = "Weekly lunch plans"}, "custom.00000000000000b1"},
      {"feed rule before VIP conditions", {.sender = "boss@partner.com", .subject = "Status"}, "feed"},
      {"activated preset", {.sender = "notifications@github.com", .subject = "[repo] PR opened"}, "preset.github"},
      // Sender decisions and built-in conditions.
      {"VIP label, any case", {.sender = "x@nowhere.net", .labels = R"(["IMPORTANT"])"}, "vip"},
      {"flagged", {.important = true}, "vip"},
      {"own address", {.sender = "me@acme.io", .subject = "note to self"}, "imbox"},
      {"own alias with plus tag", {.sender = "me+x@home.example", .subject = "note"}, "imbox"},
      {"own address about a meeting", {.sender = "me@acme.io", .subject = "Meeting notes"}, "calendar"},
      {"same company domain with unsubscribe",
       {.sender = "hr@acme.io", .subject = "Benefits", .unsub = unsub},
       "imbox"},
      {"same company domain, hard bulk", {.sender = "hr@acme.io", .subject = "Benefits", .precedence = "bulk"}, "feed"},
      {"same company domain outside INBOX", {.sender = "hr@acme.io", .folder = "Projects"}, "other"},
      {"known service under bulk precedence", {.sender = "receipts@stripe.com", .precedence = "bulk"}, "paper_trail"},
      {"known service parent domain", {.sender = "no-reply@mail.uber.com"}, "paper_trail"},
      {"known service whole address only", {.sender = "support@twitter.com", .subject = "Hi"}, "feed"},
      {"known calendar service", {.sender = "calendar-notification@google.com"}, "calendar"},
      {"paper trail subject", {.subject = "Your invoice #12"}, "paper_trail"},
      {"newsletter from allowed sender",
       {.sender = "news@allowed-news.com", .subject = "Hello friends", .unsub = unsub},
       "imbox"},
      {"allowed newsletter, feed subject",
       {.sender = "news@allowed-news.com", .subject = "Daily brief", .unsub = unsub},
       "feed"},
      {"allowed sender, list precedence", {.sender = "friend@partner.com", .precedence = " List "}, "feed"},
      {"unknown bulk sender", {.unsub = unsub}, "feed"},
      {"soft sender", {.sender = "info@members.netflix.com"}, "feed"},
      {"calendar subject", {.subject = "Invitation: sync"}, "calendar"},
      {"feed folder", {.folder = "Newsletters", .folder_type = std::nullopt}, "feed"},
      {"allowed sender in INBOX", {.sender = "Friend@Partner.com "}, "imbox"},
      {"allowed sender elsewhere", {.sender = "friend@partner.com", .folder = "Projects"}, "other"},
      {"nothing matches", {}, "other"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message; EXPECT checks let the remaining cases run.
    SCOPED_TRACE(c.name);
    db::EmailDB e = Row(c.m);
    // The folder is always passed here, so the folder test runs for every case, even where its
    // type is null.
    std::optional<db::Folder> folder;
    db::Folder f;
    f.RemoteName = c.m.folder;
    f.FolderType = c.m.folder_type;
    folder = f;
    // The walk takes labels already parsed; the row itself carries them as JSON text, such as
    // ["IMPORTANT"].
    std::vector<std::string> labels = parseLabelsJSON(e.Labels);
    ResolveResult r = ctx_.resolve(labels, e, folder);
    // An unset tab reads as "", the table's way of writing none.
    EXPECT_EQ(r.tab.value_or(""), c.want);
    EXPECT_FALSE(r.firstContactRescue);
    // Runs after the plain resolve on the same context, which also shows that the two agree on
    // every row.
    EXPECT_EQ(ctx_.resolveArrival(labels, e, folder).tab, r.tab);
  }
}

TEST_F(ResolveTest, ContextContents) {
  EXPECT_THAT(ctx_.vipSenders, ::testing::UnorderedElementsAre("boss@partner.com"));
  // The VIP sender is listed here as well, because "vip" includes being allowed.
  EXPECT_THAT(ctx_.allowed,
              ::testing::UnorderedElementsAre("boss@partner.com", "friend@partner.com", "news@allowed-news.com"));
  std::vector<std::string> customs;
  for (const SplitInbox& s : ctx_.customs) customs.push_back(s.ID);
  // ElementsAre also checks the order, which follows the order numbers 1 to 5 and not the ids: b1
  // comes before a2.
  EXPECT_THAT(customs, ElementsAre("custom.00000000000000b1", "custom.00000000000000a2", "custom.00000000000000c3",
                                   "custom.00000000000000d4", "preset.github"));
  for (const SplitInbox& s : ctx_.inboxes) {
    // Only "feed" has a rule worth parsing; the blank text stored for "vip" must leave its pointer
    // null.
    EXPECT_EQ(s.parsedQuery != nullptr, s.ID == "feed") << s.ID;
  }
  EXPECT_TRUE(ctx_.firstContact.enabled);
  EXPECT_THAT(ctx_.firstContact.ownAddrs, ElementsAre("me@acme.io", "me@home.example"));
  // partner.com is listed once although two senders share it, and shady.com is absent because its
  // sender is blocked.
  EXPECT_THAT(ctx_.firstContact.trustedDomains, ElementsAre("allowed-news.com", "partner.com"));
}

// An account on a public mail domain has no company domain: mail from the
// same provider is not its colleagues'.
TEST_F(ResolveTest, PublicDomainAccountHasNoSameDomainStep) {
  auto account = db::GetAccount(db(), public_account_);
  ASSERT_OK(account);
  catContext ctx = loadCatContext(db(), *account);
  // The unsubscribe header makes the outcome telling. A same-domain step would let soft bulk
  // through to "imbox"; without one, the bulk step sends it to "feed".
  db::EmailDB e = Row({.sender = "other@gmail.com", .unsub = "<mailto:x@y>"});
  EXPECT_EQ(ctx.resolve({}, e, std::nullopt).tab, "feed");
  EXPECT_FALSE(ctx.firstContact.enabled);  // setup not finished
  EXPECT_TRUE(ctx.customs.size() == 5u);   // same group, same stored tabs
}

// With a hit list the walk records every step that hits and still answers
// with the first.
TEST_F(ResolveTest, RecordsEveryHit) {
  // Chosen to hit many steps at once: "Weekly" fits the stored tab and the feed rule, the sender
  // is VIP and allowed, the flag meets a VIP condition, and "invoice" and "meeting" meet the
  // paper-trail and calendar conditions.
  db::EmailDB e = Row({.sender = "boss@partner.com", .subject = "Weekly invoice meeting", .important = true});
  std::vector<catHit> hits;
  std::string tab =
      categorizeWalkSelf({}, ctx_.inboxes, ctx_.customs, e, &ctx_.allowed, &ctx_.vipSenders, &ctx_.self, &hits);
  // The first entry of the list below, so the answer equals what a walk without recording gives.
  EXPECT_EQ(tab, "custom.00000000000000d4");
  std::vector<std::string> got;
  // Joins tab and step name; a rule-text hit has no step name and ends in the bare slash.
  for (const catHit& h : hits) got.push_back(h.Tab + "/" + h.Rule);
  // "feed" appears twice, once by its rule text and once by its conditions, since hits are listed
  // per step and not per tab. "other" is missing because reaching it records nothing.
  EXPECT_THAT(got, ElementsAre("custom.00000000000000d4/", "feed/", "vip/vip_sender", "vip/vip",
                               "paper_trail/paper_trail", "calendar/calendar", "feed/feed", "imbox/imbox_allowed"));
}

// Switched-off built-ins are skipped: self mail falls to "vip" without
// "imbox", and the walk ends at "other" even when "other" is off.
TEST_F(ResolveTest, UnusableBuiltins) {
  // Starts from the plain defaults instead of the fixture's context, so no stored tab or group
  // rule can take the mail first.
  std::vector<SplitInbox> inboxes = getDefaultSplitInboxes();
  for (SplitInbox& s : inboxes) {
    if (s.ID == "imbox" || s.ID == "other") s.IsActive = false;
  }
  db::EmailDB self = Row({.sender = "me@acme.io", .subject = "note"});
  EXPECT_EQ(categorizeWalkSelf({}, inboxes, {}, self, nullptr, nullptr, &ctx_.self, nullptr), "vip");
  db::EmailDB code = Row({.subject = "Your verification code"});
  // The security step has no "imbox" to send the code to, so the walk goes on until the
  // paper-trail conditions take it.
  EXPECT_EQ(categorizeWalkSelf({}, inboxes, {}, code, nullptr, nullptr, nullptr, nullptr), "paper_trail");
  EXPECT_EQ(categorizeWalkSelf({}, inboxes, {}, Row({}), nullptr, nullptr, nullptr, nullptr), "other");
  // With no built-ins at all the important flag finds no "vip" tab, and the last line of the walk
  // still answers "other".
  EXPECT_EQ(categorizeWalkSelf({}, {}, {}, Row({.important = true}), nullptr, nullptr, nullptr, nullptr), "other");
}

TEST(SenderMaps, LookupWalksParentDomains) {
  SenderMap m = {{"@example.com", "feed"}, {"boss@corp.com", "vip"}, {"@a.b.c.org", "calendar"}};
  struct Case {
    const char* sender;
    const char* want;
  };
  const Case cases[] = {
      {"x@example.com", "feed"},
      {"x@mail.eu.example.com", "feed"},
      {" BOSS@corp.com ", "vip"},
      {"other@corp.com", ""},
      {"x@b.c.org", ""},
      {"x@z.a.b.c.org", "calendar"},
      {"", ""},
      {"no-at-sign", ""},
      {"x@", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lookupSenderMap(m, c.sender), c.want) << c.sender;
}

TEST_F(ResolveTest, StickyFirstContact) {
  // Stores a message for the prompt row below to name.
  Insert({.id = "p", .split_inbox_id = "imbox"});
  ASSERT_OK(db().Exec("INSERT INTO email_first_contact_prompt (email_id, prompted_at) VALUES ('p', 'x')"));
  // The prompted message is found through its account.
  EXPECT_THAT(stickyFirstContact(&db(), {account_}).prompted, ::testing::UnorderedElementsAre("p"));
  EXPECT_TRUE(stickyFirstContact(&db(), {}).prompted.empty());
  // Neither a missing database nor an empty account list is an error; both give an empty set.
  EXPECT_TRUE(stickyFirstContact(nullptr, {account_}).prompted.empty());
}

}  // namespace
}  // namespace kestiva::services::tabs
