// The Sent scan and the Sent walk against a real IMAP server: the envelopes
// the IMAP provider reads (encoded display names, To but not Cc) become
// allow decisions, profile names and the account's own name, and the walk
// latches a folder once its window and the probe below it come back empty.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/senders/profiles.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/allowlist/fixture_test.h"

namespace kestiva::services::allowlist {
namespace {

using kestiva::testing::Dovecot;
namespace imapp = mailprovider::imap;

// Runs the one-shot Sent scan and the repeatable Sent walk against one Dovecot server. The server
// starts and receives its three messages once for the suite, while the fixture's SetUp runs again
// for each test and each test opens its own provider connection. Both tests end in the same
// expectations, so scan and walk must draw the same decisions, profile names and account name from
// the same mail.
class AllowListDovecotTest : public testing::AllowListTest {
 protected:
  static void SetUpTestSuite() {
    // Set before any provider connects, since the server is reached at 127.0.0.1.
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{"alice", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    server_ = d->release();
    const char* sent[] = {
        "From: =?UTF-8?Q?J=C3=B6rg_Me?= <alice@example.com>\r\n"
        "To: =?UTF-8?B?w4VzYSBCZXJn?= <Asa@Example.COM>, plain@example.com\r\n"
        "Cc: copied@example.com\r\n"
        "Subject: one\r\nMessage-ID: <s1@example.com>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n",
        "From: =?UTF-8?Q?J=C3=B6rg_Me?= <alice@example.com>\r\n"
        "To: \"Lee, Bo\" <bo@example.com>\r\n"
        "Subject: two\r\nMessage-ID: <s2@example.com>\r\nDate: Tue, 2 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n",
        "From: Someone Else <alice@example.com>\r\n"
        "To: asa@example.com\r\n"
        "Subject: three\r\nMessage-ID: <s3@example.com>\r\nDate: Wed, 3 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n",
    };
    for (const char* raw : sent) ASSERT_OK(server_->Append("alice", "Sent", raw));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<imapp::Provider> Connected() {
    imapp::Config cfg;
    cfg.email = "alice";
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = server_->imaps_port();
    cfg.imapOptions.ca_file = server_->ca_file();
    auto p = std::make_shared<imapp::Provider>(cfg);
    EXPECT_OK(p->Connect(Context()));
    return p;
  }

  void ExpectSeeded() {
    EXPECT_EQ(Pref("asa@example.com"), "allow/auto_sent");
    EXPECT_EQ(Pref("plain@example.com"), "allow/auto_sent");
    EXPECT_EQ(Pref("bo@example.com"), "allow/auto_sent");
    EXPECT_EQ(Pref("copied@example.com"), "");  // copy recipients are not read
    auto asa = db::GetSenderProfileRow(db(), group_, "asa@example.com");
    ASSERT_OK(asa);
    ASSERT_TRUE(*asa);
    // The third message names this address without a display name, which must not displace the
    // name from the first.
    EXPECT_EQ((*asa)->Name, "\xC3\x85sa Berg");
    auto bo = db::GetSenderProfileRow(db(), group_, "bo@example.com");
    ASSERT_OK(bo);
    ASSERT_TRUE(*bo);
    EXPECT_EQ((*bo)->Name, "Lee, Bo");
    // Two of three Sent messages carry this From name.
    EXPECT_EQ(Account().DisplayName.value_or(""), "J\xC3\xB6rg Me");
  }

  static Dovecot* server_;
};
Dovecot* AllowListDovecotTest::server_ = nullptr;

TEST_F(AllowListDovecotTest, FirstSyncScanReadsEnvelopesOfTheSentFolder) {
  auto provider = Connected();
  auto folders = db::ListFoldersByAccount(db(), account_);
  ASSERT_OK(folders);
  // The scan looks for an existing display name in this copy, while ExpectSeeded loads the account
  // again to see what was stored.
  db::Account me = Account();
  al_.bootstrapAllowListFromSentScan(Context(), provider, &me, *folders, kFirstSyncScan);
  ExpectSeeded();
  Ignore(provider->Close());
}

TEST_F(AllowListDovecotTest, WalkPassesThenLatches) {
  auto provider = Connected();
  // Both passes get the same connected provider, and the callback does nothing, so the connection
  // stays open until the test closes it.
  al_.AcquireProvider = [provider](const Context&, int64_t) -> Result<sync::BackgroundProvider> {
    return sync::BackgroundProvider{provider, [](bool) {}};
  };
  auto first = al_.BackfillSentAllowListPass(Context(), account_);
  ASSERT_OK(first);
  EXPECT_EQ(first->Reason, "walked");
  EXPECT_EQ(first->Scanned, 3);
  EXPECT_EQ(first->Listed, 3);
  ExpectSeeded();

  auto second = al_.BackfillSentAllowListPass(Context(), account_);
  ASSERT_OK(second);
  EXPECT_EQ(second->Reason, "no sent mail older than the window - latched exhausted");
  EXPECT_TRUE(second->Complete);
  // The first pass already allowed these recipients, so nothing is left to promote.
  EXPECT_EQ(second->Promoted, 0);
  Ignore(provider->Close());
}

}  // namespace
}  // namespace kestiva::services::allowlist
