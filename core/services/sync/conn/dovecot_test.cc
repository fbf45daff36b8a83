// Deadlines and login refusals against a real Dovecot: a call stuck behind
// a stalled link returns at its bound with its connection closed, and a
// refused password is told apart from a dead network.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include <future>

#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/conn/backoff.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/conn/health.h"
#include "testing/tcp_proxy.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;
using kestiva::testing::TcpProxy;
namespace imapp = mailprovider::imap;

// One Dovecot serves the whole suite. Each test makes its own providers and proxies, so a stalled
// or cut link in one test leaves the others alone.
class ConnDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{"alice", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    // The raw pointer owns the server from here until TearDownTestSuite deletes it.
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static imapp::Config ConfigFor(uint16_t port, const std::string& password = "secret") {
    imapp::Config cfg;
    cfg.email = "alice";
    cfg.password = password;
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = server_->ca_file();
    return cfg;
  }
  static Dovecot* server_;
};
Dovecot* ConnDovecotTest::server_ = nullptr;

TEST_F(ConnDovecotTest, StalledLinkIsCutAtTheBoundAndTheConnectionClosed) {
  auto proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  // Ownership is shared because the closures below copy p: the provider stays alive while an
  // abandoned call is still running after its wait has ended.
  auto p = std::make_shared<imapp::Provider>(ConfigFor((*proxy)->port()));
  ASSERT_FALSE(p->Connect(Context()));
  Context ctx;
  // A first call over the passing link shows that login and query work, so the failure below comes
  // from the stall and not from the setup.
  auto state = runIMAPWithDeadline<mailprovider::FolderState>(
      ctx, p, 5s, "folder \"INBOX\" state", [p, ctx] { return p->FolderState(ctx, "INBOX"); }, errSyncStalled);
  ASSERT_TRUE(state) << state.error().Message();

  (*proxy)->SetMode(TcpProxy::Mode::kStall);
  // The promise is shared with the closure because the call may end after runIMAPWithDeadline has
  // returned; op_end then tells when and how it ended.
  auto done = std::make_shared<std::promise<Error>>();
  auto op_end = done->get_future();
  auto stalled = runIMAPWithDeadline<mailprovider::FolderState>(
      ctx, p, 2s, "folder \"INBOX\" state",
      [p, ctx, done] {
        auto r = p->FolderState(ctx, "INBOX");
        done->set_value(r ? Error() : r.error());
        return r;
      },
      errSyncStalled);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), errSyncStalled)) << stalled.error().Message();
  EXPECT_EQ(classifySyncHealth(stalled.error().Message()), kHealthProviderOutage);

  // The abandoned call fails on the closed connection soon after, on its own.
  ASSERT_EQ(op_end.wait_for(30s), std::future_status::ready) << "the closed socket must end the blocked read";
  // get() yields an Error, which reads as true when it holds a failure.
  EXPECT_TRUE(op_end.get()) << "the blocked call ended with an error";
  (*proxy)->SetMode(TcpProxy::Mode::kPass);
  // The link passes traffic again here, so a failure shows that the provider itself was closed and
  // does not redial on its own.
  auto after = p->FolderState(ctx, "INBOX");
  EXPECT_FALSE(after) << "the provider's connection was closed";
}

TEST_F(ConnDovecotTest, RefusedPasswordIsToldApartFromNetworkFailures) {
  Context ctx;
  imapp::Provider wrong(ConfigFor(server_->imaps_port(), "not-the-password"));
  Error refused = connectBounded(ctx, wrong);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(isLoginRefused(refused)) << refused.Message();
  EXPECT_EQ(classifySyncHealth(refused.Message()), kHealthAuthError) << refused.Message();

  auto proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  (*proxy)->SetMode(TcpProxy::Mode::kCut);
  // The password is right this time: the cut link alone makes the connect fail, and that must not
  // read as a refusal.
  imapp::Provider cut(ConfigFor((*proxy)->port()));
  Error dropped = connectBounded(ctx, cut);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(isLoginRefused(dropped)) << dropped.Message();

  (*proxy)->SetMode(TcpProxy::Mode::kPass);
  imapp::Provider right(ConfigFor((*proxy)->port()));
  EXPECT_FALSE(connectBounded(ctx, right));

  // The words "failed to login" are not enough. A server that is unavailable, or a deadline that
  // passed during the sign-in, has not judged the password.
  EXPECT_FALSE(isLoginRefused(Error::New("imap connect: failed to login: imap: NO [UNAVAILABLE] auth down")));
  EXPECT_FALSE(isLoginRefused(Wrap("imap connect: failed to login", kErrDeadlineExceeded)));
}

}  // namespace
}  // namespace kestiva::services::sync
