// Remote images for devices: one image of one message from the hub's image
// proxy, and the firing of one message's trackers by the hub, so that no
// device ever contacts an image or tracker host itself.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imageprivacy/fetch/fetcher.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kFireBodyMax = 8192;
constexpr auto kFireLimit = std::chrono::seconds(45);

void WriteCodes(net::ResponseWriter& w, int status, const Json& j) { WriteJSON(w, status, DumpJSON(j)); }

}  // namespace

void MailImage(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  const std::string message_id = QueryValue(r, "messageId");
  std::string key = QueryValue(r, "key");
  if (key.empty()) key = QueryValue(r, "url");
  if (account.empty() || message_id.empty() || key.empty()) {
    return Plain(w, 400, "account, messageId and key required");
  }
  auto got = s.Mail->MailImage(r.ctx, user, account, message_id, key);
  if (!got) {
    const Error& err = got.error();
    if (Is(err, imageproxy::ErrImagePrivacyOff)) return Plain(w, 501, imageproxy::ErrImagePrivacyOff.Message());
    if (Is(err, imageproxy::ErrNotInEmail)) return WriteCodes(w, 404, Json{{"error", "not_found"}});
    if (Is(err, imageproxy::ErrTracker)) return WriteCodes(w, 410, Json{{"error", "tracker"}});
    if (const auto* refused = imageprivacy::AsRefused(err)) {
      return WriteCodes(w, 410, Json{{"error", "refused"}, {"reason", refused->Reason}});
    }
    if (const auto* later = imageproxy::AsUnavailable(err)) {
      w.SetHeader("Retry-After",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(later->RetryAfter).count()));
      return WriteCodes(w, 502, Json{{"error", "unavailable"}});
    }
    if (s.WriteReauthIfNeeded(w, user, account, err)) return;
    Logf("mail/image: user=%s account=%s: %s", user.c_str(), account.c_str(), err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  if (!*got) return WriteCodes(w, 404, Json{{"error", "not_found"}});
  const imageproxy::Served& img = **got;
  w.SetHeader("Content-Type", img.ContentType);
  w.SetHeader("Content-Length", std::to_string(img.Data.size()));
  w.SetHeader("Cache-Control", "private, max-age=604800");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  w.SetHeader("ETag", "\"" + img.Key + "\"");
  w.SetStatus(200);
  Ignore(w.Write(img.Data));
}

void MailTrackersFire(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  std::string message_id;
  // A body that does not decode leaves the Message-ID empty.
  if (auto body = DecodeObject(std::string_view(r.body).substr(0, kFireBodyMax))) {
    Ignore(GetString(*body, "messageId", message_id));
  }
  if (account.empty() || message_id.empty()) return Plain(w, 400, "account and messageId required");
  // A device that goes away does not stop the firing; 45 s bound it.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(r.ctx), kFireLimit);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } on_exit{cancel};
  auto got = s.Mail->FireTrackers(ctx, user, account, message_id);
  if (!got) {
    const Error& err = got.error();
    if (Is(err, imageproxy::ErrImagePrivacyOff)) return Plain(w, 501, imageproxy::ErrImagePrivacyOff.Message());
    if (Is(err, imageproxy::ErrTrackingNotAllowed)) return WriteCodes(w, 403, Json{{"error", "not_allowed"}});
    Logf("mail/trackers/fire: user=%s account=%s: %s", user.c_str(), account.c_str(), err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  if (!*got) return WriteCodes(w, 404, Json{{"error", "not_found"}});
  OrderedJson out;
  out["fired"] = (*got)->Fired;
  out["failed"] = (*got)->Failed;
  if ((*got)->Deduped) out["deduped"] = true;
  WriteJSON(w, 200, DumpJSON(out));
}

}  // namespace kestiva::server::api
