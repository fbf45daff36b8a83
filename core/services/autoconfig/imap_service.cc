// Login checks and folder statistics for the set-up screens. See
// autoconfig.h.
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/encryption/aes.h"
#include "core/services/autoconfig/autoconfig.h"

namespace kestiva::services::autoconfig {

namespace {

// Checks the range before narrowing, because the cast alone would wrap: 66529 would turn into 993
// and reach a real port. Zero and negative values fail as well.
Result<uint16_t> PortOf(int64_t port) {
  if (port < 1 || port > 65535) return Fail(Errorf("invalid port %lld", static_cast<long long>(port)));
  return static_cast<uint16_t>(port);
}

}  // namespace

// IMAPOptions is not passed on here or in TestIMAPConnection; the extra trust applies only where a
// host is named or read from the account.
Error IMAPService::CheckIMAPConnection(const Context& ctx, const std::string& address, const std::string& password) {
  return imap::CheckConnection(ctx, address, password);
}

imap::ConnectionResult IMAPService::TestIMAPConnection(const Context& ctx, const std::string& address,
                                                       const std::string& password) {
  return imap::TestConnection(ctx, address, password);
}

Error IMAPService::CheckIMAPConnectionAtHost(const Context& ctx, const std::string& host, int64_t port,
                                             const std::string& address, const std::string& password) {
  auto p = PortOf(port);
  if (!p) return p.error();
  return imap::CheckConnectionAtHost(ctx, std::string(TrimSpace(host)), *p, address, password, IMAPOptions);
}

imap::ConnectionResult IMAPService::TestIMAPConnectionAtHost(const Context& ctx, const std::string& host, int64_t port,
                                                             const std::string& address, const std::string& password) {
  auto p = PortOf(port);
  // There is no separate error to return, so a bad port is reported in the result like a failed
  // login, and no connection is tried.
  if (!p) return imap::ConnectionResult{false, p.error().Message(), std::nullopt};
  return imap::TestConnectionAtHost(ctx, std::string(TrimSpace(host)), *p, address, password, IMAPOptions);
}

// Signs in with the stored address, password and server of the account. Each step that fails ends
// the call with its own prefix, and nothing is connected until the password is decrypted and the
// port is checked.
Result<std::vector<imap::FolderStatus>> IMAPService::GetAccountFolderStats(const Context& ctx,
                                                                           const std::string& address) {
  auto a = db::GetAccountByEmail(*DB, address);
  if (!a) return Fail(Wrap("failed to find account", a.error()));
  auto cred = db::GetAccountCredential(*DB, a->ID);
  if (!cred) return Fail(Wrap("failed to get credentials", cred.error()));
  // A credential row can exist without a password; missing and empty are treated alike.
  if (!cred->PasswordEncrypted || cred->PasswordEncrypted->empty()) {
    return Fail(Error::New("no password found for this account"));
  }
  auto password = encryption::Decrypt(*cred->PasswordEncrypted);
  if (!password) return Fail(Wrap("failed to decrypt password", password.error()));
  auto port = PortOf(a->IMAPPort);
  if (!port) return Fail(Wrap("failed to connect", port.error()));
  auto c = imap::Client::ConnectProbe(ctx, a->IMAPHost, *port, a->Email, *password, IMAPOptions);
  if (!c) return Fail(Wrap("failed to connect", c.error()));
  auto stats = imap::GetAllFolderStatsBounded(*c, ctx, imap::kProbeStatsTimeout);
  if (!stats) {
    // The connection is closed without a logout, since the failed exchange may have left it
    // unusable.
    Ignore((*c)->Close());
    return Fail(stats.error());
  }
  // The statistics are already in hand, so a failed or slow logout does not lose them.
  Ignore(imap::LogoutBounded(*c, ctx, imap::kProbeLogoutTimeout));
  return stats;
}

}  // namespace kestiva::services::autoconfig
