#include "core/services/senders/notifier.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

template <class T>
Result<Json> AsPage(Result<T> got, OrderedJson (*form)(const T&)) {
  if (!got) return Fail(got.error());
  return Json(form(*got));
}

void BindSenderPreferences(shell::Registry& r, const BoundServices& s) {
  namespace senders = services::senders;
  senders::SenderPreferenceService* p = s.senders;
  auto need = [p]() -> Error { return p ? Error() : NotRunning("the sender decisions"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SenderPreferenceService", method, fn); };

  bind("SetSenderPreference", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadSetSenderPreferenceRequest(req);
    if (!got) return got.error();
    return p->SetSenderPreference(*got ? &**got : nullptr);
  });
  bind("UnblockSender", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadUnblockSenderRequest(req);
    if (!got) return got.error();
    return p->UnblockSender(*got ? &**got : nullptr);
  });
  bind("RemoveVIP", [p, need](int64_t account_id, std::string sender) -> Error {
    if (Error e = need()) return e;
    return p->RemoveVIP(account_id, sender);
  });
  bind("GetSenderPreference", [p, need](int64_t account_id, std::string sender) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->GetSenderPreference(account_id, sender), &senders::SenderPreferenceJSON);
  });
  bind("ListVIPSenders", [p, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListVIPSenders(account_id), &senders::VIPSendersJSON);
  });
  bind("ListAutoVIPSenders", [p, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListAutoVIPSenders(account_id), &senders::AutoVIPSendersJSON);
  });
  bind("MuteSender", [p, need](int64_t account_id, std::string sender, bool muted) -> Error {
    if (Error e = need()) return e;
    return p->MuteSender(account_id, sender, muted);
  });
  bind("IsSenderMuted", [p, need](int64_t account_id, std::string sender) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return p->IsSenderMuted(account_id, sender);
  });
  bind("ListMutedSenders", [p, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListMutedSenders(), &senders::MutedSendersJSON);
  });
  bind("ListMutedSenderKeys", [p, need]() -> Result<std::vector<std::string>> {
    if (Error e = need()) return Fail(e);
    return p->ListMutedSenderKeys();
  });
}

void BindVIPNotifier(shell::Registry& r, const BoundServices& s) {
  services::senders::VIPNotifier* n = s.vip;
  auto need = [n]() -> Error { return n ? Error() : Error::New("notifier not initialised"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "VIPNotifier", method, fn); };
  bind("GetNativeEnabled", [n]() -> bool { return n && n->GetNativeEnabled(); });
  bind("SetNativeEnabled", [n, need](bool on) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return n->SetNativeEnabled(on);
  });
  bind("GetSecurityNativeEnabled", [n]() -> bool { return n && n->GetSecurityNativeEnabled(); });
  bind("SetSecurityNativeEnabled", [n, need](bool on) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return n->SetSecurityNativeEnabled(on);
  });
  bind("SendTestNotification", [n, need]() -> Error {
    if (Error e = need()) return e;
    return n->SendTestNotification();
  });
}

}  // namespace

// Sender screening, mutes and the VIP notices for the page.
void BindSenderServices(shell::Registry& r, const BoundServices& s) {
  BindSenderPreferences(r, s);
  BindVIPNotifier(r, s);
}

}  // namespace kestiva::desktop
