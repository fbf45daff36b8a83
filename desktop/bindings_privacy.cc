// Image privacy, bound as methods of the mail service: the privacy view of
// a message, its remote images through the hub, the firing of its trackers
// through the hub, and the preferences behind Settings › Privacy.
#include "core/services/hubimages/privacy.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

namespace hi = services::hubimages;

}  // namespace

void BindPrivacyServices(shell::Registry& r, const BoundServices& services) {
  hi::ImagePrivacyService* s = services.image_privacy;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };
  auto need = [s]() -> Error { return s ? Error() : NotRunning("image privacy"); };
  bind("GetImagePrivacy", [s, need](std::string email_id, std::string html) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = s->GetImagePrivacy(email_id, html);
    if (!got) return Fail(got.error());
    return Json(hi::ToJSON(*got));
  });
  bind("FetchHubImage", [s](std::string email_id, std::string key) -> Result<Json> {
    if (!s) return Json(hi::ToJSON(hi::HubImage{501, "", 0, ""}));
    auto got = s->FetchHubImage(email_id, key);
    if (!got) return Fail(got.error());
    return Json(hi::ToJSON(*got));
  });
  bind("RemoteImagesEnabled", [s]() -> Result<bool> { return s ? s->RemoteImagesEnabled() : true; });
  bind("SetRemoteImagesEnabled", [s](bool enabled) -> Error {
    return s ? s->SetRemoteImagesEnabled(enabled) : Error::New("remote images: no service");
  });
  bind("SetSenderShowImages", [s](int64_t account_id, std::string sender, bool show) -> Error {
    return s ? s->SetSenderShowImages(account_id, sender, show) : Error::New("sender images: no service");
  });
  bind("SetSenderAllowTrackers", [s](int64_t account_id, std::string sender, bool allow) -> Error {
    return s ? s->SetSenderAllowTrackers(account_id, sender, allow) : Error::New("sender trackers: no service");
  });
  bind("ListShowImagesSenders", [s]() -> Result<Json> {
    if (!s) return Json(Json::array());
    auto got = s->ListShowImagesSenders();
    if (!got) return Fail(got.error());
    return Json(hi::ToJSON(*got));
  });
  bind("ListAllowTrackersSenders", [s]() -> Result<Json> {
    if (!s) return Json(Json::array());
    auto got = s->ListAllowTrackersSenders();
    if (!got) return Fail(got.error());
    return Json(hi::ToJSON(*got));
  });
  bind("FireTrackers", [s](std::string email_id) -> Result<Json> {
    if (!s) return Json(hi::ToJSON(hi::TrackerFire{501, 0, false}));
    auto got = s->FireTrackers(email_id);
    if (!got) return Fail(got.error());
    return Json(hi::ToJSON(*got));
  });
}

}  // namespace kestiva::desktop
