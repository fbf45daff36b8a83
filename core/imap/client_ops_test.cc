// The client's operations against the scripted peer, for what a stock
// server will not show: refusals of a given wording, unselectable mailboxes,
// a refused CONDSTORE, unparseable messages, connections that drop in the
// middle of a list, and bodies that only the server's structure can name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imap/client.h"
#include "core/imap/internal.h"
#include "core/imap/scripted_server_test.h"
#include "core/imap/seqset.h"
#include "core/netguard/netguard.h"

namespace kestiva::imap {

// Reaches the client's private selected-mailbox record.
class ClientTestPeer {
 public:
  static Result<SelectData> ensureSelected(Client& c, const std::string& mailbox) { return c.ensureSelected(mailbox); }
  static const std::string& selectedFolder(const Client& c) { return c.selectedFolder(); }
};

namespace {

using testing::ScriptedServer;
using namespace std::chrono_literals;

const char kCaps[] = "IMAP4rev1 LITERAL+ UIDPLUS MOVE";

std::shared_ptr<Client> Dial(const ScriptedServer& srv, const Context& ctx = Context()) {
  auto c = Client::Connect(ctx, "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (c) (*c)->SetChunkPause(0s);
  return c ? *c : nullptr;
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The mailbox named by a SELECT line (quotes removed).
std::string Selected(const std::string& cmd) {
  std::string rest = cmd.substr(cmd.find(' ') + 1);
  rest = rest.substr(0, rest.find(" (CONDSTORE)"));
  if (!rest.empty() && rest.front() == '"') rest = rest.substr(1, rest.size() - 2);
  return rest;
}

void SelectReply(ScriptedServer::Session& s, const std::string& tag, uint32_t exists = 3) {
  s.Send("* " + std::to_string(exists) +
         " EXISTS\r\n* FLAGS (\\Seen \\Flagged)\r\n"
         "* OK [PERMANENTFLAGS (\\Seen \\Flagged \\*)] p\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 40] n\r\n" +
         tag + " OK [READ-WRITE] done\r\n");
}

// The UIDs of a "UID FETCH <set> ..." line.
std::vector<uint32_t> FetchSet(const std::string& cmd) {
  std::string rest = cmd.substr(std::string("UID FETCH ").size());
  return ParseSeqSet(rest.substr(0, rest.find(' ')));
}

class LogCapture {
 public:
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogWriter(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// ---- Connecting ----------------------------------------------------------------

// The server's answer tells them apart, not its words: a NO without a code
// of passing trouble refuses the token, however it is worded.
TEST(ConnectTest, TokenRefusalsAreToldApartByTheirAnswer) {
  struct Case {
    std::string reply;
    const Error* want;
  } cases[] = {
      {"NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)", &ErrOAuthTokenRejected},
      {"NO [LIMIT] TOO MANY SIMULTANEOUS connections", &ErrAuthRateLimited},
      {"NO [UNAVAILABLE] Try Again Later", &ErrAuthRateLimited},
      {"NO Try Again Later, rate limit", &ErrOAuthTokenRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer srv("IMAP4rev1 SASL-IR AUTH=XOAUTH2",
                       [&](ScriptedServer::Session& s, const std::string& tag, const std::string&) {
                         s.Send(tag + " " + c.reply + "\r\n");
                         return true;
                       });
    auto r = Client::ConnectWithToken(Context(), "127.0.0.1", srv.port(), "a@b.c", "tok", {srv.ca_file()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want->Message() + ": imap: " + c.reply);
    // The initial response rides on the command line when SASL-IR is offered.
    auto cmds = srv.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "AUTHENTICATE XOAUTH2 dXNlcj1hQGIuYwFhdXRoPUJlYXJlciB0b2sBAQ==");
  }
}

TEST(ConnectTest, EveryFormRefusesPrivateAddresses) {
  netguard::SetAllowPrivateForTesting(false);
  const std::string want = "Kestiva only connects to public mail servers.";
  EXPECT_EQ(Client::Connect(Context(), "127.0.0.1", 993, "a@b.c", "pw").error().Message(), want);
  EXPECT_EQ(Client::ConnectWithToken(Context(), "10.0.0.1", 993, "a@b.c", "tok").error().Message(), want);
  EXPECT_EQ(Client::ConnectProbe(Context(), "127.0.0.1", 993, "a@b.c", "pw").error().Message(), want);
  EXPECT_EQ(CheckConnectionAtHost(Context(), "127.0.0.1", 993, "a@b.c", "pw").Message(), want);
  ConnectionResult r = TestConnectionAtHost(Context(), "127.0.0.1", 993, "a@b.c", "pw");
  netguard::SetAllowPrivateForTesting(true);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, want);
  EXPECT_FALSE(r.Folders.has_value());

  // No default server for an address with two at signs: nothing is dialled.
  ConnectionResult none = TestConnection(Context(), "a@b@gmail.com", "pw");
  EXPECT_FALSE(none.Success);
  EXPECT_TRUE(Starts(none.Message, "imap: no server configured for ")) << none.Message;
}

TEST(ConnectTest, FolderStatisticsThatHangAreCutOffAfterTwentySeconds) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "LIST")) s.Send("* LIST () \"/\" INBOX\r\n" + tag + " OK done\r\n");
    return true;  // SELECT is never answered
  });
  FakeClock clock(std::chrono::system_clock::now());
  Context ctx = WithClock(Context(), clock);
  std::thread advance([&] {
    while (srv.Commands().size() < 3) std::this_thread::yield();  // LOGIN, LIST, SELECT
    clock.BlockUntilPending(1);
    clock.Advance(20s);
  });
  ConnectionResult r = TestConnectionAtHost(ctx, "127.0.0.1", srv.port(), "alice", "pw", {srv.ca_file()});
  advance.join();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "imap: operation timed out (connection force-closed) after 20s");
  EXPECT_FALSE(r.Folders.has_value());
}

TEST(ConnectTest, ProbeWithoutAnAnswerEndsAfterTwentySeconds) {
  // A listener that never accepts: TCP connects, TLS never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  FakeClock clock(std::chrono::system_clock::now());
  Context ctx = WithClock(Context(), clock);
  std::thread advance([&] {
    clock.BlockUntilPending(1);
    clock.Advance(20s);
  });
  auto c = Client::ConnectProbe(ctx, "127.0.0.1", port, "alice", "pw");
  advance.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrOperationTimedOut));
  EXPECT_EQ(c.error().Message(),
            "imap: operation timed out (connection force-closed) after 20s (connect to 127.0.0.1:" +
                std::to_string(port) + ")");

  // The caller's own end is reported as such.
  auto [done, cancel] = WithCancel(Context());
  cancel();
  auto c2 = Client::ConnectProbe(done, "127.0.0.1", port, "alice", "pw");
  ASSERT_FALSE(c2);
  EXPECT_TRUE(Is(c2.error(), kErrCanceled)) << c2.error().Message();
  ::close(fd);
}

TEST(ConnectTest, SelectedMailboxRecordAndClosedClients) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT") && Selected(cmd) == "INBOX") {
      SelectReply(s, tag);
    } else {
      s.Send(tag + " NO no such mailbox\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  EXPECT_TRUE(ClientTestPeer::ensureSelected(*c, "INBOX"));
  EXPECT_TRUE(ClientTestPeer::ensureSelected(*c, "INBOX"));  // the record names it: no command
  EXPECT_FALSE(ClientTestPeer::ensureSelected(*c, ""));      // an empty name always selects
  EXPECT_EQ(ClientTestPeer::selectedFolder(*c), "");         // and a failed SELECT clears the record
  EXPECT_TRUE(ClientTestPeer::ensureSelected(*c, "INBOX"));  // so INBOX is selected again
  EXPECT_EQ(srv.Commands(),
            (std::vector<std::string>{"LOGIN \"alice\" \"pw\"", "SELECT INBOX", "SELECT \"\"", "SELECT INBOX"}));

  // After Close a bounded operation still runs and fails as a dead connection.
  EXPECT_FALSE(c->Close());
  Error err = RunBounded(c, Context(), 5s, [](Client& cl) { return cl.Noop(); });
  EXPECT_TRUE(isConnDeadErr(err)) << err.Message();
  EXPECT_FALSE(Is(err, ErrClientClosed));
  EXPECT_EQ(srv.Commands().size(), 4u);
}

// ---- Mailboxes and flags ---------------------------------------------------------

TEST(MailboxTest, ListingStatisticsCondstoreRefusalAndSearches) {
  ScriptedServer srv(kCaps, [selected = std::string()](ScriptedServer::Session& s, const std::string& tag,
                                                       const std::string& cmd) mutable {
    if (Starts(cmd, "LIST")) {
      s.Send(
          "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\NOSELECT \\HasChildren) \"/\" Parent\r\n"
          "* LIST (\\noselect) \"/\" Other\r\n* LIST () \"/\" Broken\r\n* LIST (\\NonExistent) \"/\" Gone\r\n"
          "* LIST () \"/\" Archive\r\n" +
          tag + " OK done\r\n");
    } else if (Starts(cmd, "SELECT") && cmd.find("(CONDSTORE)") != std::string::npos) {
      s.Send(tag + " BAD CONDSTORE not supported\r\n");
    } else if (Starts(cmd, "SELECT")) {
      selected = Selected(cmd);
      if (selected == "Broken") {
        s.Send(tag + " NO [SERVERBUG] cannot open\r\n");
      } else {
        SelectReply(s, tag);
      }
    } else if (Starts(cmd, "UID SEARCH HEADER")) {
      s.Send(std::string(selected == "Archive" ? "* SEARCH\r\n" : "* SEARCH 9 12\r\n") + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID SEARCH")) {
      s.Send("* SEARCH 1 2 3\r\n" + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);

  auto names = c->ListFolders();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"INBOX", "Broken", "Archive"}));

  auto stats = c->GetAllFolderStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_EQ(stats->size(), 3u);
  EXPECT_EQ((*stats)[1].Error, "imap: NO [SERVERBUG] cannot open");
  EXPECT_FALSE((*stats)[1].UIDValidity.has_value());
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE((*stats)[i].Error.has_value());
    EXPECT_EQ((*stats)[i].Exists, 3u);
    EXPECT_EQ((*stats)[i].UIDValidity, 7u);
    EXPECT_EQ((*stats)[i].UIDNext, 40u);
  }
  // A mailbox that could not be read carries its name and error only.
  const FolderStatus& broken = (*stats)[1];
  EXPECT_EQ(broken.Name, "Broken");
  EXPECT_EQ(broken.Exists, 0u);
  EXPECT_EQ(broken.Recent, 0u);
  EXPECT_FALSE(broken.Unseen || broken.Flags || broken.PermanentFlags || broken.UIDNext || broken.HighestModSeq);

  size_t before = srv.Commands().size();
  auto ms = c->SetFlagModSeq("INBOX", 5, "\\Flagged", true);
  ASSERT_TRUE(ms) << ms.error().Message();
  EXPECT_EQ(*ms, 0u);  // the flag still changed, without a mod-sequence
  auto flags = c->FetchFlagsBulk("INBOX", {});
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->empty());
  auto all = c->UIDSearchRange("INBOX", TimePoint{}, TimePoint{});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->uids, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(all->uid_validity, 7u);
  auto where = c->FindMessageByRFCMessageID(Context(), " <id@x> ", {"Broken", "Archive", "INBOX", "Other"});
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_TRUE(where->found);
  EXPECT_EQ(where->mailbox, "INBOX");
  EXPECT_EQ(where->uid, 9u);

  auto cmds = srv.Commands();
  EXPECT_EQ(
      std::vector<std::string>(cmds.begin() + static_cast<long>(before), cmds.end()),
      (std::vector<std::string>{"SELECT INBOX (CONDSTORE)", "SELECT INBOX", "UID STORE 5 +FLAGS.SILENT (\\Flagged)",
                                "SELECT INBOX", "UID SEARCH ALL", "SELECT \"Broken\"", "SELECT \"Archive\"",
                                "UID SEARCH HEADER \"Message-ID\" \"id@x\"", "SELECT INBOX",
                                "UID SEARCH HEADER \"Message-ID\" \"id@x\""}));
}

// A search by Message-ID passes over a mailbox the server will not open
// (Dovecot's answer to a session whose mailbox was deleted and made again);
// when it refuses every one the refusal is the answer, not "not found", and
// a connection lost on the way fails the search instead of leaving the
// message unfound.
TEST(MailboxTest, SearchByMessageIDPassesOverRefusedMailboxesOnly) {
  struct Case {
    std::vector<std::string> boxes;
    std::string found_in;  // "" when not found
    std::string err;       // "" when the search answers
  } cases[] = {
      {{"Refused", "Archive", "INBOX"}, "INBOX", ""},
      {{"Refused", "Archive"}, "", ""},
      {{"Refused"}, "", "select folder: imap: NO Mailbox was deleted under us"},
      {{"Archive", "Lost", "INBOX"}, "", "select folder: imap: connection closed"},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const auto& b : c.boxes) named += b + " ";
    SCOPED_TRACE(named);
    std::string selected;
    ScriptedServer srv(kCaps, [&](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
      if (Starts(cmd, "SELECT")) {
        selected = Selected(cmd);
        if (selected == "Lost") return false;
        if (selected == "Refused") {
          s.Send(tag + " NO Mailbox was deleted under us\r\n");
        } else {
          SelectReply(s, tag);
        }
      } else if (Starts(cmd, "UID SEARCH HEADER")) {
        s.Send(std::string(selected == "INBOX" ? "* SEARCH 9\r\n" : "* SEARCH\r\n") + tag + " OK done\r\n");
      } else {
        s.Send(tag + " OK done\r\n");
      }
      return true;
    });
    auto cl = Dial(srv);
    ASSERT_TRUE(cl);
    auto where = cl->FindMessageByRFCMessageID(Context(), "<id@x>", c.boxes);
    if (!c.err.empty()) {
      ASSERT_FALSE(where) << "found: " << where->found;
      EXPECT_EQ(where.error().Message(), c.err);
      const bool refused = c.boxes.front() == "Refused";
      EXPECT_EQ(Is(where.error(), ErrMailboxUnavailable), refused);
      EXPECT_EQ(isConnDeadErr(where.error()), !refused);
      if (refused) {
        const StatusError* st = FindPayload<StatusError>(where.error());
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "Mailbox was deleted under us");
      }
      continue;
    }
    ASSERT_TRUE(where) << where.error().Message();
    EXPECT_EQ(where->found, !c.found_in.empty());
    EXPECT_EQ(where->mailbox, c.found_in);
    EXPECT_EQ(where->uid, where->found ? 9u : 0u);
  }
}

// A date bound names the calendar day of the time in the user's zone, not
// the UTC day: local midnight in a zone east of UTC is still the previous
// day in UTC, a late evening west of it already the next.
// One LIST answer of 8 MB of short atoms: refused as a protocol error once
// it passes the short-line limit, not parsed into hundreds of megabytes.
TEST(MailboxTest, AHostileListingIsAProtocolErrorThatEndsTheConnection) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "LIST")) {
      std::string line = "* LIST () \"/\" x";
      line.reserve(8u << 20);
      while (line.size() < (8u << 20)) line += " a";
      s.Send(line + "\r\n" + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  auto folders = c->ListFolders();
  ASSERT_FALSE(folders);
  EXPECT_TRUE(Is(folders.error(), ErrProtocol)) << folders.error().Message();
  EXPECT_NE(folders.error().Message().find("response line too long"), std::string::npos) << folders.error().Message();
  EXPECT_TRUE(isConnDeadErr(c->Noop())) << "a connection out of step with its server stays in use";
}

TEST(MailboxTest, SearchDatesAreDaysOfTheUsersZone) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else {
      s.Send("* SEARCH\r\n" + tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  struct Case {
    const char* zone;
    const char* utc;  // the instant, in UTC
    std::string want;
  } cases[] = {
      {"Europe/Berlin", "2024-03-04T23:00:00Z", "UID SEARCH SINCE 5-Mar-2024"},
      {"America/New_York", "2024-03-06T04:30:00Z", "UID SEARCH SINCE 5-Mar-2024"},
      {"UTC", "2024-03-04T23:00:00Z", "UID SEARCH SINCE 4-Mar-2024"},
  };
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.zone);
    setenv("TZ", tc.zone, 1);
    tzset();
    auto t = ParseRFC3339(tc.utc);
    ASSERT_TRUE(t);
    auto r = c->UIDSearchSince("INBOX", *t);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(srv.Commands().back(), tc.want);
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(MailboxTest, CreateRenameAndExpungeWithoutUidplus) {
  ScriptedServer srv("IMAP4rev1", [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else if (Starts(cmd, "CREATE \"Archive\"")) {
      s.Send(tag + " NO [ALREADYEXISTS] Mailbox exists\r\n");
    } else if (Starts(cmd, "CREATE")) {
      s.Send(tag + " NO [NOPERM] not allowed\r\n");
    } else if (Starts(cmd, "SUBSCRIBE")) {
      s.Send(tag + " NO subscriptions are off\r\n");  // ignored by the client
    } else if (cmd == "EXPUNGE") {
      s.Send("* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n" + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->CreateFolder("Archive"));
  EXPECT_EQ(c->CreateFolder("Secret").Message(), "create folder \"Secret\": imap: NO [NOPERM] not allowed");
  EXPECT_FALSE(c->RenameFolder("Archive", "Old"));
  // Without UIDPLUS the expunge is mailbox-wide.
  EXPECT_FALSE(c->Expunge("INBOX", 4));
  auto cmds = srv.Commands();
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + 1, cmds.end()),
            (std::vector<std::string>{"CREATE \"Archive\"", "SUBSCRIBE \"Archive\"", "CREATE \"Secret\"",
                                      "RENAME \"Archive\" \"Old\"", "SUBSCRIBE \"Old\"", "SELECT INBOX",
                                      "UID STORE 4 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"}));
}

// ---- Message lists ---------------------------------------------------------------

// A single-part text/plain message in base64: the 512-byte TEXT section is
// left raw, the preview part is decoded.
std::string ListFetchReply(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) +
           " FLAGS (\\Seen) ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"text\" \"plain\" "
           "(\"charset\" \"utf-8\") NIL NIL \"base64\" 8 1 NIL NIL NIL NIL) BODY[TEXT]<0> {8}\r\naGVsbG8=)\r\n";
  }
  return out;
}

// Paced (background work): SELECT, then each chunk of 50 with its preview
// fetch, one after the other. Unpaced: the chunks go out in one flight, one
// preview fetch serves them all, and a mailbox selected already is not
// selected again.
TEST(FetchTest, ChunksOfFiftyPacedOrInOneFlight) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else if (cmd.find("BODY.PEEK[1]<0.4096>") != std::string::npos) {
      std::string out;
      for (uint32_t u : FetchSet(cmd)) {
        out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " BODY[1]<0> {8}\r\naGVsbG8=)\r\n";
      }
      s.Send(out + tag + " OK done\r\n");
    } else {
      s.Send(ListFetchReply(FetchSet(cmd)) + tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  std::vector<uint32_t> uids;
  for (uint32_t u = 1; u <= 120; u++) uids.push_back(u);
  struct Case {
    bool paced;
    std::vector<std::string> sent;  // the commands, cut before their items
  } cases[] = {
      {true,
       {"SELECT INBOX", "UID FETCH 1:50", "UID FETCH 1:50", "UID FETCH 51:100", "UID FETCH 51:100",
        "UID FETCH 101:120", "UID FETCH 101:120"}},
      {false, {"UID FETCH 1:50", "UID FETCH 51:100", "UID FETCH 101:120", "UID FETCH 1:120"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.paced ? "paced" : "in one flight");
    const size_t at = srv.Commands().size();
    auto msgs = c->FetchByUIDs("INBOX", uids, tc.paced);
    ASSERT_TRUE(msgs) << msgs.error().Message();
    ASSERT_EQ(msgs->size(), 120u);
    for (size_t i = 0; i < msgs->size(); i++) {
      const auto& m = (*msgs)[i];
      EXPECT_EQ(m.UID, i + 1) << "in the order asked for";
      EXPECT_EQ(m.Preview, "hello");  // base64 undone before the preview
      EXPECT_TRUE(m.IsSeen);
      EXPECT_EQ(m.FolderName, "INBOX");
    }
    auto cmds = srv.Commands();
    std::vector<std::string> sent;
    for (size_t i = at; i < cmds.size(); i++) sent.push_back(cmds[i].substr(0, cmds[i].find(" (")));
    EXPECT_EQ(sent, tc.sent);
    for (size_t i = at; i < cmds.size(); i++) {
      if (cmds[i].find("BODY.PEEK[1]") == std::string::npos && Starts(cmds[i], "UID FETCH")) {
        EXPECT_NE(cmds[i].find("(UID ENVELOPE"), std::string::npos) << cmds[i];
      }
    }
  }
}

TEST(FetchTest, ChunkRecoveryGivesUpEarlyOnlyWhenNothingWorked) {
  std::string all_50 = "[";
  for (int u = 1; u <= 50; u++) all_50 += (u > 1 ? " " : "") + std::to_string(u);
  all_50 += "]";
  struct Case {
    const char* name;
    bool first_works;  // UID 1 can be fetched alone
    uint32_t chunk;
    size_t single_tries;
    std::string log;
  } cases[] = {
      {"first works", true, 10, 10, "recovered 1, skipped 9 unparseable UID(s) [2 3 4 5 6 7 8 9 10]"},
      {"nothing works", false, 50, 6, "recovered 0, skipped 50 unparseable UID(s) " + all_50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer srv(kCaps, [&](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
      if (Starts(cmd, "SELECT")) {
        SelectReply(s, tag);
      } else if (k.first_works && cmd == "UID FETCH 1 (UID ENVELOPE FLAGS INTERNALDATE)") {
        s.Send("* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n" + tag + " OK done\r\n");
      } else {
        s.Send(tag + " NO [SERVERBUG] unparseable\r\n");
      }
      return true;
    });
    auto c = Dial(srv);
    ASSERT_TRUE(c);
    LogCapture log;
    std::vector<uint32_t> uids;
    for (uint32_t u = 1; u <= k.chunk; u++) uids.push_back(u);
    auto msgs = c->FetchByUIDs("INBOX", uids);
    ASSERT_TRUE(msgs) << msgs.error().Message();
    ASSERT_EQ(msgs->size(), k.first_works ? 1u : 0u);
    if (k.first_works) {
      // Recovered alone: no structure, no text, no list headers.
      EXPECT_EQ((*msgs)[0].InternalDate, "1996-07-17T09:44:25Z");
      EXPECT_FALSE((*msgs)[0].Attachments.has_value());
      EXPECT_FALSE((*msgs)[0].HasAttachments);
      EXPECT_EQ((*msgs)[0].Preview, "");
    }
    // LOGIN, SELECT, the chunk, the chunk without structure, single tries.
    EXPECT_EQ(srv.Commands().size(), 2u + 2 + k.single_tries);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("imap: fetch by uids chunk 0-" + std::to_string(k.chunk) +
                            ": imap: NO [SERVERBUG] unparseable \xE2\x80\x94 " + k.log),
              std::string::npos)
        << lines[0];
  }
}

TEST(FetchTest, DeadConnectionInTheThirdChunk) {
  // FetchByUIDs is all-or-nothing; the envelope fetch keeps what came before.
  for (bool envelopes : {false, true}) {
    SCOPED_TRACE(envelopes ? "envelopes" : "full");
    ScriptedServer srv(kCaps,
                       [n = 0](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) mutable {
                         if (Starts(cmd, "SELECT")) {
                           SelectReply(s, tag);
                           return true;
                         }
                         if (++n == 3) return false;
                         std::string out;
                         for (uint32_t u : FetchSet(cmd))
                           out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS ())\r\n";
                         s.Send(out + tag + " OK done\r\n");
                         return true;
                       });
    auto c = Dial(srv);
    ASSERT_TRUE(c);
    std::vector<uint32_t> uids;
    for (uint32_t u = 1; u <= 150; u++) uids.push_back(u);
    std::vector<FetchedMessage> partial;
    auto msgs = envelopes ? c->FetchEnvelopesByUIDs("INBOX", uids, &partial) : c->FetchByUIDs("INBOX", uids);
    ASSERT_FALSE(msgs);
    EXPECT_TRUE(isConnDeadErr(msgs.error())) << msgs.error().Message();
    EXPECT_TRUE(Starts(msgs.error().Message(), envelopes ? "fetch envelopes \"INBOX\": " : "fetch by uids \"INBOX\": "))
        << msgs.error().Message();
    EXPECT_EQ(partial.size(), envelopes ? 100u : 0u);
  }
}

TEST(FetchTest, EmptyMailboxSendsNoFetch) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string&) {
    SelectReply(s, tag, 0);
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  auto recent = c->FetchRecentMessages("Sent", 10);
  ASSERT_TRUE(recent) << recent.error().Message();
  EXPECT_TRUE(recent->first.empty());
  const SyncRange& range = recent->second;
  EXPECT_EQ(range.FolderName, "Sent");
  EXPECT_EQ(range.MessagesFetched, 0);
  EXPECT_FALSE(range.HighestUID || range.LowestUID);
  EXPECT_EQ(range.HighestSeq, 0u);
  EXPECT_EQ(range.LowestSeq, 0u);
  EXPECT_EQ(srv.Commands().size(), 2u);  // LOGIN, SELECT
}

// The range of new mail as it goes out: an empty cursor (both ends 0) is the
// newest message only, never the whole folder in one fetch.
TEST(FetchTest, NewMessageRangesOnTheWire) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else {
      s.Send("* 3 FETCH (UID 39 FLAGS ())\r\n" + tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  struct Case {
    uint32_t first, last;
    std::string set;
    size_t kept;
  } cases[] = {
      {0, 0, "*", 1},
      {0, 39, "1:39", 1},
      {5, 0, "5:*", 1},
      {40, 0, "40:*", 0},  // above the highest UID: the last message comes back and is dropped
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.set);
    auto got = c->FetchNewMessagesRange("INBOX", tc.first, tc.last);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), tc.kept);
    std::string sent = srv.Commands().back();
    EXPECT_EQ(sent.substr(0, sent.find(" (")), "UID FETCH " + tc.set);
  }
}

// ---- The pipelined range fetch of forward sync ---------------------------------------

// List answers with an envelope (a list fetch's answer always has one) and
// a one-part base64 text whose preview part says "hello".
std::string EnvelopeReply(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    std::string n = std::to_string(u);
    out += "* " + n + " FETCH (UID " + n + " FLAGS (\\Seen) ENVELOPE (NIL \"s" + n +
           "\" NIL NIL NIL NIL NIL NIL NIL \"<m" + n +
           "@x>\") BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 8 1 NIL NIL NIL "
           "NIL) BODY[TEXT]<0> {8}\r\naGVsbG8=)\r\n";
  }
  return out;
}

std::string PreviewReply(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " BODY[1]<0> {8}\r\naGVsbG8=)\r\n";
  }
  return out;
}

// A server that answers every command as it reads it.
ScriptedServer::Script PlainRangeScript() {
  return [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else if (cmd.find("BODY.PEEK[1]") != std::string::npos) {
      s.Send(PreviewReply(FetchSet(cmd)) + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH")) {
      s.Send(EnvelopeReply(FetchSet(cmd)) + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");
    }
    return true;
  };
}

void ExpectRange(const Result<Client::RangeFetch>& got, uint32_t first, uint32_t last) {
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(got->validity_error) << got->validity_error.Message();
  EXPECT_EQ(got->uid_validity, 7u);
  ASSERT_EQ(got->messages.size(), last - first + 1);
  for (uint32_t u = first; u <= last; u++) {
    const FetchedMessage& m = got->messages[u - first];
    EXPECT_EQ(m.UID, u);
    EXPECT_EQ(m.Subject, "s" + std::to_string(u));
    EXPECT_EQ(m.Preview, "hello");
    EXPECT_EQ(m.FolderName, "INBOX");
  }
}

// The range named as the next one is sent with the current call and taken
// by the following call only when that call asks for exactly it and
// nothing else ran on the connection in between; otherwise it is fetched
// afresh.
TEST(PipelineTest, ARangeSentAheadIsTakenOnlyByTheCallForItWithNothingInBetween) {
  ScriptedServer srv(kCaps, PlainRangeScript());
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  auto sent_after = [&](size_t from) {
    auto cmds = srv.Commands();
    std::vector<std::string> out;
    for (size_t i = from; i < cmds.size(); i++) out.push_back(cmds[i].substr(0, cmds[i].find(" (")));
    return out;
  };
  size_t at = srv.Commands().size();
  ExpectRange(c->FetchRangeForSync("INBOX", 1, 3, 4, 6), 1, 3);
  ExpectRange(c->FetchRangeForSync("INBOX", 4, 6), 4, 6);
  // LOGIN's answer may still be on its way, so the list is compared after
  // the second call, when everything sent has been answered.
  EXPECT_EQ(sent_after(at),
            (std::vector<std::string>{"SELECT INBOX", "UID FETCH 1:3", "UID FETCH 1:3", "UID FETCH 4:6", "UID FETCH 4:6"}))
      << "the mailbox is selected once, and the second call sends only its previews";

  struct Case {
    const char* name;
    std::function<void()> between;
    uint32_t first, last;
  } cases[] = {
      {"another command in between", [&] { ASSERT_FALSE(c->Noop()); }, 4, 6},
      {"another range asked for", [] {}, 4, 5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectRange(c->FetchRangeForSync("INBOX", 1, 3, 4, 6), 1, 3);
    tc.between();
    at = srv.Commands().size();
    ExpectRange(c->FetchRangeForSync("INBOX", tc.first, tc.last), tc.first, tc.last);
    // The range sent ahead by the call before may reach the server's record
    // only now: what counts is what this call sent last.
    const std::string range = "UID FETCH " + std::to_string(tc.first) + ":" + std::to_string(tc.last);
    auto sent = sent_after(at);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), (std::vector<std::string>{range, range}))
        << "fetched afresh, with its previews";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SELECT INBOX"), 0) << "the mailbox stays selected";
  }
}

// Several commands in flight: a server may answer out of order and mix in
// data nobody asked for. Completions go by tag, preview parts to the preview
// fetch, list answers to the range sent ahead, and an unsolicited flag
// change never becomes a message.
TEST(PipelineTest, AnswersOfCommandsInFlightNeverMix) {
  std::string held_tag, held_first, held_rest;
  bool held_once = false;
  ScriptedServer srv(kCaps, [&](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (cmd.find("BODY.PEEK[1]") != std::string::npos && !held_once) {
      held_once = true;
      held_tag = tag;  // answered together with the next command, the range sent ahead
      auto uids = FetchSet(cmd);
      held_first = PreviewReply({uids.front()});
      held_rest = PreviewReply(std::vector<uint32_t>(uids.begin() + 1, uids.end()));
    } else if (cmd.find("BODY.PEEK[1]") != std::string::npos) {
      s.Send(PreviewReply(FetchSet(cmd)) + tag + " OK done\r\n");
    } else if (Starts(cmd, "UID FETCH") && !held_tag.empty()) {
      s.Send("* 3 EXISTS\r\n" + held_first + "* 2 FETCH (UID 2 FLAGS (\\Flagged))\r\n" +
             EnvelopeReply(FetchSet(cmd)) + held_rest + tag + " OK done\r\n" + held_tag + " OK done\r\n");
      held_tag.clear();
    } else if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else if (Starts(cmd, "UID FETCH")) {
      s.Send(EnvelopeReply(FetchSet(cmd)) + "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n" + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  ExpectRange(c->FetchRangeForSync("INBOX", 1, 3, 4, 6), 1, 3);
  ExpectRange(c->FetchRangeForSync("INBOX", 4, 6), 4, 6);
  EXPECT_FALSE(c->Noop()) << "the connection is still in step";
}

// A refused SELECT makes the server refuse the FETCH sent with it; the
// SELECT's refusal is what the caller hears. A server that names no
// UIDVALIDITY is asked again after the fetch; a refusal then costs the
// validity, not the messages.
TEST(PipelineTest, RefusedSelects) {
  int selects = 0;
  ScriptedServer srv(kCaps, [&](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    if (Starts(cmd, "SELECT Gone") || Starts(cmd, "SELECT \"Gone\"")) {
      s.Send(tag + " NO [NONEXISTENT] no such mailbox\r\n");
    } else if (Starts(cmd, "SELECT") && ++selects == 1) {
      s.Send("* 3 EXISTS\r\n* OK [UIDNEXT 40] n\r\n" + tag + " OK [READ-WRITE] done\r\n");
    } else if (Starts(cmd, "SELECT")) {
      s.Send(tag + " NO [UNAVAILABLE] try later\r\n");
    } else if (Starts(cmd, "UID FETCH") && selects == 0) {
      s.Send(tag + " BAD no mailbox selected\r\n");
    } else {
      return PlainRangeScript()(s, tag, cmd);
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);
  auto gone = c->FetchRangeForSync("Gone", 1, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "failed to select folder: imap: NO [NONEXISTENT] no such mailbox");
  EXPECT_EQ(ClientTestPeer::selectedFolder(*c), "");

  auto got = c->FetchRangeForSync("INBOX", 1, 3);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->messages.size(), 3u);
  EXPECT_EQ(got->validity_error.Message(), "get uid validity: imap: NO [UNAVAILABLE] try later");
  EXPECT_EQ(ClientTestPeer::selectedFolder(*c), "");
  EXPECT_EQ(selects, 2);
}

// ---- Bodies and attachments --------------------------------------------------------

TEST(BodyTest, WholeMessageFirstThenTheServersStructure) {
  ScriptedServer srv(kCaps, [](ScriptedServer::Session& s, const std::string& tag, const std::string& cmd) {
    const std::string raw_ok = "Content-Type: text/plain\r\n\r\nplain body\r\n";
    // No header field at all: the one thing the local parser refuses.
    const std::string raw_nb = "not a header\r\nlost\r\n";
    if (Starts(cmd, "SELECT")) {
      SelectReply(s, tag);
    } else if (cmd == "UID FETCH 5 (UID BODY.PEEK[])") {
      s.Send("* 1 FETCH (UID 5 BODY[] {" + std::to_string(raw_ok.size()) + "}\r\n" + raw_ok + ")\r\n" + tag +
             " OK done\r\n");
    } else if (cmd == "UID FETCH 7 (UID BODY.PEEK[])") {
      s.Send("* 2 FETCH (UID 7 BODY[] {" + std::to_string(raw_nb.size()) + "}\r\n" + raw_nb + ")\r\n" + tag +
             " OK done\r\n");
    } else if (cmd == "UID FETCH 7 (UID BODYSTRUCTURE)") {
      s.Send(
          "* 2 FETCH (UID 7 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL "
          "\"quoted-printable\" 6 1 NIL NIL NIL NIL) (\"image\" \"png\" NIL \"<img1>\" NIL \"base64\" 4 NIL NIL "
          "NIL NIL) \"mixed\" (\"boundary\" \"x\") NIL NIL NIL))\r\n" +
          tag + " OK done\r\n");
    } else if (cmd == "UID FETCH 7 (UID BODY.PEEK[1])") {
      s.Send("* 2 FETCH (UID 7 BODY[1] {6}\r\ncaf=E9)\r\n" + tag + " OK done\r\n");
    } else if (cmd == "UID FETCH 7 (UID BODY.PEEK[1.2])") {
      s.Send("* 2 FETCH (UID 7 BODY[1.2] {4}\r\niVBO)\r\n" + tag + " OK done\r\n");
    } else if (cmd == "UID FETCH 7 (UID BODY.PEEK[3])") {
      s.Send("* 2 FETCH (UID 7 FLAGS ())\r\n" + tag + " OK done\r\n");
    } else {
      s.Send(tag + " OK done\r\n");  // no such message
    }
    return true;
  });
  auto c = Dial(srv);
  ASSERT_TRUE(c);

  auto ok = c->FetchMessageBody("INBOX", 5);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Plain, "plain body\r\n");
  auto missing = c->FetchMessageBody("INBOX", 6);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrMessageNotFound));
  auto via_structure = c->FetchMessageBody("INBOX", 7);
  ASSERT_TRUE(via_structure) << via_structure.error().Message();
  EXPECT_EQ(via_structure->Plain, "caf\xC3\xA9");
  EXPECT_EQ(via_structure->HTML, "");
  // One SELECT for all three (the record), no structure fetch for 5 or 6.
  EXPECT_EQ(srv.Commands(),
            (std::vector<std::string>{"LOGIN \"alice\" \"pw\"", "SELECT INBOX", "UID FETCH 5 (UID BODY.PEEK[])",
                                      "UID FETCH 6 (UID BODY.PEEK[])", "UID FETCH 7 (UID BODY.PEEK[])",
                                      "UID FETCH 7 (UID BODYSTRUCTURE)", "UID FETCH 7 (UID BODY.PEEK[1])"}));

  auto meta = c->FetchAttachmentMetadata("INBOX", 7);
  ASSERT_TRUE(meta) << meta.error().Message();
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0].PartNum, "2");
  EXPECT_EQ((*meta)[0].ContentID, "img1");
  EXPECT_EQ(c->FetchAttachmentMetadata("INBOX", 8).error().Message(),
            "message UID 8 not found in \"INBOX\" (or no body structure returned)");

  auto part = c->FetchAttachment("INBOX", 7, "1.2");
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(*part, "iVBO");  // still transfer-encoded
  struct Case {
    std::string part;
    uint32_t uid;
    std::string want;
  } cases[] = {
      {"", 7, "empty part path"},
      {"1.x", 7, "invalid part path \"1.x\": "},
      {"3", 7, "attachment part \"3\" not returned by server"},
      {"2", 8, "message UID 8 not found in \"INBOX\""},
  };
  for (const Case& k : cases) {
    auto r = c->FetchAttachment("INBOX", k.uid, k.part);
    ASSERT_FALSE(r) << k.part;
    EXPECT_TRUE(Starts(r.error().Message(), k.want.c_str())) << r.error().Message();
  }
}

TEST(StructureTest, AttachmentsAndThePreviewPart) {
  auto leaf = [](std::string type, std::string subtype, std::string id, std::string disposition, Params disp_params) {
    BodyStructure b;
    b.type = std::move(type);
    b.subtype = std::move(subtype);
    b.id = std::move(id);
    b.encoding = "BASE64";
    b.size = 10;
    b.disposition = std::move(disposition);
    b.disposition_params = std::move(disp_params);
    return b;
  };
  BodyStructure alt;
  alt.type = "multipart";
  alt.subtype = "alternative";
  alt.children = {leaf("text", "plain", "", "", {}), leaf("text", "html", "", "", {})};
  BodyStructure mixed;
  mixed.type = "multipart";
  mixed.subtype = "mixed";
  mixed.children = {alt, leaf("image", "png", "<<img1>>", "inline", {}),
                    leaf("text", "plain", "", "ATTACHMENT", {{"filename", "notes.txt"}})};

  auto atts = extractAttachments(&mixed);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].Filename, "");
  EXPECT_EQ(atts[0].ContentID, "img1");
  EXPECT_EQ(atts[0].PartNum, "2");
  EXPECT_EQ(atts[0].Encoding, "base64");
  EXPECT_EQ(atts[1].Filename, "notes.txt");
  EXPECT_EQ(atts[1].MimeType, "text/plain");
  EXPECT_EQ(atts[1].PartNum, "3");

  auto tp = findTextPart(&mixed);
  ASSERT_TRUE(tp);
  EXPECT_EQ(formatPartPath(tp->path), "1.1");
  EXPECT_EQ(tp->charset, "utf-8");

  // The attached text/plain is never the preview part: HTML wins over it.
  BodyStructure html_only;
  html_only.type = "multipart";
  html_only.subtype = "mixed";
  html_only.children = {mixed.children[2], leaf("text", "html", "", "", {})};
  tp = findTextPart(&html_only);
  ASSERT_TRUE(tp);
  EXPECT_TRUE(tp->isHTML);
  EXPECT_EQ(formatPartPath(tp->path), "2");

  BodyStructure single = leaf("text", "plain", "", "", {});
  tp = findTextPart(&single);
  ASSERT_TRUE(tp);
  EXPECT_EQ(formatPartPath(tp->path), "1");
  EXPECT_FALSE(findTextPart(nullptr));
  EXPECT_TRUE(extractAttachments(nullptr).empty());
}

// An iCalendar part that is no file (an invitation's alternative beside the
// text, a message that is itself one) is listed marked inline, so that the
// calendar finds it; one that is a file (attached, named, or referred to by
// its Content-ID) is listed as any file; other body parts are not listed.
TEST(StructureTest, CalendarBodiesAreListedInlineBesideTheFiles) {
  auto part = [](std::string type, std::string subtype, std::string disposition = "", Params disp_params = {},
                 Params params = {}, std::string id = "") {
    BodyStructure b;
    b.type = std::move(type);
    b.subtype = std::move(subtype);
    b.params = std::move(params);
    b.id = std::move(id);
    b.encoding = "7BIT";
    b.size = 400;
    b.disposition = std::move(disposition);
    b.disposition_params = std::move(disp_params);
    return b;
  };
  auto multipart = [](std::string subtype, std::vector<BodyStructure> children) {
    BodyStructure b;
    b.type = "multipart";
    b.subtype = std::move(subtype);
    b.children = std::move(children);
    return b;
  };
  struct Case {
    const char* name;
    BodyStructure message;
    std::vector<std::string> listed;  // "part type inline|file" each
  } cases[] = {
      {"alternative beside the text",
       multipart("alternative", {part("text", "plain"), part("text", "html"),
                                 part("text", "calendar", "", {}, {{"method", "REQUEST"}})}),
       {"3 text/calendar inline"}},
      {"alternative and an attached copy",
       multipart("mixed", {multipart("alternative", {part("text", "plain"), part("text", "calendar")}),
                           part("application", "ics", "attachment", {{"filename", "invite.ics"}})}),
       {"1.2 text/calendar inline", "2 application/ics file"}},
      {"the message itself", part("text", "calendar"), {"1 text/calendar inline"}},
      {"nameless application/ics and x-vcalendar",
       multipart("mixed", {part("text", "plain"), part("application", "ics"), part("text", "x-vcalendar")}),
       {"2 application/ics inline", "3 text/x-vcalendar inline"}},
      {"attached without a name", multipart("mixed", {part("text", "plain"), part("text", "calendar", "ATTACHMENT")}),
       {"2 text/calendar file"}},
      {"named in its type", multipart("mixed", {part("text", "plain"), part("text", "calendar", "", {}, {{"name", "a.ics"}})}),
       {"2 text/calendar file"}},
      {"with a content id", multipart("related", {part("text", "html"), part("text", "calendar", "", {}, {}, "<c1>")}),
       {"2 text/calendar file"}},
      {"no calendar", multipart("alternative", {part("text", "plain"), part("text", "html")}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& a : extractAttachments(&c.message)) {
      got.push_back(a.PartNum + " " + a.MimeType + (a.Inline ? " inline" : " file"));
    }
    EXPECT_EQ(got, c.listed);
  }
}

// The size of a part's file from what the server reports for the encoded
// part: base64 in lines of 76 characters and CRLF carries 57 bytes per 78
// octets; other encodings are taken as reported.
TEST(MimeTest, DecodedPartSize) {
  struct Case {
    int64_t encoded;
    const char* encoding;
    int64_t file;
  } cases[] = {
      {78, "base64", 57},              // one full line
      {78 * 1000, "BASE64", 57 * 1000},
      {6, "base64", 3},                // "AAAA" and its CRLF
      {0, "base64", 0},
      {35872340, "base64", 26214402},  // 25 MiB (two padding characters counted)
      {1000, "7bit", 1000},
      {1000, "quoted-printable", 1000},
      {1000, "", 1000},
      {-5, "base64", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodedPartSize(c.encoded, c.encoding), c.file) << c.encoded << " " << c.encoding;
  }
}

}  // namespace
}  // namespace kestiva::imap
