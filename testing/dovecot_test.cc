/*
 * Runs Dovecot servers through the Dovecot class and checks them from outside: over IMAP with
 * RawClient, with doveadm commands, in /proc and on disk. The DovecotTest cases share one server,
 * so mail stored by one case is still there for the next; the other cases start their own with the
 * users and options they need. On the imaps port the TLS handshake comes before the greeting, on
 * the plain port only after a tagged OK to STARTTLS. From then on commands carry a tag, and
 * ReadTagged returns the reply text that the assertions search.
 */
#include "testing/dovecot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/base/assert_ok.h"
#include "testing/loopback.h"
#include "testing/raw_client.h"

namespace kestiva::testing {
namespace {

// One server serves all cases of this fixture. When the start fails, ASSERT_OK leaves
// SetUpTestSuite before server_ is set, so each case checks the pointer before using it.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the whole
    // test process. Ignored, the write fails with an ordinary error instead.
    signal(SIGPIPE, SIG_IGN);
    auto d = Dovecot::Start();
    ASSERT_OK(d);
    // Ownership leaves the smart pointer here, as d dies with this function; TearDownTestSuite
    // deletes the server.
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Dovecot* server_;
};
Dovecot* DovecotTest::server_ = nullptr;

TEST_F(DovecotTest, ImapsLoginWithCapabilitiesAndSpecialUseFolders) {
  ASSERT_NE(server_, nullptr);
  RawClient c(server_->imaps_port());
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(c.StartTls(server_->ca_file()), "");
  // rfind with position 0 is a prefix test: it yields 0 only if the line starts with "* OK". A
  // missing line becomes "" and fails the check.
  EXPECT_EQ(c.ReadLine().value_or("").rfind("* OK", 0), 0u);

  c.WriteLine("a1 LOGIN alice wrong");
  EXPECT_NE(c.ReadTagged("a1").find("a1 NO"), std::string::npos);
  c.WriteLine("a2 LOGIN nobody secret");
  EXPECT_NE(c.ReadTagged("a2").find("a2 NO"), std::string::npos);

  // The good login uses the connection that has just seen two refusals, so it also shows that a
  // refusal does not end the session.
  c.WriteLine("a3 LOGIN alice secret");
  std::string login = c.ReadTagged("a3");
  ASSERT_NE(login.find("a3 OK"), std::string::npos) << login;
  for (const char* cap : {"IMAP4rev1", "CONDSTORE", "QRESYNC", "IDLE", "MOVE", "UIDPLUS",
                          "SPECIAL-USE", "LITERAL+"}) {
    // The name must stand between a space and either a space or the closing bracket of the list,
    // so MOVE matches as " MOVE " or " MOVE]" but not as a part of a longer name.
    EXPECT_TRUE(login.find(std::string(" ") + cap + " ") != std::string::npos ||
                login.find(std::string(" ") + cap + "]") != std::string::npos)
        << cap;
  }
  c.WriteLine("a4 LIST \"\" \"*\"");
  std::string list = c.ReadTagged("a4");
  // Each string spans the end of the attribute list, the separator and the name, so a folder
  // passes only if the attribute sits on that very folder.
  for (const char* want : {"\\Sent) \"/\" Sent", "\\Drafts) \"/\" Drafts", "\\Trash) \"/\" Trash",
                           "\\Junk) \"/\" Junk", "\\Archive) \"/\" Archive", "\"/\" INBOX"}) {
    EXPECT_NE(list.find(want), std::string::npos) << want << "\n" << list;
  }
}

TEST_F(DovecotTest, PlainPortOffersStartTls) {
  ASSERT_NE(server_, nullptr);
  RawClient c(server_->imap_port());
  ASSERT_TRUE(c.connected());
  EXPECT_NE(c.ReadLine().value_or("").find("STARTTLS"), std::string::npos);
  c.WriteLine("s1 STARTTLS");
  ASSERT_NE(c.ReadTagged("s1").find("s1 OK"), std::string::npos);
  // The handshake may begin only once the tagged OK has been read, since the plain-text reply
  // still precedes the TLS bytes on the same socket.
  ASSERT_EQ(c.StartTls(server_->ca_file()), "");
  c.WriteLine("s2 LOGIN bob secret");
  EXPECT_NE(c.ReadTagged("s2").find("s2 OK"), std::string::npos);
}

TEST_F(DovecotTest, AppendIsSeenByImapAndDoveadm) {
  ASSERT_NE(server_, nullptr);
  const std::string msg =
      "From: a@example.com\r\nTo: bob@example.com\r\nSubject: appended once\r\n\r\nhello\r\n";
  // Append's result is true on failure, the reverse of what Doveadm returns. Bob's Archive must be
  // empty before this, because the checks below expect UID 1 and exactly one message.
  ASSERT_FALSE(server_->Append("bob", "Archive", msg));

  auto search = server_->Doveadm({"search", "-u", "bob", "mailbox", "Archive", "ALL"});
  ASSERT_OK(search);
  EXPECT_NE(search->find(" 1\n"), std::string::npos) << *search;
  auto fetch = server_->Doveadm({"fetch", "-u", "bob", "hdr.subject", "mailbox", "Archive", "uid", "1"});
  ASSERT_OK(fetch);
  EXPECT_NE(fetch->find("appended once"), std::string::npos) << *fetch;

  RawClient c(server_->imaps_port());
  ASSERT_EQ(c.StartTls(server_->ca_file()), "");
  c.ReadLine();
  c.WriteLine("f1 LOGIN bob secret");
  c.ReadTagged("f1");
  c.WriteLine("f2 SELECT Archive");
  EXPECT_NE(c.ReadTagged("f2").find("* 1 EXISTS"), std::string::npos);

  // Failures come back as errors, not as empty output.
  EXPECT_TRUE(server_->Append("bob", "NoSuchBox", msg));
  EXPECT_FALSE(server_->Doveadm({"search", "-u", "bob", "mailbox", "NoSuchBox", "ALL"}));
}

// With a quota an IMAP APPEND that would pass it is refused with
// OVERQUOTA, and taken once room is made.
TEST(DovecotQuota, AnAppendPastTheQuotaIsRefusedUntilThereIsRoom) {
  auto d = Dovecot::Start({{"quinn", "secret"}}, DovecotOptions{.quota_kib = 64});
  ASSERT_OK(d);
  // The quota is 64 KiB, or 65536 bytes. The filler's 61440 bytes plus short headers fit, but 8192
  // more for the copy make at least 69632, which does not. With the filler expunged the copy fits
  // easily.
  const std::string filler = "From: a@example.com\r\nSubject: filler\r\n\r\n" + std::string(60 * 1024, 'x') +
                             "\r\n";
  ASSERT_OK((*d)->Append("quinn", "INBOX", filler));
  RawClient c((*d)->imaps_port());
  ASSERT_EQ(c.StartTls((*d)->ca_file()), "");
  c.ReadLine();
  c.WriteLine("q1 LOGIN quinn secret");
  c.ReadTagged("q1");
  const std::string copy = "From: quinn@example.com\r\nSubject: copy\r\n\r\n" + std::string(8 * 1024, 'y') +
                           "\r\n";
  auto append = [&](const std::string& tag) {
    // The "+" marks a non-synchronizing literal, so the data follows without waiting for the
    // server's go-ahead. The size counts the message alone; the line break written after it ends
    // the command.
    c.WriteLine(tag + " APPEND Sent {" + std::to_string(copy.size()) + "+}");
    c.Write(copy + "\r\n");
    return c.ReadTagged(tag);
  };
  std::string refused = append("q2");
  EXPECT_NE(refused.find("q2 NO [OVERQUOTA]"), std::string::npos) << refused;
  ASSERT_OK((*d)->Doveadm({"expunge", "-u", "quinn", "mailbox", "INBOX", "all"}));
  std::string taken = append("q3");
  EXPECT_NE(taken.find("q3 OK"), std::string::npos) << taken;
}

// With the ACL plugin a mailbox's rights are narrowed as on a read-only
// mailbox: a move out of it is refused with NOPERM until its rights are
// whole again.
TEST(DovecotRights, AMoveOutOfAMailboxWithoutTheRightIsRefusedUntilTheRightIsBack) {
  auto d = Dovecot::Start({{"rho", "secret"}}, DovecotOptions{.acl = true});
  ASSERT_OK(d);
  // The messages get UIDs 1 and 2: the first is for the move that is refused, the second for the
  // one that succeeds.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_OK((*d)->Append("rho", "INBOX", "From: a@example.com\r\nSubject: s" + std::to_string(i) + "\r\n\r\nx\r\n"));
  }
  // These rights leave out deleting and expunging, which a move needs in its source mailbox.
  ASSERT_OK((*d)->SetOwnRights("rho", "INBOX", {"lookup", "read", "write-seen"}));
  RawClient c((*d)->imaps_port());
  ASSERT_EQ(c.StartTls((*d)->ca_file()), "");
  c.ReadLine();
  c.WriteLine("r1 LOGIN rho secret");
  c.ReadTagged("r1");
  c.WriteLine("r2 SELECT INBOX");
  c.ReadTagged("r2");
  c.WriteLine("r3 UID MOVE 1 Archive");
  std::string refused = c.ReadTagged("r3");
  EXPECT_NE(refused.find("r3 NO [NOPERM]"), std::string::npos) << refused;
  ASSERT_OK((*d)->SetOwnRights("rho", "INBOX", {}));
  // Selecting again makes the second move run on a mailbox opened after the rights changed.
  c.WriteLine("r4 SELECT INBOX");
  c.ReadTagged("r4");
  c.WriteLine("r5 UID MOVE 2 Archive");
  std::string moved = c.ReadTagged("r5");
  EXPECT_NE(moved.find("r5 OK"), std::string::npos) << moved;
}

// Whether a process's command line names `text` (the server's folder).
bool ProcessMentions(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Only the entries of /proc with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    // The arguments are separated by NUL bytes, so the file is read whole as bytes. A process that
    // has ended meanwhile gives an empty string and no match.
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// What a server's administrator changes under its clients: the password,
// the sign-in service (broken for a while) and the certificate.
TEST(DovecotChanges, PasswordAuthFaultAndCertificateChangeAsAsked) {
  signal(SIGPIPE, SIG_IGN);
  auto d = Dovecot::Start({{"carol", "first"}});
  ASSERT_OK(d);
  Dovecot& server = **d;
  // Opens a new connection for each attempt, so it meets the server's present settings. The "tls:
  // " prefix sets a failed handshake apart from a login the server refused.
  auto login = [&](const std::string& ca, const std::string& password) {
    RawClient c(server.imaps_port());
    if (!c.connected()) return std::string("not connected");
    if (std::string e = c.StartTls(ca); !e.empty()) return "tls: " + e;
    c.ReadLine();
    c.WriteLine("a1 LOGIN carol " + password);
    return c.ReadTagged("a1");
  };
  EXPECT_NE(login(server.ca_file(), "first").find("a1 OK"), std::string::npos);

  ASSERT_OK(server.SetPassword("carol", "second"));
  EXPECT_NE(login(server.ca_file(), "first").find("[AUTHENTICATIONFAILED]"), std::string::npos);
  EXPECT_NE(login(server.ca_file(), "second").find("a1 OK"), std::string::npos);

  // The password used here is the valid one, so the reply must blame the service and not the
  // credentials.
  ASSERT_OK(server.BreakAuth(true));
  std::string broken = login(server.ca_file(), "second");
  EXPECT_NE(broken.find("[UNAVAILABLE]"), std::string::npos) << broken;
  ASSERT_OK(server.BreakAuth(false));
  EXPECT_NE(login(server.ca_file(), "second").find("a1 OK"), std::string::npos);

  // The client still trusts only the CA file, which did not sign this certificate, so the attempt
  // must end in the handshake, before LOGIN is sent.
  ASSERT_OK(server.UseCertificate(Dovecot::Certificate::kSelfSigned));
  std::string refused = login(server.ca_file(), "second");
  EXPECT_EQ(refused.rfind("tls: ", 0), 0u) << refused;
  ASSERT_OK(server.UseCertificate(Dovecot::Certificate::kOriginal));
  EXPECT_NE(login(server.ca_file(), "second").find("a1 OK"), std::string::npos);
}

TEST(DovecotLifecycle, UnsafeUserIsRefusedAndStopFreesEverything) {
  // A passwd-file separates fields with colons and users with line breaks. Written there
  // unchecked, the second password would add a line for a user mallory.
  EXPECT_FALSE(Dovecot::Start({{"eve:{PLAIN}x", "secret"}}));
  EXPECT_FALSE(Dovecot::Start({{"eve", "pass\nmallory:{PLAIN}x"}}));

  auto d = Dovecot::Start({{"carol", "pw"}});
  ASSERT_OK(d);
  uint16_t port = (*d)->imaps_port();
  // Cuts the CA path before "/tls/" to get the server's folder. It is copied now because the
  // server object is gone after the reset.
  std::string dir = (*d)->ca_file().substr(0, (*d)->ca_file().find("/tls/"));
  ASSERT_TRUE(CanConnect(port));
  // Proves that the search does find this server while it runs; without that, finding nothing
  // afterwards would mean little.
  ASSERT_TRUE(ProcessMentions(dir));
  d->reset();
  // The port itself may be taken at once by a server of a test running in
  // parallel, so the check is that no process of this server is left.
  EXPECT_FALSE(ProcessMentions(dir));
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// The stand-in for a mail server on the internet greets on 127.0.0.2 (the
// hub's test checks its certificate for that address).
TEST(DovecotLifecycle, ListensOnTheAddressAskedForOnly) {
  EXPECT_FALSE(Dovecot::Start({{"carol", "pw"}}, {.address = "10.0.0.1"}));
  EXPECT_FALSE(Dovecot::Start({{"carol", "pw"}}, {.address = "localhost"}));

  auto d = Dovecot::Start({{"carol", "pw"}}, {.address = "127.0.0.2"});
  ASSERT_OK(d);
  EXPECT_EQ((*d)->address(), "127.0.0.2");
  // The plain port is used because its greeting can be read without TLS.
  auto greeting = ReadFirstLine((*d)->imap_port(), std::chrono::seconds(5), "127.0.0.2");
  ASSERT_OK(greeting);
  EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
  EXPECT_TRUE(CanConnect((*d)->imaps_port(), "127.0.0.2"));
}

}  // namespace
}  // namespace kestiva::testing
