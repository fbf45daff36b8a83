// The provider against a scripted server: search keys on the wire, the
// HEADER-search refusal paths, Sent notices, and the watch's behaviour
// when the server lacks IDLE, floods the watcher or drops the connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/imap/provider.h"
#include "core/mailprovider/imap/script_server_test.h"
#include "core/netguard/netguard.h"

namespace kestiva::mailprovider::imap {
namespace {

using namespace std::chrono_literals;
using testing::ScriptServer;

// Announced by most scripts here. LITERAL+ is what lets the tests expect literals written as {9+},
// sent without waiting for the server. A test about other capabilities passes its own string.
const char kCaps[] = "IMAP4rev1 LITERAL+ UIDPLUS MOVE IDLE";

class GuardOff : public ::testing::Environment {
 public:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
};
// gtest takes ownership of the environment. The variable exists so that the registration runs
// during static initialisation, ahead of the test run.
const auto* const kGuardOff = ::testing::AddGlobalTestEnvironment(new GuardOff);

// Lines of the process log while it lives.
class LogCapture {
 public:
  // The writer holds a pointer to this object, so the object has to stay in place until the
  // destructor installs another writer.
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // Installs a plain stderr writer, not the one that was active before. Without this step the next
  // log line would reach a destroyed object.
  ~LogCapture() {
    SetLogWriter([](std::string_view line) { std::cerr << line; });
  }
  // Returns copies taken under the lock, so a test can inspect them while other threads go on
  // logging.
  std::vector<std::string> Matching(const std::string& needle) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// With a start position of 0, rfind can match at index 0 alone, so the rest of a long command is
// not scanned.
bool Starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// SELECT, NOOP and LOGOUT like a small INBOX of 3 messages with UIDVALIDITY 7.
bool Basic(ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
  if (Starts(cmd, "SELECT")) {
    // UIDVALIDITY 7 becomes the first half of the message ids the tests expect, as in "7:9".
    c.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 21] n\r\n" + tag + " OK [READ-WRITE] done\r\n");
  } else {
    // A bare OK without data suffices for commands a test does not care about, so a script handles
    // its own cases and passes the rest on to this function.
    c.Send(tag + " OK done\r\n");
  }
  // A script returns true to keep the connection open. Returning false makes the server drop it,
  // which the watch tests use.
  return true;
}

// The announced size counts the field line, its CRLF and the closing blank line. "Message-ID:
// <A@x>" has 17 characters, so the literal is announced as {21}; a wrong count would make the
// client misread what follows.
std::string HeaderFetch(int seq, int uid, const std::string& field_line) {
  std::string lit = field_line + "\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
         std::to_string(lit.size()) + "}\r\n" + lit + ")\r\n";
}

// The address matters beyond the login. Refused HEADER searches are remembered per host and
// address for the whole process, and all servers here share one host, so tests that complete
// threads or look up notices pass their own address to start without a memory.
std::unique_ptr<Provider> Connected(const ScriptServer& srv, const std::string& email = "alice@example.org") {
  Config cfg;
  cfg.email = email;
  cfg.password = "pw";
  cfg.host = "127.0.0.1";
  cfg.port = srv.port();
  cfg.imapOptions.ca_file = srv.ca_file();
  auto p = std::make_unique<Provider>(cfg);
  Error err = p->Connect(Context());
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed connect is
  // reported and the caller still gets the provider.
  EXPECT_FALSE(err) << err.Message();
  return p;
}

// Connection 0 is the provider's command connection; the connections a watch opens are numbered
// from 1.
std::vector<std::string> Searches(const ScriptServer& srv) {
  std::vector<std::string> out;
  for (const auto& c : srv.CommandsOf(0)) {
    if (Starts(c, "UID SEARCH")) out.push_back(c);
  }
  return out;
}

// Midnight of the day in the user's zone, which is the day a search names.
TimePoint Day(int y, unsigned m, unsigned d) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so Day(2024, 3, 5) stores 124, 2 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  // A negative value lets mktime work out whether summer time applies. A fixed value could move
  // the result by an hour and so onto a neighbouring day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Runs each criteria set through Search and compares the exact command the server received, then
// checks the refusal of a NUL and the result limit.
TEST(ScriptedSearchTest, CriteriaReachTheServerAsQuotedKeys) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "UID SEARCH")) {
      // The same four UIDs answer all searches; the limit checks at the end rely on them.
      c.Send("* SEARCH 4 9 12 20\r\n" + tag + " OK done\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv);
  struct Case {
    const char* name;
    SearchCriteria crit;
    std::string wire;
  };
  // Starts from empty criteria and applies the lambda, so a case names just the fields it sets.
  auto with = [](auto fn) {
    SearchCriteria c;
    fn(c);
    return c;
  };
  // A lower bound alone yields ALL because compileSearchCriteria adds a UID range only when UIDMax
  // is set. Literal sizes count bytes: a" OR ALL has 9, the line break case 18 with CR and LF
  // included, and Jörg has 5 because ö takes two bytes in UTF-8.
  std::vector<Case> cases = {
      {"empty", {}, "UID SEARCH ALL"},
      {"lower UID bound alone", with([](auto& c) { c.UIDMin = 5; }), "UID SEARCH ALL"},
      {"upper UID bound", with([](auto& c) { c.UIDMax = 9; }), "UID SEARCH UID 1:9"},
      {"both UID bounds", with([](auto& c) { c.UIDMin = 3, c.UIDMax = 9; }), "UID SEARCH UID 3:9"},
      {"header terms", with([](auto& c) { c.From = {"ann"}, c.Subject = {"hi there"}, c.Bcc = {"b"}; }),
       "UID SEARCH FROM \"ann\" BCC \"b\" SUBJECT \"hi there\""},
      {"flags", with([](auto& c) { c.Seen = false, c.Flagged = true; }), "UID SEARCH FLAGGED UNSEEN"},
      {"dates", with([](auto& c) { c.Since = Day(2024, 3, 5), c.Before = Day(2024, 4, 1); }),
       "UID SEARCH SINCE 5-Mar-2024 BEFORE 1-Apr-2024"},
      {"gmail query with another key", with([](auto& c) { c.Text = {"x"}, c.RawGmail = " has:attachment"; }),
       "UID SEARCH TEXT \"x\" X-GM-RAW \" has:attachment\""},
      {"blank gmail query", with([](auto& c) { c.RawGmail = "   "; }), "UID SEARCH ALL"},
      // A value that tries to end the string and add keys stays one value.
      {"quote in a term", with([](auto& c) { c.Subject = {"a\" OR ALL"}; }), "UID SEARCH SUBJECT {9+}a\" OR ALL"},
      {"line break in a term", with([](auto& c) { c.Body = {"x\r\nA1 DELETE INBOX"}; }),
       "UID SEARCH BODY {18+}x\r\nA1 DELETE INBOX"},
      {"non-ASCII term", with([](auto& c) { c.From = {"Jörg"}; }), "UID SEARCH CHARSET UTF-8 FROM {5+}Jörg"},
  };
  for (const auto& tc : cases) {
    auto ids = p->Search(Context(), "INBOX", tc.crit, 0);
    ASSERT_TRUE(ids) << tc.name << ": " << ids.error().Message();
    // A successful search adds its command at the end of the list, so the last entry belongs to
    // this case.
    EXPECT_EQ(Searches(srv).back(), tc.wire) << tc.name;
  }
  // A NUL cannot travel in any IMAP string: refused before sending.
  size_t sent = Searches(srv).size();
  SearchCriteria nul;
  // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
  // would end after a.
  nul.Subject = {std::string("a\0b", 3)};
  EXPECT_FALSE(p->Search(Context(), "INBOX", nul, 0));
  // An unchanged count shows that the refusal came before anything was written to the connection.
  EXPECT_EQ(Searches(srv).size(), sent);

  auto three = p->Search(Context(), "INBOX", {}, 3);
  ASSERT_TRUE(three);
  // The limit cuts from the front: of 4, 9, 12 and 20 the lowest UID goes, and the other three
  // stay in ascending order.
  EXPECT_EQ(*three, (std::vector<std::string>{"7:9", "7:12", "7:20"}));
  auto all = p->Search(Context(), "INBOX", {}, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

// Covers the filtering CompleteThread does before it asks the server anything.
TEST(ScriptedThreadTest, WantedIdsAreDeduplicatedAndKnownOnesSkipped) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "UID SEARCH")) {
      c.Send("* SEARCH\r\n" + tag + " OK done\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "dedupe@example.org");
  std::map<std::string, bool> known = {{"<B@x>", true}};
  // The list is walked from its end: <A@x> is taken, <B@x> is trimmed and found among the known
  // ids, and the first <A@x> is a duplicate. One id remains, so the search has no OR.
  auto got = p->CompleteThread(Context(), "INBOX", {"<A@x>", "  <B@x> ", "<A@x>"}, &known);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // The exact list also shows that an empty but successful answer is final: no search per id and
  // no scan follow it.
  EXPECT_EQ(Searches(srv), (std::vector<std::string>{"UID SEARCH HEADER \"Message-ID\" \"<A@x>\""}));

  std::map<std::string, bool> all_known = {{"<A@x>", true}};
  size_t before = srv.CommandsOf(0).size();
  auto none = p->CompleteThread(Context(), "INBOX", {"<A@x>", " "}, &all_known);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With a known id and a blank one nothing is left to look for, so the call returns before
  // sending a command.
  EXPECT_EQ(srv.CommandsOf(0).size(), before);
}

// A refusal leads to the folder scan only when it hits the first id searched alone. Here the first
// succeeds and the second fails, so the second is passed over and the third is still searched.
TEST(ScriptedThreadTest, FailedSearchOfALaterIdIsSkipped) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    // The combined search is the one that begins with OR. Its failure sends CompleteThread to one
    // search per id, and this test must match it before the general UID SEARCH branch.
    if (Starts(cmd, "UID SEARCH OR")) {
      c.Send(tag + " BAD too complex\r\n");
    } else if (Starts(cmd, "UID SEARCH")) {
      if (cmd.find("<second>") != std::string::npos) {
        c.Send(tag + " NO nope\r\n");
      } else {
        c.Send(std::string("* SEARCH ") + (cmd.find("<first>") != std::string::npos ? "5" : "6") + "\r\n" + tag +
               " OK done\r\n");
      }
    } else {
      return Basic(c, tag, cmd);
    }
    return true;
  });
  auto p = Connected(srv, "later@example.org");
  // Nearest ancestor first: <first> is the last reference.
  auto got = p->CompleteThread(Context(), "INBOX", {"<third>", "<second>", "<first>"}, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  // One combined search plus one for each of the three ids.
  EXPECT_EQ(Searches(srv).size(), 4u);
  bool fetched = false;
  for (const auto& c : srv.CommandsOf(0)) fetched |= Starts(c, "UID FETCH 5:6 ");
  // UID 5 came from <first> and 6 from <third>; the range 5:6 shows that both reach a single
  // fetch.
  EXPECT_TRUE(fetched);
}

// A server whose HEADER searches are all refused; its three newest
// messages carry the Message-IDs below.
bool RefusesHeaderSearch(ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
  if (Starts(cmd, "UID SEARCH")) {
    // The address is part of the server's text so that the test can check that it is masked in the
    // log.
    c.Send(tag + " NO [CANNOT] header search disabled for alice@example.org\r\n");
  } else if (Starts(cmd, "FETCH 1:3 (UID BODY.PEEK[HEADER.FIELDS (\"Message-ID\")])")) {
    // Message 13 has a lower-case field name, extra spaces and an id in different case from the
    // wanted <B@x>, so it is found only if both sides are normalised. Message 12 is there to be
    // left out.
    c.Send(HeaderFetch(1, 11, "Message-ID: <A@x>") + HeaderFetch(2, 12, "Message-ID: <other@x>") +
           HeaderFetch(3, 13, "message-id:   <b@X>") + tag + " OK done\r\n");
  } else {
    return Basic(c, tag, cmd);
  }
  return true;
}

TEST(ScriptedThreadTest, RefusedHeaderSearchFallsBackToTheScanAndIsRemembered) {
  // Declared first and so destroyed last: the server and the providers are gone before the log
  // writer is replaced.
  LogCapture log;
  ScriptServer srv(kCaps, RefusesHeaderSearch);
  auto p = Connected(srv);
  auto got = p->CompleteThread(Context(), "INBOX", {"<a@x>", "<B@x>"}, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  // The combined search, then the first id's own search, then the scan.
  EXPECT_EQ(Searches(srv).size(), 2u);
  auto fetches = srv.CommandsOf(0);
  // Messages 11 and 13 match the two wanted ids; 12 is read by the scan but not fetched.
  EXPECT_TRUE(std::any_of(fetches.begin(), fetches.end(), [](auto& c) { return Starts(c, "UID FETCH 11,13 "); }));
  auto lines = log.Matching("HEADER Message-ID search refused");
  ASSERT_EQ(lines.size(), 1u);
  // The address appears masked twice, once inside the server's own words and once as the account.
  EXPECT_NE(lines[0].find(
                "imap provider: HEADER Message-ID search refused (uid search criteria: imap: NO [CANNOT] header search "
                "disabled for a***@example.org) for a***@example.org; thread completion reads the "
                "newest 200 Message-IDs of the folder instead"),
            std::string::npos)
      << lines[0];

  // Another provider of the same server and account (however the address
  // is written) goes straight to the scan, and says nothing.
  ScriptServer srv2(kCaps, RefusesHeaderSearch);
  Config cfg;
  cfg.email = " Alice@Example.org";
  cfg.password = "pw";
  cfg.host = "127.0.0.1";
  cfg.port = srv2.port();
  cfg.imapOptions.ca_file = srv2.ca_file();
  Provider p2(cfg);
  ASSERT_FALSE(p2.Connect(Context()));
  auto again = p2.CompleteThread(Context(), "INBOX", {"<other@x>"}, nullptr);
  ASSERT_TRUE(again) << again.error().Message();
  // No search at all, although this server would have refused it in the same way.
  EXPECT_TRUE(Searches(srv2).empty());
  auto cmds = srv2.CommandsOf(0);
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](auto& c) { return Starts(c, "UID FETCH 12 "); }));
  // Still the single line the first provider logged.
  EXPECT_EQ(log.Matching("HEADER Message-ID search refused").size(), 1u);
}

// ---- Sent notices ---------------------------------------------------------------------

std::string NoticeHeader(const std::string& id, const std::string& value) {
  return "Message-ID: <" + id + ">\r\nX-Kestiva-Join: " + value + "\r\nSubject: join\r\n\r\n";
}

// Drives the fallback of FindSentNotices: the HEADER search is refused, the recent messages are
// found by date, their header values are compared, and the full headers are fetched for the
// matches alone.
TEST(ScriptedSentTest, RefusedHeaderSearchScansTheNewestSentHeaders) {
  LogCapture log;
  auto script = [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "LIST")) {
      // The Gmail name cannot be selected, which leaves two usable candidates for the Sent folder,
      // both without a special-use mark.
      c.Send(
          "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Noselect) \"/\" \"[Gmail]/Sent Mail\"\r\n"
          "* LIST () \"/\" \"Sent Items\"\r\n* LIST () \"/\" \"Sent Messages\"\r\n" +
          tag + " OK done\r\n");
    } else if (Starts(cmd, "UID SEARCH HEADER")) {
      c.Send(tag + " NO [CANNOT] not here\r\n");
    } else if (Starts(cmd, "UID SEARCH SINCE")) {
      c.Send("* SEARCH 30 31 32\r\n" + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH 30:32 (UID BODY.PEEK[HEADER.FIELDS (\"X-Kestiva-Join\")])")) {
      // Builds one FETCH answer holding just the notice header. The field name comes back in
      // capitals although it was requested in mixed case, so the reader must compare names without
      // regard to case.
      auto one = [](int seq, int uid, const std::string& v) {
        std::string lit = "X-Kestiva-Join: " + v + "\r\n\r\n";
        return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
               " BODY[HEADER.FIELDS (X-KESTIVA-JOIN)] {" + std::to_string(lit.size()) + "}\r\n" + lit + ")\r\n";
      };
      // Only exact values match in the scan; 31 carries a longer one.
      c.Send(one(1, 30, "tok-1") + one(2, 31, "tok-1-other") + one(3, 32, " tok-1 ") + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH 30 (UID BODY.PEEK[HEADER])") ||
               Starts(cmd, "UID FETCH 32 (UID BODY.PEEK[HEADER])")) {
      // "UID FETCH " is 10 characters long, so the two digits after it are the UID.
      std::string uid = cmd.substr(10, 2);
      std::string lit = NoticeHeader("n" + uid + "@x", "tok-1");
      c.Send("* 1 FETCH (UID " + uid + " BODY[HEADER] {" + std::to_string(lit.size()) + "}\r\n" + lit + ")\r\n" + tag +
             " OK done\r\n");
    } else if (Starts(cmd, "SELECT")) {
      // A UIDVALIDITY different from the one in Basic, so ids such as "99:30" show that the value
      // comes from the selected Sent folder.
      c.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 99] v\r\n" + tag + " OK done\r\n");
    } else {
      c.Send(tag + " OK done\r\n");
    }
    return true;
  };
  // Without SPECIAL-USE the provider has to choose the Sent folder by its name.
  ScriptServer srv("IMAP4rev1 LITERAL+", script);
  auto p = Connected(srv, "sent@example.org");
  SentNoticeQuery q;
  q.Header = "X-Kestiva-Join";
  q.Value = "tok-1";
  q.Since = Day(2026, 1, 10);
  q.Limit = 26;  // out of range: 10
  auto items = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(items) << items.error().Message();
  // Messages 30 and 32 match, the latter after its surrounding blanks are trimmed; 31 only begins
  // with the wanted value.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, "99:30");
  EXPECT_EQ((*items)[1].ID, "99:32");
  EXPECT_EQ((*items)[0].Kind, "imap");
  EXPECT_TRUE((*items)[0].InSent && (*items)[0].KeepsMessageID && !(*items)[0].InInbox);
  // The header map is keyed by the form "Message-Id", not by the spelling on the wire.
  EXPECT_EQ((*items)[1].Header.at("Message-Id"), std::vector<std::string>{"<n32@x>"});
  // Candidate order, not list order; a \Noselect entry is never chosen.
  auto cmds = srv.CommandsOf(0);
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](auto& c) { return c == "SELECT \"Sent Messages\""; }));
  // The search names the day before Since: 10 January becomes 9-Jan-2026.
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](auto& c) { return c == "UID SEARCH SINCE 9-Jan-2026"; }));
  auto lines = log.Matching("join: imap HEADER search refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          "join: imap HEADER search refused (uid search criteria: imap: NO [CANNOT] not here); reading the newest 50 "
          "Sent headers since 2026-01-09"),
      std::string::npos)
      << lines[0];

  // Remembered: the second lookup does not search by header, and is quiet.
  q.Limit = 1;
  // With a limit of 1 the newest match is kept, so 32 is returned and 30 is dropped.
  auto newest = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(newest) << newest.error().Message();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].ID, "99:32");
  size_t header_searches = 0;
  for (const auto& c : srv.CommandsOf(0)) header_searches += Starts(c, "UID SEARCH HEADER");
  // Counts over both lookups: the one header search is the refused one from the first call.
  EXPECT_EQ(header_searches, 1u);
  EXPECT_EQ(log.Matching("join: imap HEADER search refused").size(), 1u);
}

// When a server supports SPECIAL-USE, its marks decide. A folder merely called "Sent" is not
// accepted, and both finding notices and storing a message report the missing folder.
TEST(ScriptedSentTest, NoSentMailboxWhenSpecialUseMarksNone) {
  ScriptServer srv(
      "IMAP4rev1 SPECIAL-USE LIST-EXTENDED", [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
        if (Starts(cmd, "LIST")) {
          // "Sent" has no \Sent attribute; the only mark in the answer is \Drafts.
          c.Send("* LIST () \"/\" \"Sent\"\r\n* LIST (\\Drafts) \"/\" \"Drafts\"\r\n" + tag + " OK done\r\n");
          return true;
        }
        return Basic(c, tag, cmd);
      });
  auto p = Connected(srv, "nosent@example.org");
  auto items = p->FindSentNotices(Context(), SentNoticeQuery{"X-A", "v", "", {}, 0, {}});
  ASSERT_FALSE(items);
  EXPECT_TRUE(Is(items.error(), ErrNoSentFolder));
  Error ins = p->InsertIntoSent(Context(), "Subject: x\r\n\r\nbody\r\n", {});
  // The error can be recognised by identity even though InsertIntoSent puts its own prefix before
  // the text.
  EXPECT_TRUE(Is(ins, ErrNoSentFolder));
  EXPECT_EQ(ins.Message(), "insert into sent: mailprovider: no Sent folder by provider identity");
  // The index is exact, so the listing with special-use data has to be the second command on the
  // connection.
  EXPECT_EQ(srv.CommandsOf(0).at(1), "LIST \"\" \"*\" RETURN (SPECIAL-USE)");
}

// ---- Watching ----------------------------------------------------------------------------

template <class E>
const E* As(const std::optional<ProviderEventPtr>& ev) {
  // Gives null for an empty optional and for an event of another type. The pointer refers into the
  // event, so a caller that reads its fields must first keep the received value in a variable.
  return ev ? dynamic_cast<const E*>(ev->get()) : nullptr;
}

// The IDLE command is refused with BAD. Watch must return the error itself instead of handing out
// a queue, and must close the connection it opened.
TEST(ScriptedWatchTest, ServerWithoutIdleFailsTheWatchAndLeavesNothingOpen) {
  ScriptServer srv("IMAP4rev1 LITERAL+", [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (cmd == "IDLE") {
      c.Send(tag + " BAD unknown command\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "noidle@example.org");
  auto q = p->Watch(Context(), {"INBOX"});
  ASSERT_FALSE(q);
  EXPECT_TRUE(Starts(q.error().Message(), "watch \"INBOX\": start idle: ")) << q.error().Message();
  EXPECT_TRUE(srv.WaitClosed(1));  // the IDLE connection, not the command one
  // Nothing kept running: a new watch may start.
  auto again = p->Watch(Context(), {"INBOX"});
  // The text proves the cleanup: a watch still registered would give "Watch already running"
  // instead.
  EXPECT_TRUE(Starts(again.error().Message(), "watch \"INBOX\": start idle: "));
}

// Sends one event more than the queue holds while nobody reads from it. A reader that blocked on
// the full queue would never notice the drop that follows.
TEST(ScriptedWatchTest, FloodIsDroppedPastTheQueueWithoutBlockingTheReader) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    // Index 1 is the first IDLE connection, 0 being the command connection. Later ones get the
    // normal script below.
    if (cmd == "IDLE" && c.index == 1) {
      std::string flood = "+ idling\r\n";
      // 65 announcements against a capacity of 64, so exactly one has no room.
      for (int i = 1; i <= 65; i++) flood += "* " + std::to_string(i) + " EXISTS\r\n";
      c.Send(flood);
      return false;  // and then drop: only a reader that kept going notices
    }
    if (cmd == "IDLE") {
      // The tagged answer to IDLE is due only after DONE, which arrives without a tag, so the tag
      // is kept until then.
      c.idle_tag = tag;
      c.Send("+ idling\r\n");
      return true;
    }
    if (Starts(cmd, "DONE")) {
      c.Send(c.idle_tag + " OK idle done\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "flood@example.org");
  auto [ctx, cancel] = WithCancel(Context());
  // Two folders are passed on purpose; the commands checked further down must not mention the
  // second.
  auto q = p->Watch(ctx, {"INBOX", "Sent"});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->Capacity(), 64u);
  // The drop after the flood was seen and a new IDLE connection opened.
  ASSERT_TRUE(srv.WaitCommand(2, "IDLE"));
  std::vector<int64_t> counts;
  // TryRecv does not wait, so the loop ends once the queued events are drained.
  while (auto ev = (*q)->TryRecv()) {
    if (const auto* n = As<EventNewMessages>(ev)) counts.push_back(n->ApproxCount);
  }
  ASSERT_EQ(counts.size(), 64u);
  EXPECT_EQ(counts.front(), 1);
  // The newest event is the one dropped: counts 1 to 64 are kept and 65 is missing.
  EXPECT_EQ(counts.back(), 64);
  // Only the first folder is watched.
  for (const auto& c : srv.CommandsOf(2)) EXPECT_EQ(c.find("Sent"), std::string::npos);
  cancel();
  auto last = (*q)->Recv();
  const auto* lost = As<EventConnectionLost>(last);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Folder, "");
  // Cancelling the watch puts one last event in the queue, with an empty folder and the
  // cancellation as its error, unlike a network drop, which names the folder.
  EXPECT_TRUE(Is(lost->Err, kErrCanceled));
  // An empty result means the queue has ended, so a reader can loop until it sees one.
  EXPECT_FALSE((*q)->Recv().has_value());
}

// Follows one watch through a dropped connection, the reconnect and the events of the new
// connection, in the order in which they must arrive.
TEST(ScriptedWatchTest, DropDuringIdleIsReportedAtOnceAndTheWatchReconnects) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (cmd == "IDLE" && c.index == 1) {
      c.Send("+ idling\r\n");
      // The connection closes right after IDLE has begun, so Watch itself has already succeeded
      // and the loss must arrive as an event.
      return false;
    }
    if (cmd == "IDLE") {
      c.idle_tag = tag;
      // A flag change without UID says nothing; with UID it names the message.
      c.Send(
          "+ idling\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (UID 20 FLAGS (\\Flagged))\r\n* 9 EXISTS\r\n"
          "* 4 EXPUNGE\r\n");
      return true;
    }
    if (Starts(cmd, "DONE")) {
      c.Send(c.idle_tag + " OK idle done\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "drop@example.org");
  auto [ctx, cancel] = WithCancel(Context());
  auto q = p->Watch(ctx, {"INBOX"});
  ASSERT_TRUE(q) << q.error().Message();
  // A provider runs one watch at a time; the second call is refused and leaves the first running.
  EXPECT_EQ(p->Watch(ctx, {"INBOX"}).error().Message(), "imap provider: Watch already running");

  auto first = (*q)->RecvFor(20s);  // bound on an event that must come
  const auto* lost = As<EventConnectionLost>(first);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Folder, "INBOX");
  EXPECT_TRUE(Starts(lost->Err.Message(), "idle connection lost")) << lost->Err.Message();

  // The first FETCH line has no UID and yields no event, so the next one received already belongs
  // to UID 20.
  auto changed_ev = (*q)->RecvFor(20s);
  const auto* changed = As<EventStateChanged>(changed_ev);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->MessageID, "7:20");
  // The FLAGS list is complete: it holds \Flagged but not \Seen, which makes the message flagged
  // and unread.
  EXPECT_EQ(changed->IsRead, std::optional<bool>(false));
  EXPECT_EQ(changed->Flagged, std::optional<bool>(true));
  auto fresh_ev = (*q)->RecvFor(20s);
  const auto* fresh = As<EventNewMessages>(fresh_ev);
  ASSERT_NE(fresh, nullptr);
  // EXISTS gives the size of the mailbox, and 9 is passed on as it came.
  EXPECT_EQ(fresh->ApproxCount, 9);
  auto gone_ev = (*q)->RecvFor(20s);
  const auto* gone = As<EventMessageGone>(gone_ev);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Folder, "INBOX");
  // EXPUNGE carries a sequence number, here 4, and no UID, so the event can name the folder but
  // not the message.
  EXPECT_EQ(gone->MessageID, "");

  // Close ends the sessions at once; the queue ends with the watch context.
  EXPECT_FALSE(p->Close());
  // Three connections in all: the command one, the dropped IDLE one and its replacement.
  EXPECT_TRUE(srv.WaitClosed(3));
  cancel();
  EXPECT_NE(As<EventConnectionLost>((*q)->Recv()), nullptr);
  EXPECT_FALSE((*q)->Recv().has_value());
}

// Drives the renewal with a fake clock, so 25 minutes pass without waiting.
TEST(ScriptedWatchTest, IdleConnectionIsRenewedEveryTwentyFiveMinutes) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (cmd == "IDLE") {
      c.idle_tag = tag;
      c.Send("+ idling\r\n");
      return true;
    }
    if (Starts(cmd, "DONE")) {
      c.Send(c.idle_tag + " OK idle done\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "renew@example.org");
  FakeClock clock;
  // The clock travels in the context, so the watch started with it takes its timers from the test.
  auto [ctx, cancel] = WithCancel(WithClock(Context(), clock));
  auto q = p->Watch(ctx, {"INBOX"});
  ASSERT_TRUE(q) << q.error().Message();
  // The clock may be advanced only once the timer is registered; otherwise the timer would start
  // counting from the later time and not fire when expected.
  clock.BlockUntilPending(1);  // the renewal timer
  clock.Advance(kIdleRenewal - 1s);
  // One second short of the interval, no third connection has sent anything yet.
  EXPECT_TRUE(srv.CommandsOf(2).empty());
  clock.Advance(1s);
  ASSERT_TRUE(srv.WaitCommand(2, "IDLE"));
  // The old connection ended politely.
  auto old = srv.CommandsOf(1);
  // DONE as the last command shows that IDLE was ended properly before the connection was given
  // up.
  EXPECT_EQ(old.back(), "DONE");
  // A planned renewal is not a loss, so the reader of the queue hears nothing of it.
  EXPECT_EQ((*q)->Size(), 0u);
  cancel();
}

TEST(ScriptedProviderTest, PingCutOffByItsContextClosesTheProvider) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    // Returning true without an answer keeps the connection open, so Ping can end only through its
    // context.
    if (cmd == "NOOP") return true;  // never answers
    return Basic(c, tag, cmd);
  });
  auto p = Connected(srv, "ping@example.org");
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels once NOOP has reached the server, so Ping is cut off in the middle of the command and
  // not before it starts. The init capture copies cancel, since C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread canceller([&srv, cancel = cancel] {
    srv.WaitCommand(0, "NOOP");
    cancel();
  });
  Error err = p->Ping(ctx);
  // The thread must be joined before a failing ASSERT could leave the test, because destroying a
  // joinable std::thread ends the process.
  canceller.join();
  EXPECT_EQ(err.Message(), "imap noop: context canceled");
  EXPECT_TRUE(Is(err, kErrCanceled));
  auto after = p->ListFolders(Context());
  ASSERT_FALSE(after);
  // The provider does not go on using a connection whose command was abandoned; later calls report
  // that it is not connected.
  EXPECT_EQ(after.error().Message(), kNotConnectedText);
}

// Notices found in the Sent folder are looked up in the inbox as well and matched by Message-ID.
TEST(ScriptedSentTest, GmailMarksNoticesAlsoFoundInTheInbox) {
  // Atomic because the test changes it while the script may be running on a server thread.
  std::atomic<bool> inbox_fails{false};
  auto block = [](const std::string& tag, const std::string& uid, const std::string& lit) {
    return "* 1 FETCH (UID " + uid + " BODY[HEADER] {" + std::to_string(lit.size()) + "}\r\n" + lit + ")\r\n" + tag +
           " OK done\r\n";
  };
  ScriptServer srv("IMAP4rev1 LITERAL+ X-GM-EXT-1 SPECIAL-USE", [&](ScriptServer::Conn& c, const std::string& tag,
                                                                    const std::string& cmd) {
    if (Starts(cmd, "LIST")) {
      c.Send("* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\Sent) \"/\" \"[Gmail]/Sent Mail\"\r\n" + tag +
             " OK done\r\n");
    } else if (Starts(cmd, "SELECT")) {
      // Searches and fetches do not name a folder, so the script remembers the text after "SELECT
      // " (7 characters) to answer for the right one.
      c.selected = cmd.substr(7);
      c.Send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID SEARCH HEADER") && c.selected == "INBOX") {
      // This branch has to come before the general header search, which would match here too. The
      // conditional covers both whole replies, since + binds tighter than ?:.
      c.Send(inbox_fails ? tag + " NO try later\r\n" : "* SEARCH 40\r\n" + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID SEARCH HEADER")) {
      c.Send("* SEARCH 5 6\r\n" + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH 40 ")) {
      c.Send(block(tag, "40", "Message-ID: N5@X.org\r\n\r\n"));
    } else if (Starts(cmd, "UID FETCH 5 ") || Starts(cmd, "UID FETCH 6 ")) {
      // The UIDs are single digits here, so one character after the 10 of "UID FETCH " is enough.
      std::string uid = cmd.substr(10, 1);
      c.Send(block(tag, uid, NoticeHeader("n" + uid + "@x.org", "v")));
    } else {
      c.Send(tag + " OK done\r\n");
    }
    return true;
  });
  auto p = Connected(srv, "gmail@example.org");
  SentNoticeQuery q;
  q.Header = "X-Kestiva-Join";
  q.Value = "v";
  auto items = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, "5:5");
  EXPECT_TRUE((*items)[0].InInbox);
  EXPECT_FALSE((*items)[1].InInbox);
  // A failed inbox lookup counts every notice as being in the inbox.
  inbox_fails = true;
  auto unsure = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(unsure) << unsure.error().Message();
  ASSERT_EQ(unsure->size(), 2u);
  // The failed lookup does not fail the call: both notices come back, with InInbox set on each.
  EXPECT_TRUE((*unsure)[0].InInbox && (*unsure)[1].InInbox);
}

// A token source whose cached token the server always refuses.
class StaleTokens : public TokenRefresher {
 public:
  // Returns the refused token even after a refresh, so each new connection meets the refusal again
  // and the refreshes can be counted.
  Result<std::string> AccessToken(const Context&) override { return std::string("stale"); }
  Result<std::string> ForceRefresh(const Context&) override {
    forced++;
    return std::string("fresh");
  }
  std::atomic<int> forced{0};
};

// EVP_DecodeBlock writes 3 bytes for every 4 characters and turns padding into zero bytes, so the
// result can end in NULs. That does no harm to the substring search it is used for.
std::string DecodeBase64(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // A negative return marks malformed input, which becomes an empty string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Checks when a new token is forced: after refused credentials, once for each connection, but not
// after a refusal caused by too many connections.
TEST(ScriptedProviderTest, RefusedTokenIsRefreshedOncePerConnection) {
  const std::string caps = std::string(kCaps) + " SASL-IR AUTH=XOAUTH2";
  std::atomic<bool> rate_limited{false};
  ScriptServer srv(caps, [&](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    // With SASL-IR the credentials follow on the same line. The prefix is 21 characters long,
    // which is where the decoding starts.
    if (Starts(cmd, "AUTHENTICATE XOAUTH2 ")) {
      if (rate_limited) {
        c.Send(tag + " NO [UNAVAILABLE] Too many connections, try again later\r\n");
      } else if (DecodeBase64(cmd.substr(21)).find("Bearer fresh") != std::string::npos) {
        c.Send(tag + " OK [CAPABILITY " + caps + "] welcome\r\n");
      } else {
        c.Send(tag + " NO [AUTHENTICATIONFAILED] invalid credentials\r\n");
      }
      return true;
    }
    if (cmd == "IDLE") {
      c.Send("+ idling\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  // Shared with the provider's configuration, so the test can read the counter while the provider
  // uses the source.
  auto tokens = std::make_shared<StaleTokens>();
  Config cfg;
  cfg.email = "oauth@example.org";
  cfg.host = "127.0.0.1";
  cfg.port = srv.port();
  cfg.authMode = AuthMode::AuthModeOAuth;
  cfg.refresher = tokens;
  cfg.imapOptions.ca_file = srv.ca_file();
  Provider p(cfg);
  ASSERT_FALSE(p.Connect(Context()));
  EXPECT_EQ(tokens->forced, 1);
  auto [ctx, cancel] = WithCancel(Context());
  auto q = p.Watch(ctx, {"INBOX"});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(tokens->forced, 2);  // the IDLE connection refreshes on its own
  cancel();
  EXPECT_FALSE(p.Close());

  rate_limited = true;
  Provider limited(cfg);
  Error err = limited.Connect(Context());
  EXPECT_TRUE(Is(err, kestiva::imap::ErrAuthRateLimited)) << err.Message();
  EXPECT_TRUE(Starts(err.Message(), "imap connect (oauth): ")) << err.Message();
  // Still 2: the rate limit was reported as its own error and no new token was requested.
  EXPECT_EQ(tokens->forced, 2);
  cfg.refresher = nullptr;
  // A missing refresher gives a configuration error with its own text.
  EXPECT_EQ(Provider(cfg).Connect(Context()).Message(), "imap connect (oauth): no token refresher configured");
}

TEST(ScriptedProviderTest, PreconditionsAndAMoveWithoutCopyUID) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "UID MOVE")) {
      // The reply lacks a COPYUID code, so the client cannot learn the UID the message received in
      // the target folder.
      c.Send("* 1 EXPUNGE\r\n" + tag + " OK moved\r\n");
      return true;
    }
    return Basic(c, tag, cmd);
  });
  Config cfg;
  cfg.email = "pre@example.org";
  cfg.password = "pw";
  cfg.host = "127.0.0.1";
  cfg.port = srv.port();
  cfg.imapOptions.ca_file = srv.ca_file();
  Provider p(cfg);
  // Unconnected: the not-connected text comes first, whatever the arguments.
  EXPECT_EQ(p.Watch(Context(), {}).error().Message(), kNotConnectedText);
  // The cursor 0 and the empty folder list above are not looked at before the connection check.
  EXPECT_EQ(p.ChangesSince(Context(), "INBOX", 0).error().Message(), kNotConnectedText);
  // Closing a provider that never connected is no error, and the same provider can connect
  // afterwards.
  EXPECT_FALSE(p.Close());
  ASSERT_FALSE(p.Connect(Context()));
  EXPECT_EQ(p.Watch(Context(), {}).error().Message(), "imap provider: Watch requires at least one folder");
  auto moved = p.MoveMessage(Context(), "INBOX", "7:1", "Archive");
  ASSERT_TRUE(moved) << moved.error().Message();
  // The move succeeded, so the unknown new id is returned as an empty string and not as a failure.
  EXPECT_EQ(*moved, "");
  // A UID is never 0 in IMAP, so "7:0" is rejected before a command is sent.
  EXPECT_EQ(p.MarkRead(Context(), "INBOX", "7:0", true).Message(), "empty uid in provider message id \"7:0\"");
  // The bulk call skips ids it cannot use instead of failing. Here none remain, and the loop below
  // confirms that no STORE was sent.
  EXPECT_FALSE(p.MarkReadBulk(Context(), "INBOX", {"junk", "7:0"}, true));
  for (const auto& c : srv.CommandsOf(0)) EXPECT_FALSE(Starts(c, "UID STORE")) << c;
}

// Recipients are fetched in batches. When a later batch fails, the messages already read are
// returned together with the error.
TEST(ScriptedProviderTest, PartialRecipientFetchKeepsWhatArrivedWithTheError) {
  ScriptServer srv(kCaps, [](ScriptServer::Conn& c, const std::string& tag, const std::string& cmd) {
    // The first batch asks for UIDs 1 to 50 and is answered with message 1 alone; the other UIDs
    // are simply absent.
    if (Starts(cmd, "UID FETCH 1:50 ")) {
      c.Send(
          "* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"01-Jul-2003 10:52:37 +0200\" ENVELOPE (\"Tue, 1 Jul 2003 "
          "10:52:37 +0200\" \"hi\" ((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL NIL NIL NIL NIL \"<m@x>\"))\r\n" +
          tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH")) {
      c.Send(tag + " NO [SERVERBUG] try again\r\n");
    } else {
      return Basic(c, tag, cmd);
    }
    return true;
  });
  auto p = Connected(srv, "partial@example.org");
  std::vector<std::string> ids;
  // 51 ids make one batch of 50 and a second with UID 51 alone, which the script refuses.
  for (int uid = 1; uid <= 51; uid++) ids.push_back("7:" + std::to_string(uid));
  Error err;
  auto got = p->FetchRecipientsByMessageIDs(Context(), "INBOX", ids, &err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MessageID, "7:1");
  // The angle brackets of the envelope's <m@x> are removed.
  EXPECT_EQ(got[0].RFCMessageID, "m@x");
  EXPECT_EQ(got[0].FromEmail, "ann@example.org");
  EXPECT_TRUE(got[0].IsSeen);
  // The fetch's own error, not wrapped again.
  EXPECT_TRUE(Starts(err.Message(), "fetch envelopes \"INBOX\": imap: NO [SERVERBUG]")) << err.Message();

  // Nothing arrived at all: the wrapped error and no messages.
  auto none = p->FetchRecipientsByMessageIDs(Context(), "INBOX", {"7:60"}, &err);
  EXPECT_TRUE(none.empty());
  // With nothing to return, the error gains the prefix "fetch recipients: ", which the partial
  // case does not have.
  EXPECT_TRUE(Starts(err.Message(), "fetch recipients: fetch envelopes")) << err.Message();
}

}  // namespace
}  // namespace kestiva::mailprovider::imap
