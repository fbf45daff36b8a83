// The phone companion's bound methods (Settings › Phone): the switch, the
// status, the responder claim, a pairing code for a phone and an update
// now. Without a service the status is the empty one and the rest refuse.
#include "core/services/lumbet/service.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindLumbet(shell::Registry& r, const BoundServices& s) {
  services::lumbet::LumbetService* l = s.lumbet;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "LumbetService", method, fn); };
  static const char kOff[] = "the phone companion is not available";
  bind("EnableLumbet", [l]() -> Error { return l ? l->EnableLumbet() : Error::New(kOff); });
  bind("DisableLumbet", [l]() -> Error { return l ? l->DisableLumbet() : Error::New(kOff); });
  bind("LumbetStatus", [l]() -> Json {
    static services::lumbet::LumbetService off;
    return Json::parse(DumpJSON(services::lumbet::ToJSON((l ? l : &off)->LumbetStatus())));
  });
  bind("ClaimLumbetResponder", [l]() -> Error { return l ? l->ClaimLumbetResponder() : Error::New(kOff); });
  bind("GenerateLumbetPairCode", [l]() -> Result<std::string> {
    if (!l) return Fail(Error::New(kOff));
    return l->GenerateLumbetPairCode();
  });
  bind("RetryRelayRegistration", [l]() -> Error { return l ? l->RetryRelayRegistration() : Error::New(kOff); });
  bind("PushLumbetNow", [l]() {
    if (l) l->PushLumbetNow();
  });
}

}  // namespace kestiva::desktop
