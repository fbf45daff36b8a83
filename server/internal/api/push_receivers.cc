// The provider push receivers: Gmail pushes the relay forwards through its
// tunnel, Microsoft Graph webhook notifications and Google Calendar channel
// notifications. Each checks what it can, answers at once and hands the
// notice to the engine; the answers never tell whether an id is known.
#include "core/base/text.h"
#include "core/relaytunnel/gmail_notice.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kGmailPushMax = 64 * 1024;
constexpr size_t kGraphNotifyMax = 1 << 20;
constexpr size_t kValidationTokenMax = 2048;

void TooMany(net::ResponseWriter& w) {
  w.SetHeader("Retry-After", "2");
  Plain(w, 429, "too many requests");
}

// Notices for ids the engine waits for pass; the shared bucket is spent
// only on the others.
bool Admit(Server& s, const std::vector<std::string>& ids) {
  bool all_known = !ids.empty();
  for (const auto& id : ids) {
    if (id.empty() || !s.Mail->KnownPushID(id)) {
      all_known = false;
      break;
    }
  }
  return all_known || s.mail_area->notify_limit.Allow(s.clock->Now());
}

}  // namespace

Result<RelayGmailPush> DecodeRelayGmailPush(std::string_view body) {
  auto parsed = ParseBoundedJSON(body);
  if (!parsed) return Fail(Error::New("gmail push: bad payload"));
  auto notice = relaytunnel::GmailNoticeFromJSON(*parsed);
  if (!notice) return Fail(notice.error());
  return RelayGmailPush{notice->address, notice->history_id};
}

void GmailPush(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  // Only what the relay tunnel delivered (or a program on this machine) is
  // taken for a relayed push: the class is set by the tunnel agent and
  // cannot be asserted by a header of the request.
  const transport::Class cls = transport::Classify(r);
  if (s.Mail == nullptr || s.LocalAuthToken.empty() ||
      (cls != transport::Class::kLoopback && cls != transport::Class::kRelay) ||
      r.headers.Get("X-Kestiva-Relay-Push") != "1") {
    return net::NotFound(r, w);
  }
  if (r.body.size() > kGmailPushMax) return Plain(w, 400, "bad payload");
  auto push = DecodeRelayGmailPush(r.body);
  if (!push) return Plain(w, 400, "bad payload");
  if (!Admit(s, {std::string(TrimSpace(push->address))})) return TooMany(w);
  s.Mail->OnGmailPush(push->address, push->history_id);
  w.SetStatus(200);
}

void GraphNotify(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  // Subscription validation: the token goes back as it came, never
  // rate-limited.
  if (const std::string token = QueryValue(r, "validationToken"); !token.empty()) {
    if (token.size() > kValidationTokenMax) return Plain(w, 400, "bad request");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetStatus(200);
    Ignore(w.Write(token));
    return;
  }
  if (r.method != "POST") return Plain(w, 405, "method not allowed");
  if (r.body.size() > kGraphNotifyMax) return Plain(w, 400, "bad request");
  auto parsed = ParseBoundedJSON(r.body);
  if (!parsed || !parsed->is_object()) return Plain(w, 400, "bad request");
  std::vector<GraphNotification> notes;
  if (auto v = parsed->find("value"); v != parsed->end() && !v->is_null()) {
    if (!v->is_array()) return Plain(w, 400, "bad request");
    for (const Json& item : *v) {
      if (!item.is_object()) return Plain(w, 400, "bad request");
      GraphNotification n;
      for (auto [key, out] : {std::pair{"subscriptionId", &n.SubscriptionID}, std::pair{"clientState", &n.ClientState},
                              std::pair{"changeType", &n.ChangeType}, std::pair{"lifecycleEvent", &n.LifecycleEvent}}) {
        if (auto f = item.find(key); f != item.end() && !f->is_null()) {
          if (!f->is_string()) return Plain(w, 400, "bad request");
          *out = f->get<std::string>();
        }
      }
      notes.push_back(std::move(n));
    }
  }
  std::vector<std::string> ids;
  for (const auto& n : notes) ids.push_back(n.SubscriptionID);
  if (!Admit(s, ids)) return TooMany(w);
  for (const auto& n : notes) s.Mail->OnGraphNotification(n);
  w.SetStatus(202);
}

void GcalNotify(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  if (r.method != "POST") return Plain(w, 405, "method not allowed");
  const std::string channel = r.headers.Get("X-Goog-Channel-ID");
  if (!Admit(s, {channel})) return TooMany(w);
  // The body means nothing here and is never parsed.
  s.Mail->OnGoogleCalendarNotification(channel, r.headers.Get("X-Goog-Channel-Token"),
                                       r.headers.Get("X-Goog-Resource-ID"), r.headers.Get("X-Goog-Resource-State"));
  w.SetStatus(200);
}

}  // namespace kestiva::server::api
