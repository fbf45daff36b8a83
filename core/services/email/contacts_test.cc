/*
 * Checks the recipient autocomplete from its pure functions up to the service. Entries built by
 * hand drive the weight, the order and the matching, and raw texts drive the address parser and
 * the name cleaner. The fixture tests write mail rows, then read them back through
 * buildContactIndex or SearchContacts. SearchContacts keeps the index it built first, so mail
 * added after the first search stays out of the results until a rebuild.
 */
#include "core/services/email/contacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/services/email/fixture_test.h"

namespace kestiva::services::email {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Keeps lname in step with name, as the index does. The address is stored as given, so callers
// write it trimmed and in lower case. Entries that share the default timestamp tie on recency.
contactEntry Entry(std::string email, std::string name, int64_t sent_to, int64_t received, int64_t seen,
                   std::string last = "2024-01-01") {
  contactEntry e;
  e.email = std::move(email);
  e.name = std::move(name);
  e.lname = ToLowerASCII(e.name);
  e.sentTo = sent_to;
  e.received = received;
  e.seen = seen;
  e.last = std::move(last);
  return e;
}

// Keeps the order of the suggestions, so an ElementsAre check covers ranking as well as
// membership.
std::vector<std::string> Emails(const std::vector<db::ContactSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Email);
  return out;
}

// The weight is 10 for each message written to the address, 2 for each received from it and 1 for
// each sighting. A role address gets a hundredth of that in whole numbers: 49 received give 98,
// which becomes 0, and 10 written give 100, which becomes 1.
TEST(ContactRankTest, WeightsAndOrder) {
  struct Case {
    contactEntry e;
    int64_t want;
  };
  std::vector<Case> cases = {
      {Entry("a@x.example", "", 1, 0, 0), 10},             // written to once
      {Entry("b@x.example", "", 0, 0, 9), 9},              // copied nine times
      {Entry("c@x.example", "", 0, 3, 0), 6},              // heard from three times
      {Entry("no-reply@x.example", "", 0, 49, 0), 0},      // 98 / 100
      {Entry("billing.team@x.example", "", 10, 0, 0), 1},  // role name before a "."
      {Entry("alerts+eu@x.example", "", 0, 100, 0), 2},    // role name before a "+"
      {Entry("mybilling@x.example", "", 0, 100, 0), 200},  // not a role name
      {Entry("billing@x.example", "", 0, 0, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(contactWeight(c.e), c.want) << c.e.email;

  // z has the newest date but weighs 9 against 10 for the others, so it comes last. c wins the tie
  // by its February date, and a and b, equal on both, fall back to the address.
  std::vector<contactEntry> list = {
      Entry("z@x.example", "", 0, 0, 9, "2024-03-01"), Entry("b@x.example", "", 1, 0, 0, "2024-01-01"),
      Entry("a@x.example", "", 1, 0, 0, "2024-01-01"), Entry("c@x.example", "", 1, 0, 0, "2024-02-01")};
  std::sort(list.begin(), list.end(), contactLess);
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e.email);
  // Weight, then the most recent, then the address.
  EXPECT_THAT(order, ElementsAre("c@x.example", "a@x.example", "b@x.example", "z@x.example"));
}

TEST(ContactMatchTest, PrefixesBeforeContainedMatches) {
  // Listed by falling weight, because matchContacts walks the entries in the order it is given.
  std::vector<contactEntry> ranked = {
      Entry("top@x.example", "Maria Anne-Lise Smith", 50, 0, 0),
      Entry("joanna@x.example", "Jo Anna", 40, 0, 0),
      Entry("hannah@x.example", "Hannah", 30, 0, 0),
      Entry("ann@x.example", "", 1, 0, 0),
  };
  // "lise" starts the third word after a hyphen; "ann" starts "Anna" and
  // "Anne"; "nna" only occurs inside words.
  EXPECT_THAT(Emails(matchContacts(ranked, " LISE ", 8)), ElementsAre("top@x.example"));
  // hannah weighs 300 and ann 10, yet hannah comes last: "ann" sits inside both her name and her
  // address, while it starts ann's address.
  EXPECT_THAT(Emails(matchContacts(ranked, "ann", 8)),
              ElementsAre("top@x.example", "joanna@x.example", "ann@x.example", "hannah@x.example"));
  EXPECT_THAT(Emails(matchContacts(ranked, "nna", 8)), ElementsAre("joanna@x.example", "hannah@x.example"));
  // A blank query has to be caught by itself, since an empty string is contained in every entry.
  EXPECT_THAT(matchContacts(ranked, "  ", 8), IsEmpty());

  // A contained match with more weight still ranks after a prefix match.
  std::vector<contactEntry> mixed = {Entry("xbob@x.example", "", 90, 0, 0), Entry("bob@x.example", "", 1, 0, 0)};
  EXPECT_THAT(Emails(matchContacts(mixed, "bob", 8)), ElementsAre("bob@x.example", "xbob@x.example"));

  // Eight prefix matches end the walk: the contained ones are dropped.
  std::vector<contactEntry> many = {Entry("zsam@x.example", "", 100, 0, 0)};
  // The weights fall from 100 for sam0 to 20 for sam8, so the list stays ranked. Nine prefix
  // matches compete for eight places: sam8 is cut, and zsam, though walked first, gets no place.
  for (int i = 0; i < 9; ++i) many.push_back(Entry("sam" + std::to_string(i) + "@x.example", "", 10 - i, 0, 0));
  auto eight = matchContacts(many, "sam", 8);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front().Email, "sam0@x.example");
  EXPECT_EQ(eight.back().Email, "sam7@x.example");
}

// Unreadable text gives an empty list; the parser has no way to return an error.
TEST(ContactParseTest, StoredAddressLists) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    std::vector<P> want;
  };
  // An element that is not a string voids the whole list, so the good address before the 3 is lost
  // too. A string that holds no address costs only itself: the blank one between Ann and Bob is
  // dropped and both stay.
  std::vector<Case> cases = {
      {"", {}},
      {" [] ", {}},
      {"null", {}},
      {"not json", {}},
      {R"({"a": 1})", {}},
      {R"(["a@x.example", 3])", {}},
      {R"(["Ann Lee <ann@x.example>", "  ", "bob@x.example"])",
       {P{"Ann Lee", "ann@x.example"}, P{"", "bob@x.example"}}},
      {R"(["\"Doe, J\" <j@x.example>"])", {P{"Doe, J", "j@x.example"}}},
      {R"(["bare@@odd"])", {P{"", "bare@@odd"}}},  // not one address, but "@" without spaces or brackets
      {R"(["Ann <ann@x.example", "has space@x.example"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStoredAddrs(c.text), c.want) << c.text;

  struct NameCase {
    std::string name, address, want;
  };
  // Quotes go only from the ends, however many there are, so those around Mac survive. A name that
  // merely repeats the address, in whatever case, counts as no name.
  std::vector<NameCase> names = {
      {"  'Ann'  ", "ann@x.example", "Ann"},
      {"\"\"''", "ann@x.example", ""},
      {"ANN@x.example", "ann@x.example", ""},
      {"Ann \"Mac\" Lee", "ann@x.example", "Ann \"Mac\" Lee"},
  };
  for (const NameCase& c : names) EXPECT_EQ(cleanContactName(c.name, c.address), c.want) << c.name;
}

class ContactsTest : public EmailServiceTest {
 protected:
  // The recipients are JSON array texts, the form parseStoredAddrs reads. Put has to come first,
  // because the UPDATE needs an existing row to change.
  void Mail(const std::string& id, const std::string& from, const std::string& from_name, const std::string& to,
            const std::string& cc = "[]", const std::string& ts = "2024-01-01T00:00:00Z") {
    Put({.id = id, .sender = from, .sender_name = from_name, .ts = ts});
    Exec(nullptr, "UPDATE emails SET to_addrs = ?, cc_addrs = ? WHERE id = ?", {to, cc, id});
  }
};

TEST_F(ContactsTest, TheIndexCountsPeopleAndLeavesTheUserOut) {
  // The alias is stored in one casing and mailed in another, so leaving it out depends on
  // comparing without case.
  Exec(nullptr, "INSERT INTO account_aliases (account_id, address, created_at) VALUES (?, 'Me.Alias@Example.com', 'x')",
       {account_});
  // The sender decides what a message counts as. Mail 1 comes from the user, so Dana is written
  // to; mail 2 comes from Dana, so she is heard from and Fox, in its Cc, is only seen.
  Mail("1", "me@example.com", "Me", R"(["Dana Scully <dana@fbi.example>", "ME.ALIAS@example.com"])");
  Mail("2", "dana@fbi.example", "", R"(["me@example.com"])", R"(["Fox <fox@fbi.example>"])", "2024-02-01T00:00:00Z");
  Mail("3", "fox@fbi.example", "'Fox Mulder'", R"(["me@example.com"])");
  Mail("4", "noreply@fbi.example", "Bureau", R"(["me@example.com"])");

  auto idx = buildContactIndex(db(), group_, TimePoint{});
  ASSERT_OK(idx);
  std::vector<std::string> order;
  for (const auto& e : idx->entries) order.push_back(e.email);
  // dana: written to once and heard from once (12); fox: seen once, heard
  // from once (3); the robot: 2 / 100.
  EXPECT_THAT(order, ElementsAre("dana@fbi.example", "fox@fbi.example", "noreply@fbi.example"));
  EXPECT_EQ(idx->entries[0].name, "Dana Scully");
  // The later of mails 1 and 2. Timestamps of this one format sort as text in time order.
  EXPECT_EQ(idx->entries[0].last, "2024-02-01T00:00:00Z");
  EXPECT_EQ(idx->entries[1].name, "Fox");  // first seen name stays

  auto fox = svc_.SearchContacts(group_, "MULD");
  ASSERT_OK(fox);
  EXPECT_THAT(*fox, IsEmpty());  // the later name never replaced the first
  auto own = svc_.SearchContacts(group_, "alias");
  ASSERT_OK(own);
  EXPECT_THAT(Emails(*own), IsEmpty());
  // A group id of 0 gives an empty list, not an error.
  auto none = svc_.SearchContacts(0, "dana");
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(ContactsTest, ProfilesLendNamesOnly) {
  // The address is mailed without a name, so the name in the suggestion can only come from the
  // profile. Both profiles start with "wa"; the single result shows that the index decides who is
  // suggested.
  Mail("1", "me@example.com", "Me", R"(["walter@x.example"])");
  Profile("walter@x.example", "Walter Skinner");
  Profile("wanda@x.example", "Wanda");  // in no mail: never suggested
  auto got = svc_.SearchContacts(group_, "wa");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Email, "walter@x.example");
  EXPECT_EQ((*got)[0].Name, "Walter Skinner");
}

TEST_F(ContactsTest, AStaleIndexIsServedWhileOneRebuildRuns) {
  FakeClock clock;
  // Set before the first search, so that the index is stamped by the same clock that later
  // measures its age.
  svc_.clock = &clock;
  Mail("1", "me@example.com", "Me", R"(["first@x.example"])");
  auto a = svc_.SearchContacts(group_, "first");
  ASSERT_OK(a);
  ASSERT_EQ(a->size(), 1u);
  Mail("2", "me@example.com", "Me", R"(["second@x.example"])");

  clock.Advance(std::chrono::seconds(300));
  auto fresh = svc_.SearchContacts(group_, "second");  // 300 s is not stale yet
  ASSERT_OK(fresh);
  EXPECT_THAT(*fresh, IsEmpty());
  EXPECT_EQ(svc_.contacts().Rebuilds(), 0);

  // One second past kMaxAge: the next search finds the index stale and starts the rebuild.
  clock.Advance(std::chrono::seconds(1));
  auto stale = svc_.SearchContacts(group_, "second");
  ASSERT_OK(stale);
  EXPECT_THAT(*stale, IsEmpty());  // the old index answers at once
  (void)svc_.SearchContacts(group_, "second");
  // The second search may come while the rebuild runs or after it. The count is 1 either way: a
  // running rebuild keeps another from starting, and the clock stands still, so a finished one
  // leaves a fresh index.
  svc_.contacts().WaitIdle();
  EXPECT_EQ(svc_.contacts().Rebuilds(), 1);
  auto rebuilt = svc_.SearchContacts(group_, "second");
  ASSERT_OK(rebuilt);
  EXPECT_THAT(Emails(*rebuilt), ElementsAre("second@x.example"));
}

TEST_F(ContactsTest, AFailedFirstBuildFailsTheRequest) {
  // Dropped before any search, so there is no older index to fall back on.
  Exec(nullptr, "DROP TABLE emails", {});
  auto r = svc_.SearchContacts(group_, "a");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, which makes this a prefix check; the
  // database's own wording after it is left open.
  EXPECT_EQ(r.error().Message().rfind("search contacts: group contact rows: ", 0), 0u) << r.error().Message();
}

}  // namespace
}  // namespace kestiva::services::email
