// Server search against a real Dovecot: hits are found per folder, the
// ones the store lacks are fetched and stored, results come back one per
// conversation through the hit filter; the 2,000 fetch cap; tag queries
// never reach the server; a second search cancels the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/search_fixture_test.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/fixture_test.h"
#include "testing/dovecot.h"
#include "testing/tcp_proxy.h"

namespace kestiva::services::search {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;
using kestiva::testing::TcpProxy;
using sync::testing::RecordingEmitter;
using ::testing::UnorderedElementsAre;

// The body repeats the subject, so a word of the subject is found in the text as well. message_id
// is given without its angle brackets, which are added here.
std::string Message(const std::string& from, const std::string& subject, const std::string& message_id,
                    const std::string& cc = "") {
  std::string m = "From: " + from + "\r\nTo: me@example.com\r\n";
  if (!cc.empty()) m += "Cc: " + cc + "\r\n";
  m += "Subject: " + subject + "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + message_id +
       ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject + ".\r\n";
  return m;
}

// One server runs for the whole suite. Mail appended by a test stays in that user's mailbox, so
// the tests that need a mailbox of their own switch user_ to bob or carol.
class ServerSearchTest : public searchlang::SearchStoreTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"alice", "bob", "carol"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    SearchStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
    sent_ = AddFolder(account_, "Sent", "sent");
    trash_ = AddFolder(account_, "Trash", "trash");
    Options o;
    o.db = db_;
    o.emitter = &emitter_;
    // Says that no account takes queries in its provider's own syntax, so the searches go folder
    // by folder.
    o.raw_query = [](const db::Account&) { return false; };
    o.acquire_background = [this](const Context& ctx, int64_t) -> Result<LeasedProvider> {
      // Counted so that a test can show that a query took no lease at all.
      ++acquires_;
      uint16_t port = server_->imaps_port();
      // The exchange hands the proxy to one lease only; later leases connect straight to the
      // server until a test sets another.
      TcpProxy* proxy = next_proxy_.exchange(nullptr);
      if (proxy) port = proxy->port();
      auto p = std::make_shared<mailprovider::imap::Provider>(Config(port));
      if (Error err = p->Connect(ctx)) return Fail(err);
      // Stalled only after Connect has succeeded, so the login goes through and it is the search
      // that hangs.
      if (proxy) proxy->SetMode(TcpProxy::Mode::kStall);
      LeasedProvider out;
      out.provider = p;
      // Each lease has its own connection, closed on release whether healthy or not. The captured
      // copy of p keeps the provider alive until then.
      out.release = [p](bool) { (void)p->Close(); };
      return out;
    };
    svc_ = std::make_unique<SearchService>(o);
  }

  // Reads user_ at the time of the call, so a test can still change the user after SetUp, as long
  // as it does so before appending or searching.
  mailprovider::imap::Config Config(uint16_t port) { return server_.Imap(user_, port); }

  // Appends over IMAP (fast enough for thousands of messages).
  void AppendMany(const std::string& folder, int n, const std::string& subject) {
    mailprovider::imap::Provider p(Config(server_->imaps_port()));
    ASSERT_OK(p.Connect(Context()));
    for (int i = 0; i < n; ++i) {
      ASSERT_OK(p.AppendToSent(Context(), folder,
                               Message("bulk@example.com", subject + " " + std::to_string(i),
                                       folder + std::to_string(i) + "@" + user_ + ".example")));
    }
    (void)p.Close();
  }

  // A per_folder of 0 becomes the default of 200 in SearchServer. Auto stays false, so the longer
  // bound of 120 seconds applies.
  Result<ServerSearchResponse> Run(const std::string& query, int per_folder = 0) {
    ServerSearchRequest req;
    req.Query = query;
    req.GroupID = group_;
    req.PerFolderLimit = per_folder;
    return svc_->SearchServer(Context(), &req);
  }

  std::vector<std::string> Subjects(const ServerSearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.Results) out.push_back(h.Email.Subject);
    return out;
  }

  // The folder names of one phase, in the order the events were sent. Missing keys read as empty
  // text, so an event without a phase is passed over instead of throwing.
  std::vector<std::string> Folders(const std::string& phase) {
    std::vector<std::string> out;
    for (const auto& e : emitter_.Named("search:server-progress")) {
      if (e.payload.value("phase", "") == phase) out.push_back(e.payload.value("folder", ""));
    }
    return out;
  }

  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
  std::string user_ = "alice";
  int64_t archive_ = 0, sent_ = 0, trash_ = 0;
  RecordingEmitter emitter_;
  // Atomic because acquire_background runs on the account threads of the search, while the test
  // reads and sets these from its own.
  std::atomic<int> acquires_{0};
  std::atomic<TcpProxy*> next_proxy_{nullptr};
  std::unique_ptr<SearchService> svc_;
};

TEST_F(ServerSearchTest, StoresWhatTheServerFoundAndReturnsIt) {
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Ann <ann@example.com>", "Quarterly invoice", "q1@ex")));
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Bob <bob@example.com>", "Lunch plans", "l1@ex")));
  ASSERT_OK(server_->Append("alice", "INBOX",
                            Message("Carol <carol@example.com>", "Invoice reminder", "r1@ex", "boss@example.com")));
  ASSERT_OK(server_->Append("alice", "Archive", Message("Ann <ann@example.com>", "Old invoice", "o1@ex")));
  // Matches the query but lies in Trash, which is not searched. Together with "Lunch plans", which
  // does not match, it leaves three hits out of five mails.
  ASSERT_OK(server_->Append("alice", "Trash", Message("Ann <ann@example.com>", "Binned invoice", "t1@ex")));

  auto r = Run("invoice");
  ASSERT_OK(r);
  EXPECT_EQ(r->TotalMatched, 3);
  EXPECT_EQ(r->TotalNew, 3);
  EXPECT_EQ(r->FoldersSearched, 3) << "INBOX, Archive and Sent; never Trash";
  EXPECT_THAT(r->Errors, ::testing::IsEmpty());
  EXPECT_FALSE(r->Partial);
  EXPECT_THAT(Subjects(*r), UnorderedElementsAre("Quarterly invoice", "Invoice reminder", "Old invoice"));
  // The order can be checked exactly because a single account is searched, by one thread that
  // walks its folders in turn.
  EXPECT_THAT(Folders("searching"), ::testing::ElementsAre("INBOX", "Archive", "Sent"));
  // The mail must be stored under the folder in which the server found it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND subject = 'Old invoice'", {archive_}), 1);
  // The Cc address has to reach the store, since the cc:boss search below is decided on the stored
  // rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE cc_addrs LIKE '%boss@example.com%'"), 1);

  // Stored hits are not fetched again but still come back.
  auto again = Run("invoice");
  ASSERT_OK(again);
  EXPECT_EQ(again->TotalMatched, 3);
  EXPECT_EQ(again->TotalNew, 0);
  EXPECT_EQ(again->Results.size(), 3u);

  // The server is asked for each side of an OR; the negation and the Cc
  // test are checked on the stored rows.
  auto either = Run("from:ann OR from:carol");
  ASSERT_OK(either);
  EXPECT_THAT(Subjects(*either), UnorderedElementsAre("Quarterly invoice", "Invoice reminder", "Old invoice"));
  auto narrowed = Run("invoice -from:carol");
  ASSERT_OK(narrowed);
  EXPECT_THAT(Subjects(*narrowed), UnorderedElementsAre("Quarterly invoice", "Old invoice"));
  auto cc = Run("cc:boss");
  ASSERT_OK(cc);
  EXPECT_THAT(Subjects(*cc), ::testing::ElementsAre("Invoice reminder"));

  // Nothing a server could be asked: no lease is taken.
  int before = acquires_.load();
  // The tag query and the blank one return inside SearchServer before accounts are listed. The
  // other two go on to the account search, which must then stop before it asks for a connection.
  for (const char* q : {"tag:x invoice", "-from:ann", "has:attachment", "  "}) {
    auto none = Run(q);
    ASSERT_OK(none);
    EXPECT_EQ(none->TotalMatched, 0) << q;
    EXPECT_TRUE(none->Results.empty()) << q;
  }
  EXPECT_EQ(acquires_.load(), before);
  // GroupID keeps its default of 0, which is refused because the text is not blank.
  ServerSearchRequest no_group;
  no_group.Query = "invoice";
  EXPECT_EQ(svc_->SearchServer(Context(), &no_group).error().Message(), "server search: groupId required");
}

// Whatever is typed reaches the server as data: no query changes the
// command, and none makes the server refuse it.
TEST_F(ServerSearchTest, HostileQueriesReachTheServerAsData) {
  // The only mail here with the word "quoted", so the count of 1 further down shows that ordinary
  // searches still work after the odd ones.
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Eve <eve@example.com>", "odd \"quoted\" subject", "h1@ex")));
  // A carriage return, unpaired brackets and quotes, escaped quotes, letters outside ASCII and
  // bytes that are not valid UTF-8. Some do not parse as queries, and the lenient parser must
  // still make a search of them.
  const char* hostile[] = {
      "from:a\rb", "from:\"x\\\" OR ALL\"", "to:\xc3\xa9t\xc3\xa9", "from:%",    "cc:\"a b\"", "subject:\"\\\"", "(((x",
      "from:a)",   "subject:{3}",           "body:\xff\xfe",        "from:\"\"", "quoted"};
  for (const char* q : hostile) {
    SCOPED_TRACE(q);
    auto r = Run(q);
    ASSERT_OK(r);
    // A command refused by the server would show up here and not as a failed result, so ASSERT_OK
    // alone would miss it.
    EXPECT_THAT(r->Errors, ::testing::IsEmpty());
  }
  auto r = Run("quoted");
  ASSERT_OK(r);
  EXPECT_EQ(r->TotalMatched, 1);
  // A quote in a value does not end it: "OR ALL" is searched for, not run.
  for (const char* q : {"from:\"x\\\" OR ALL\"", "subject:\"ALL\" from:\")\""}) {
    auto none = Run(q);
    ASSERT_OK(none);
    // Had ALL been run as a search key, every mail in the folder would have matched and the count
    // would not be 0.
    EXPECT_EQ(none->TotalMatched, 0) << q;
  }
}

TEST_F(ServerSearchTest, StopsFetchingAtTheCap) {
  // Set first, because both AppendMany and the search log in as user_.
  user_ = "bob";
  AppendMany("INBOX", 1000, "capword inbox");
  AppendMany("Archive", 1000, "capword archive");
  AppendMany("Sent", 20, "capword sent");

  auto r = Run("capword", 5000);  // clamped to 1000 a folder
  ASSERT_OK(r);
  // 1,000 from INBOX and 1,000 from Archive reach the cap of 2,000 exactly. The 20 mails in Sent
  // are not even counted as matched, or this would be 2,020.
  EXPECT_EQ(r->TotalMatched, 2000);
  EXPECT_EQ(r->TotalNew, 2000);
  EXPECT_TRUE(r->Partial);
  EXPECT_EQ(r->StopReason, "limit");
  EXPECT_THAT(Folders("searching"), ::testing::ElementsAre("INBOX", "Archive")) << "the walk stops before Sent";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 2000);
  // All 2,000 mails are stored, but only 200 come back as rows.
  EXPECT_EQ(r->Results.size(), static_cast<size_t>(kHitResultLimit));
}

TEST_F(ServerSearchTest, ANewSearchCancelsTheOneInFlight) {
  user_ = "carol";
  ASSERT_OK(server_->Append("carol", "INBOX", Message("Ann <ann@example.com>", "Stalled", "s1@ex")));
  auto first_proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  auto second_proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_TRUE(first_proxy && second_proxy);

  // Both searches reach a server that has stopped answering.
  next_proxy_ = first_proxy->get();
  // Run blocks until its search ends, so each search gets a thread of its own.
  auto first = std::async(std::launch::async, [&] { return Run("stalled"); });
  // An event is sent only after the search has registered itself, so waiting here makes sure that
  // the second search is really the newer one.
  ASSERT_TRUE(emitter_.WaitFor("search:server-progress", nullptr)) << "the first search never started";
  // Drops the event just seen, so that it cannot satisfy the next wait.
  emitter_.Clear();
  next_proxy_ = second_proxy->get();
  auto second = std::async(std::launch::async, [&] { return Run("stalled"); });

  // 30 seconds is well under the search's own bound of 120, so an end within this time comes from
  // the cancel and not from the timeout.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the second search did not cancel the first";
  auto r1 = first.get();
  // A cancelled search still succeeds: it returns what it has, marked partial with its reason.
  ASSERT_OK(r1);
  EXPECT_TRUE(r1->Partial);
  EXPECT_EQ(r1->StopReason, "canceled");
  EXPECT_THAT(r1->Errors, ::testing::IsEmpty()) << "a cancelled folder is no error";

  // The first search's end left the second one's record in place.
  ASSERT_TRUE(emitter_.WaitFor("search:server-progress", nullptr));
  // Still waiting on its stalled server, so the first search's clean-up did not cancel it.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // True only while the record holds a cancel function, which shows that end(1) of the first
  // search did not clear what the second one registered as 2.
  EXPECT_TRUE(svc_->inFlight().cancelInFlight());
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto r2 = second.get();
  ASSERT_OK(r2);
  EXPECT_EQ(r2->StopReason, "canceled");
  EXPECT_FALSE(svc_->inFlight().cancelInFlight()) << "nothing left in flight";
}

}  // namespace
}  // namespace kestiva::services::search
