// Join notices through the account's own provider on the hub: the notice
// of a device asking to join is written into the user's Sent folder (sent
// to nobody), and the pairing code mail goes to the account's own address
// only. Both messages are written exactly as the join endpoints built
// them. Each call uses a fresh provider of its own, closed on every way
// out.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/mailprovider/mailprovider.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr auto kJoinMailDeadline = std::chrono::seconds(30);

struct joinProvider {
  std::unique_ptr<mailprovider::MailProvider> provider;
  db::Account account;
  ~joinProvider() {
    if (provider) Ignore(provider->Close());
  }
};

// Steps shared by both: the user, the account (as given, then in lower
// case) and a new provider for it. `what` begins every error.
Result<std::unique_ptr<joinProvider>> openForJoin(Engine& e, const std::string& user_id, const std::string& address,
                                                  const char* what) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  auto row = db::GetAccountByEmail(*(*us)->db, address);
  if (!row) row = db::GetAccountByEmail(*(*us)->db, ToLowerASCII(address));
  if (!row) return Fail(Errorf("%s: account %s: %s", what, Quote(address).c_str(), row.error().Message().c_str()));
  if (!(*us)->svc || !(*us)->svc->ProviderFactory) return Fail(Errorf("%s: no provider factory for this user", what));
  auto p = (*us)->svc->ProviderFactory(row->ID);
  if (!p) return Fail(Wrap(std::string(what) + ": provider", p.error()));
  auto out = std::make_unique<joinProvider>();
  out->provider = std::move(*p);
  out->account = *row;
  return out;
}

}  // namespace

Error Engine::PlaceJoinNotice(const std::string& user_id, const std::string& account, const std::string& notice,
                              const std::map<std::string, std::string>& props) {
  auto jp = openForJoin(*this, user_id, account, "join notice");
  if (!jp) return jp.error();
  auto* store = dynamic_cast<mailprovider::SentNoticeStore*>((*jp)->provider.get());
  if (!store) return Error::New("join notice: this provider cannot write into the Sent folder");
  auto [ctx, cancel] = WithTimeout(root_, kJoinMailDeadline);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  if (Error err = (*jp)->provider->Connect(ctx)) return Wrap("join notice: connect", err);
  return store->InsertIntoSent(ctx, notice, props);
}

Error Engine::SendJoinCodeMail(const std::string& user_id, const std::string& account, const std::string& raw,
                               const std::string& message_id) {
  auto jp = openForJoin(*this, user_id, account, "join code mail");
  if (!jp) return jp.error();
  auto [ctx, cancel] = WithTimeout(root_, kJoinMailDeadline);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  if (Error err = (*jp)->provider->Connect(ctx)) return Wrap("join code mail: connect", err);
  auto sent = (*jp)->provider->SendMessage(ctx, {(*jp)->account.Email}, raw, message_id, "");
  if (!sent) return Wrap("join code mail: send", sent.error());
  return {};
}

}  // namespace kestiva::server::cloudsync
