// The provider against a real Dovecot on loopback, with doveadm and a
// second IMAP connection playing the other mail clients, and a real SMTP
// server for sending.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "core/imap/client.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/smtp/smtp_client.h"
#include "testing/smtp_server.h"

namespace kestiva::mailprovider::imap {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;

// Runs the IMAP provider against one real Dovecot shared by the whole suite, and checks results
// both through the provider and from outside with doveadm. Tests that use a mailbox each have a
// user of their own, so UIDs and folder contents don't mix between tests. Message ids are written
// as UIDVALIDITY:UID, and most expectations are built from the folder's Identity, which is the
// first half. OperationsByID lets the last two tests apply one expectation to a whole set of
// calls. Sending is tested against a separate SMTP server.
class ProviderDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start(
        {{"alice", "secret"}, {"bob", "secret"}, {"carol", "secret"}, {"dave", "secret"}, {"erin", "secret"}, {"fay", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    // The fixture takes ownership through a raw static pointer, and TearDownTestSuite deletes it
    // after the last test.
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Config ConfigFor(const std::string& user) {
    Config cfg;
    cfg.email = user;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = server_->imaps_port();
    // The server's certificate is checked against its own CA file, so the tests go through TLS
    // verification instead of skipping it.
    cfg.imapOptions.ca_file = server_->ca_file();
    return cfg;
  }
  static std::unique_ptr<Provider> Connected(const std::string& user) {
    auto p = std::make_unique<Provider>(ConfigFor(user));
    Error err = p->Connect(Context());
    // ASSERT can't be used in a function that returns a value, so a failed Connect is recorded and
    // the provider is returned all the same.
    EXPECT_FALSE(err) << err.Message();
    return p;
  }
  // The error of a call, none when it did something.
  template <class R>
  static Error ErrorOf(const R& r) {
    return r ? Error() : r.error();
  }
  // Every operation that names a message of INBOX by its id, each as a call
  // answering its error.
  static std::vector<std::pair<const char*, std::function<Error()>>> OperationsByID(Provider& p,
                                                                                  const std::string& id) {
    Context ctx;
    // Each call holds p by reference, so the provider has to outlive the list. The context and the
    // id are copied into each call.
    return {
        {"FetchBody", [&p, ctx, id] { return ErrorOf(p.FetchBody(ctx, "INBOX", id)); }},
        {"FetchRawSource", [&p, ctx, id] { return ErrorOf(p.FetchRawSource(ctx, "INBOX", id)); }},
        {"FetchAttachment", [&p, ctx, id] { return ErrorOf(p.FetchAttachment(ctx, "INBOX", id, "1")); }},
        {"FetchAttachmentMetadata", [&p, ctx, id] { return ErrorOf(p.FetchAttachmentMetadata(ctx, "INBOX", id)); }},
        {"MarkRead", [&p, ctx, id] { return p.MarkRead(ctx, "INBOX", id, true); }},
        {"MarkFlagged", [&p, ctx, id] { return p.MarkFlagged(ctx, "INBOX", id, true); }},
        {"MarkReadModSeq", [&p, ctx, id] { return ErrorOf(p.MarkReadModSeq(ctx, "INBOX", id, true)); }},
        {"MarkFlaggedModSeq", [&p, ctx, id] { return ErrorOf(p.MarkFlaggedModSeq(ctx, "INBOX", id, true)); }},
        {"MarkReadBulk", [&p, ctx, id] { return p.MarkReadBulk(ctx, "INBOX", {id}, true); }},
        {"MoveMessage", [&p, ctx, id] { return ErrorOf(p.MoveMessage(ctx, "INBOX", id, "Archive")); }},
        {"DeleteMessage", [&p, ctx, id] { return p.DeleteMessage(ctx, "INBOX", id); }},
    };
  }
  static std::string Message(const std::string& id, const std::string& extra = "") {
    // The id appears in the subject, the Message-ID and the body, so a test can tell from any of
    // them which message it got. extra must consist of whole lines ending in CRLF.
    return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: about " + id +
           "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <" + id + "@example.org>\r\n" + extra +
           "\r\nHello " + id + ".\r\n";
  }
  static Dovecot* server_;
};
Dovecot* ProviderDovecotTest::server_ = nullptr;

TEST_F(ProviderDovecotTest, MessagesFlagsMovesAndThreads) {
  auto p = Connected("alice");
  EXPECT_FALSE(p->Connect(Context()));  // a second Connect does nothing
  // Append answers an Error, which is true when something failed, hence ASSERT_FALSE. In a new
  // mailbox the three messages get the UIDs 1, 2 and 3.
  ASSERT_FALSE(server_->Append("alice", "INBOX", Message("m1")));
  ASSERT_FALSE(server_->Append("alice", "INBOX", Message("m2", "In-Reply-To: <m1@example.org>\r\n")));
  ASSERT_FALSE(server_->Append("alice", "INBOX", Message("m3", "References: <m1@example.org> <m2@example.org>\r\n")));
  Context ctx;

  auto st = p->FolderState(ctx, "INBOX");
  ASSERT_TRUE(st) << st.error().Message();
  const std::string v = st->Identity;
  // The cursor names the next UID to be given out: 4 after three messages.
  EXPECT_EQ(st->NextCursor, v + ":4");
  EXPECT_EQ(st->MessageCount, 3);
  EXPECT_GT(st->HighestModSeq, 0u);
  auto folders = p->ListFolders(ctx);
  ASSERT_TRUE(folders) << folders.error().Message();
  EXPECT_TRUE(std::any_of(folders->begin(), folders->end(),
                          [&](auto& f) { return f.Name == "INBOX" && f.State.NextCursor == v + ":4"; }));

  // The cursor is inclusive: from UID 2 on there are two messages, 2 and 3.
  auto fresh = p->ListNewMessages(ctx, "INBOX", v + ":2");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].MessageID, v + ":2");
  EXPECT_EQ((*fresh)[0].RFCMessageID, "m2@example.org");
  EXPECT_EQ((*fresh)[1].References, (std::vector<std::string>{"m1@example.org", "m2@example.org"}));
  // An empty cursor is the newest message only, not the whole folder.
  auto newest = p->ListNewMessages(ctx, "INBOX", "");
  ASSERT_TRUE(newest) << newest.error().Message();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].MessageID, v + ":3");
  EXPECT_EQ(p->ListNewMessages(ctx, "INBOX", "nope").error().Message(),
            "parse since cursor \"nope\": invalid format (expected '<validity>:<uid>')");

  Error partial;
  // Only the first id can match. The others are malformed, have the invalid UID 0 or belong to
  // another UIDVALIDITY, and they are passed over without setting partial.
  auto byid = p->FetchByMessageIDs(ctx, "INBOX", {v + ":3", "junk", v + ":0", "9:1"}, &partial);
  EXPECT_FALSE(partial) << partial.Message();
  // UID 3 only: an id of another UIDVALIDITY (9:1) names no message of
  // today's numbering.
  std::set<std::string> subjects;
  for (const auto& m : byid) subjects.insert(m.Subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"about m3"}));

  // Flags: plain, with mod-sequence, in bulk, and the change feed.
  ASSERT_FALSE(p->MarkRead(ctx, "INBOX", v + ":1", true));
  auto modseq = p->MarkFlaggedModSeq(ctx, "INBOX", v + ":2", true);
  ASSERT_TRUE(modseq) << modseq.error().Message();
  // The flag change raises the message's modification sequence above the folder's highest value
  // read at the start.
  EXPECT_GT(*modseq, st->HighestModSeq);
  // The malformed id is skipped and doesn't keep the other two from being marked.
  ASSERT_FALSE(p->MarkReadBulk(ctx, "INBOX", {v + ":2", v + ":3", "junk"}, true));
  auto flags = p->FetchFlags(ctx, "INBOX", {v + ":1", v + ":2", v + ":3", v + ":77"});
  ASSERT_TRUE(flags) << flags.error().Message();
  // UID 77 doesn't exist and is simply absent from the map, which leaves three entries.
  EXPECT_EQ(flags->size(), 3u);
  // UID 2 was flagged first and marked read later, so the bulk call must add its flag without
  // clearing the other.
  EXPECT_TRUE(flags->at(v + ":2").IsRead && flags->at(v + ":2").IsFlagged);
  auto changes = p->ChangesSince(ctx, "INBOX", st->HighestModSeq);
  ASSERT_TRUE(changes) << changes.error().Message();
  // All three messages changed since the value read at the start. UID 2 changed twice but is
  // reported once.
  EXPECT_EQ(changes->size(), 3u);
  // Sequence 0 is no usable starting point, and it is refused rather than answered with the whole
  // folder.
  EXPECT_TRUE(Is(p->ChangesSince(ctx, "INBOX", 0).error(), ErrNotSupported));

  auto body = p->FetchBody(ctx, "INBOX", v + ":1");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_NE(body->Plain.find("Hello m1."), std::string::npos);
  // The UIDVALIDITY is right but the UID is not there, so this is a missing message and not a
  // stale id.
  EXPECT_TRUE(Is(p->FetchBody(ctx, "INBOX", v + ":99").error(), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->FetchRawSource(ctx, "INBOX", v + ":99").error(), ErrNotFoundAtPointer));

  // Thread completion finds the ancestors by HEADER search on this server.
  std::map<std::string, bool> known = {{"m2@example.org", true}};
  auto ancestors = p->CompleteThread(ctx, "INBOX", (*fresh)[1].References, &known);
  ASSERT_TRUE(ancestors) << ancestors.error().Message();
  // m3 refers to m1 and m2. m2 is already known, so only m1 is fetched.
  ASSERT_EQ(ancestors->size(), 1u);
  EXPECT_EQ((*ancestors)[0].MessageID, v + ":1");

  SearchCriteria crit;
  crit.Subject = {"about m"};
  crit.Seen = true;
  auto found = p->Search(ctx, "INBOX", crit, 2);
  ASSERT_TRUE(found) << found.error().Message();
  // All three messages are read and match the subject. The limit of 2 keeps the newest two, still
  // in ascending order.
  EXPECT_EQ(*found, (std::vector<std::string>{v + ":2", v + ":3"}));

  auto moved = p->MoveMessage(ctx, "INBOX", v + ":3", "Archive");
  ASSERT_TRUE(moved) << moved.error().Message();
  auto archive = p->FolderState(ctx, "Archive");
  ASSERT_TRUE(archive);
  // The move answers the message's new id, which belongs to the UIDVALIDITY of Archive. It is the
  // first message there, so its UID is 1.
  EXPECT_EQ(*moved, archive->Identity + ":1");
  auto where = p->FindByRFCMessageID(ctx, "<m3@example.org>", {});
  ASSERT_TRUE(where) << where.error().Message();
  ASSERT_TRUE(where->has_value());
  // An empty folder list searches beyond INBOX, which no longer holds m3.
  EXPECT_EQ((*where)->Folder, "Archive");
  EXPECT_EQ((*where)->MessageID, *moved);

  ASSERT_FALSE(p->DeleteMessage(ctx, "INBOX", v + ":1"));
  auto left = p->ListAllMessageIDs(ctx, "INBOX");
  ASSERT_TRUE(left);
  // UID 3 was moved and UID 1 deleted. UID 2 keeps its number, as UIDs don't close up.
  EXPECT_EQ(*left, std::vector<std::string>{v + ":2"});

  EXPECT_EQ(p->AppendToSent(ctx, "", "x").Message(), "append to sent: empty folder");
  EXPECT_EQ(p->AppendDraft(ctx, "Drafts", "").Message(), "append to drafts: empty message");
  ASSERT_FALSE(p->AppendToSent(ctx, "Sent", Message("s1")));
  ASSERT_FALSE(p->AppendDraft(ctx, "Drafts", Message("d1")));
  auto sent = p->ListRecentMessages(ctx, "Sent", 5);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(sent->size(), 1u);
  // A copy appended to Sent is stored as read, so the user's own mail doesn't show up as new.
  EXPECT_TRUE((*sent)[0].IsSeen);
  auto drafts = p->ListRecentMessages(ctx, "Drafts", 5);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_TRUE((*drafts)[0].IsDraft);

  EXPECT_FALSE(p->Close());
  // Closing twice is allowed, and the second call reports no error either.
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(p->FolderState(ctx, "INBOX").error().Message(), kNotConnectedText);
  // The folder and the text are both given, so the call gets past the argument checks and fails on
  // the connection, with the operation's prefix in front.
  EXPECT_EQ(p->AppendToSent(ctx, "Sent", "x").Message(), std::string("append to sent: ") + kNotConnectedText);
  EXPECT_FALSE(p->MarkReadBulk(ctx, "INBOX", {}, true));  // nothing to do needs no connection
  // Close is not final: the same provider can connect again and work as before.
  ASSERT_FALSE(p->Connect(ctx));
  EXPECT_TRUE(p->FolderState(ctx, "INBOX"));
}

// Reads events until one of type E that `pred` accepts; others are skipped.
template <class E>
std::shared_ptr<const E> Await(EventQueue& q, const std::function<bool(const E&)>& pred = nullptr) {
  auto give_up = std::chrono::steady_clock::now() + 30s;  // bound on an event that must come
  while (std::chrono::steady_clock::now() < give_up) {
    // Only the time still left is passed on, so the 30 seconds bound the whole wait and not each
    // single event.
    auto ev = q.RecvFor(give_up - std::chrono::steady_clock::now());
    if (!ev) return nullptr;
    // An event of another type, or one that pred turns down, is consumed and lost. Callers
    // therefore have to wait for events in the order they are caused.
    if (auto e = std::dynamic_pointer_cast<const E>(*ev); e && (!pred || pred(*e))) return e;
  }
  return nullptr;
}

TEST_F(ProviderDovecotTest, WatchReportsArrivalsFlagChangesAndExpunges) {
  ASSERT_FALSE(server_->Append("bob", "INBOX", Message("w1")));
  auto p = Connected("bob");
  auto st = p->FolderState(Context(), "INBOX");
  ASSERT_TRUE(st);
  // The watch gets a context of its own, so that it can be ended while the provider stays
  // connected.
  auto [ctx, cancel] = WithCancel(Context());
  auto q = p->Watch(ctx, {"INBOX"});
  ASSERT_TRUE(q) << q.error().Message();

  auto other = kestiva::imap::Client::Connect(Context(), "127.0.0.1", server_->imaps_port(), "bob", "secret",
                                              {server_->ca_file()});
  ASSERT_TRUE(other) << other.error().Message();
  // The message comes in over another connection, so the provider can learn of it only from its
  // watch. It gets UID 2.
  ASSERT_FALSE((*other)->AppendToFolder("INBOX", Message("w2"), {}));
  auto arrived = Await<EventNewMessages>(**q);
  ASSERT_NE(arrived, nullptr);
  EXPECT_EQ(arrived->Folder, "INBOX");
  // One message arrived, yet the count is 2: it covers the folder with w1, not just the new mail.
  EXPECT_EQ(arrived->ApproxCount, 2);

  ASSERT_TRUE(server_->Doveadm({"flags", "add", "-u", "bob", "\\Flagged", "mailbox", "INBOX", "uid", "2"}));
  auto flagged = Await<EventStateChanged>(**q);
  ASSERT_NE(flagged, nullptr);
  EXPECT_EQ(flagged->MessageID, st->Identity + ":2");
  EXPECT_EQ(flagged->Flagged, std::optional<bool>(true));
  // The event reports the read state as a known false, although only the flagged state was
  // changed.
  EXPECT_EQ(flagged->IsRead, std::optional<bool>(false));
  // With the message's modification sequence, by which a report older than
  // a change of this device's own is told apart.
  auto modseq = server_->Doveadm({"-f", "tab", "fetch", "-u", "bob", "modseq", "mailbox", "INBOX", "uid", "2"});
  ASSERT_TRUE(modseq) << modseq.error().Message();
  // The tab format prints a line of column names first, so the number starts after the first line
  // break.
  const std::string seq_text = modseq->substr(modseq->find('\n') + 1);
  EXPECT_EQ(flagged->ModSeq, std::stoull(seq_text)) << *modseq;

  ASSERT_TRUE(server_->Doveadm({"expunge", "-u", "bob", "mailbox", "INBOX", "uid", "1"}));
  auto gone = Await<EventMessageGone>(**q);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Folder, "INBOX");
  EXPECT_EQ(gone->MessageID, st->Identity + ":1");  // QRESYNC names the UID

  // The command connection stayed free for other work meanwhile.
  EXPECT_TRUE(p->ListAllMessageIDs(Context(), "INBOX"));

  cancel();
  auto last = Await<EventConnectionLost>(**q);
  ASSERT_NE(last, nullptr);
  // The loss concerns the watch as a whole, so no folder is named.
  EXPECT_EQ(last->Folder, "");
  EXPECT_TRUE(Is(last->Err, kErrCanceled));
  // The loss is the last event. After it the queue is closed, and Recv answers nothing instead of
  // blocking.
  EXPECT_FALSE((*q)->Recv().has_value());
  // The ended watch blocks a new one until Close.
  EXPECT_EQ(p->Watch(Context(), {"INBOX"}).error().Message(), "imap provider: Watch already running");
  // Close also clears away the ended watch.
  EXPECT_FALSE(p->Close());
}

TEST_F(ProviderDovecotTest, SentNoticesAreInsertedAndFoundByHeaderValue) {
  auto p = Connected("carol");
  const std::string notice = Message("notice-1", "X-Kestiva-Join: offer-42\r\n");
  ASSERT_FALSE(p->InsertIntoSent(Context(), notice, {{"ignored", "x"}}));
  // The second notice has the same header field with another value, so a search that looked only
  // for the field's presence would find two.
  ASSERT_FALSE(p->InsertIntoSent(Context(), Message("notice-2", "X-Kestiva-Join: offer-43\r\n"), {}));
  SentNoticeQuery q;
  q.Header = "X-Kestiva-Join";
  q.Value = "offer-42";
  auto items = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  const SentItem& it = (*items)[0];
  auto sent = p->FolderState(Context(), "Sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(it.ID, sent->Identity + ":1");
  // The field written as Message-ID is looked up as Message-Id, the spelling used for keys here.
  // The value keeps its angle brackets.
  EXPECT_EQ(it.Header.at("Message-Id"), std::vector<std::string>{"<notice-1@example.org>"});
  EXPECT_EQ(it.Header.at("X-Kestiva-Join"), std::vector<std::string>{"offer-42"});
  EXPECT_TRUE(it.InSent && it.KeepsMessageID && !it.InInbox);
  // Stored read.
  auto flags = p->FetchFlags(Context(), "Sent", {it.ID});
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->at(it.ID).IsRead);

  q.Value = "offer-44";
  auto none = p->FindSentNotices(Context(), q);
  ASSERT_TRUE(none) << none.error().Message();
  // No match is an empty list and not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(ProviderDovecotTest, SendGoesThroughSmtp) {
  kestiva::testing::SmtpServerOptions opts;
  opts.require_auth = true;
  opts.user = "dave@example.org";
  opts.password = "secret";
  auto smtp_server = kestiva::testing::SmtpServer::Start(opts);
  ASSERT_TRUE(smtp_server) << smtp_server.error().Message();
  // The TLS settings are shared by the whole process. The previous function is kept and put back
  // at the end, so that other tests aren't sent to this server's CA.
  auto previous = smtp::SetTLSConfigFor([ca = (*smtp_server)->ca_file()](const std::string& host) {
    return smtp::TLSConfig{host, ca};
  });
  Config cfg = ConfigFor("dave@example.org");
  cfg.smtpHost = "127.0.0.1";
  cfg.smtpPort = (*smtp_server)->port();
  Provider p(cfg);
  // Sending needs no IMAP connection.
  auto id = p.SendMessage(Context(), {"x@example.org", "y@example.org"}, Message("out"), "<out@example.org>", "");
  ASSERT_TRUE(id) << id.error().Message();
  // SMTP reports no id for the stored message, so a successful send answers an empty string.
  EXPECT_EQ(*id, "");
  // The server takes in messages on its own, so the test waits for the first one before it reads
  // the list.
  ASSERT_TRUE((*smtp_server)->WaitForMessages(1, 30s));
  // The envelope follows the recipient argument. The To field of the message names bob, who gets
  // nothing.
  EXPECT_EQ((*smtp_server)->Received()[0].rcpt_to, (std::vector<std::string>{"x@example.org", "y@example.org"}));

  EXPECT_EQ(p.SendMessage(Context(), {}, "x", "", "").error().Message(), "send: no recipients");
  EXPECT_EQ(p.SendMessage(Context(), {"x@example.org"}, "", "", "").error().Message(), "send: empty message");
  cfg.password = "wrong";
  auto refused = Provider(cfg).SendMessage(Context(), {"x@example.org"}, Message("out2"), "", "");
  ASSERT_FALSE(refused);
  // Only the prefix is compared, because the rest of the text depends on how the refused login is
  // reported.
  EXPECT_EQ(refused.error().Message().rfind("send: ", 0), 0u);
  // In OAuth mode the password is of no use, and without a refresher the send fails with a text of
  // its own.
  cfg.authMode = AuthMode::AuthModeOAuth;
  EXPECT_EQ(Provider(cfg).SendMessage(Context(), {"x@example.org"}, "x", "", "").error().Message(),
            "send (oauth): no token refresher configured");
  smtp::SetTLSConfigFor(previous);
}

// After the mailbox was rebuilt under a new UIDVALIDITY the old UID 1 names
// another message: nothing is fetched, flagged, moved or expunged by an id
// of the old numbering, and the folder index finds each message's new id.
TEST_F(ProviderDovecotTest, AnIDOfAnOlderUIDValidityReachesNoMessage) {
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_FALSE(server_->Append("erin", "INBOX", Message(id)));
  Context ctx;
  auto before = Connected("erin");
  auto old_ids = before->ListAllMessageIDs(ctx, "INBOX");
  ASSERT_TRUE(old_ids && old_ids->size() == 3u);
  const std::string m1 = (*old_ids)[0];  // UID 1 holds m1 before the rebuild
  auto renumbered = server_->Renumber("erin", "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();
  // The old session ends here, so what follows tests a new connection that is handed an old id.
  // The next test covers a session that stays open.
  before.reset();

  auto p = Connected("erin");
  auto index = p->ListFolderIndex(ctx, "INBOX");
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_EQ(index->Identity, std::to_string(*renumbered));
  ASSERT_NE(index->Identity + ":1", m1);
  std::map<std::string, std::string> id_of;
  // The Message-ID survives the rebuild, which makes it the key for finding each message's new id.
  for (const auto& m : index->Messages) id_of[m.RFCMessageID] = m.ID;
  ASSERT_EQ(id_of.size(), 3u);
  // The order is reversed, so m1 is now UID 3 and UID 1 is m3. Using only the UID part of an old
  // id would hit the wrong message.
  EXPECT_EQ(id_of["m1@example.org"], index->Identity + ":3") << "the rebuild numbered the messages backwards";
  EXPECT_FALSE(index->Messages[0].ReceivedAt.empty());

  for (const auto& [op, run] : OperationsByID(*p, m1)) {
    Error err = run();
    // Every call has to name the stale numbering as the reason. The bulk call does so too,
    // although it passes over malformed ids silently.
    EXPECT_TRUE(Is(err, ErrStaleUIDValidity)) << op << ": " << err.Message();
  }
  Error partial;
  // Fetching by a list behaves differently from the single calls: a stale id is left out, with no
  // message and no error.
  EXPECT_TRUE(p->FetchByMessageIDs(ctx, "INBOX", {m1}, &partial).empty());
  EXPECT_FALSE(partial) << partial.Message();
  auto flags = p->FetchFlags(ctx, "INBOX", {m1});
  ASSERT_TRUE(flags) << flags.error().Message();
  EXPECT_TRUE(flags->empty());

  // The server is as it was: three unflagged messages in INBOX, none moved.
  auto seen = server_->Doveadm({"search", "-u", "erin", "mailbox", "INBOX", "(", "SEEN", "OR", "FLAGGED", ")"});
  ASSERT_TRUE(seen) << seen.error().Message();
  // doveadm prints one line per match, so empty output means that no message was marked read or
  // flagged.
  EXPECT_EQ(*seen, "");
  auto inbox = server_->Doveadm({"search", "-u", "erin", "mailbox", "INBOX", "all"});
  ASSERT_TRUE(inbox);
  EXPECT_EQ(std::count(inbox->begin(), inbox->end(), '\n'), 3);
  auto archive = server_->Doveadm({"search", "-u", "erin", "mailbox", "Archive", "all"});
  ASSERT_TRUE(archive);
  // The refused move must not have left a copy in the target folder either.
  EXPECT_EQ(*archive, "");

  // The message's new id reaches it.
  auto body = p->FetchBody(ctx, "INBOX", id_of["m1@example.org"]);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_NE(body->Plain.find("Hello m1."), std::string::npos);
}

// Dovecot refuses a mailbox that was deleted and made again to a session
// that had it open before ("NO Mailbox was deleted under us"): every
// operation by id says so as ErrFolderUnavailable, not as a message gone or
// a connection lost, and so does a search by Message-ID in that folder
// alone; a search that may go on to another folder answers from those. A
// session opened since finds the message; a folder that is not there is
// refused the same way.
TEST_F(ProviderDovecotTest, AFolderTheServerWillNotOpenIsRefusedNotEmpty) {
  ASSERT_FALSE(server_->Append("fay", "INBOX", Message("f1")));
  Context ctx;
  auto old = Connected("fay");
  auto ids = old->ListAllMessageIDs(ctx, "INBOX");
  ASSERT_TRUE(ids && ids->size() == 1u);
  const std::string f1 = ids->front();
  // The session has to have had INBOX open before the rebuild, since the server refuses only such
  // a session.
  ASSERT_TRUE(old->FetchBody(ctx, "INBOX", f1));
  // Reading Archive takes the session out of INBOX, so the calls below have to open it again and
  // meet the refusal.
  ASSERT_TRUE(old->ListAllMessageIDs(ctx, "Archive"));
  auto renumbered = server_->Renumber("fay", "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();

  auto cases = OperationsByID(*old, f1);
  // The search by Message-ID joins the list with INBOX as its only folder, so there is no other
  // folder that could answer.
  cases.emplace_back("FindByRFCMessageID",
                     [&] { return ErrorOf(old->FindByRFCMessageID(ctx, "f1@example.org", {"INBOX"})); });
  for (const auto& [op, run] : cases) {
    Error err = run();
    EXPECT_TRUE(Is(err, ErrFolderUnavailable)) << op << ": " << err.Message();
    // Either of these errors would say something about the message, while in fact the folder could
    // not be looked into at all.
    EXPECT_FALSE(Is(err, ErrStaleUIDValidity) || Is(err, ErrNotFoundAtPointer)) << op;
  }
  auto elsewhere = old->FindByRFCMessageID(ctx, "f1@example.org", {"INBOX", "Archive"});
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  // INBOX is refused, but Archive could be searched and doesn't hold the message, so the answer is
  // a plain "not found".
  EXPECT_FALSE(*elsewhere);

  auto fresh = Connected("fay");
  auto found = fresh->FindByRFCMessageID(ctx, "f1@example.org", {"INBOX"});
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().Message());
  // The only message of the rebuilt mailbox has UID 1 again, now under the new UIDVALIDITY.
  EXPECT_EQ((*found)->MessageID, std::to_string(*renumbered) + ":1");
  // The folder is opened before the id is judged, so a missing folder is reported as unavailable
  // and not as a stale id.
  EXPECT_TRUE(Is(ErrorOf(fresh->FetchBody(ctx, "Nowhere", (*found)->MessageID)), ErrFolderUnavailable));
  auto inbox = server_->Doveadm({"search", "-u", "fay", "mailbox", "INBOX", "all"});
  ASSERT_TRUE(inbox);
  EXPECT_EQ(std::count(inbox->begin(), inbox->end(), '\n'), 1) << "nothing was moved or deleted";
}

}  // namespace
}  // namespace kestiva::mailprovider::imap
