/*
 * Turns the remote pictures in one message's stored HTML into data URLs. The body is read and
 * analysed first, and the references to load are gathered into one capped list. The hub callback,
 * if set, is asked for each by key; once it answers with none, the whole list is fetched here
 * instead. Bytes fetched here must pass the signature check before they are encoded.
 */
#include "core/services/content/remote_images.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/sender_rules.h"
#include "core/encryption/base64.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::services::content {

std::string SniffRasterImage(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  // The length test comes first because substr(8, 4) throws when fewer than 8 bytes are there.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (starts("BM") && b.size() >= 26) return "bmp";
  return "";
}

Result<std::vector<RemoteImage>> FetchRemoteImagesOnce(const Context& ctx, db::Database& db,
                                                       const RemoteImagesOptions& opts, const std::string& email_id) {
  auto html = db::GetEmailBodyHTML(db, email_id);
  if (!html) return Fail(Wrap("remote images: read body", html.error()));
  std::vector<RemoteImage> out;
  if (!*html || (*html)->empty()) return out;
  const imageprivacy::Analysis a = imageprivacy::Analyze(**html);
  bool trackers_allowed = false;
  if (!a.Trackers.empty()) {
    // If the email row or the sender's rule can't be read, trackers stay left out and the call
    // still succeeds.
    if (auto row = db::GetEmail(db, email_id)) {
      auto allowed = db::IsSenderAllowTrackers(db, row->AccountID, row->SenderEmail);
      trackers_allowed = allowed && *allowed;
    }
  }
  // The pictures that are no trackers, then, when the sender's trackers
  // are allowed, those that are (the sync server refuses these: it loads
  // trackers only when the user asks it to).
  std::vector<const imageprivacy::Ref*> wanted;
  for (const auto& r : a.Images) {
    if (r.Picture) wanted.push_back(&r);
  }
  if (trackers_allowed) {
    for (const auto& r : a.Trackers) {
      if (r.Picture) wanted.push_back(&r);
    }
  }
  // Trackers were appended last, so the cap drops them first: 38 pictures and 5 trackers leave 38
  // and 2.
  if (wanted.size() > kMaxRemoteImages) wanted.resize(kMaxRemoteImages);
  auto add = [&](const imageprivacy::Ref& r, const std::string& data_url) {
    for (const auto& spelling : r.Sources) out.push_back({spelling, data_url});
  };
  if (opts.via_hub) {
    bool held = true;
    for (const imageprivacy::Ref* r : wanted) {
      if (ctx.Done()) break;
      std::optional<std::string> data = opts.via_hub(r->Key);
      if (!data) {
        held = false;
        break;
      }
      if (data->rfind("data:image/", 0) == 0) add(*r, *data);
    }
    if (held) return out;
    // Images the hub gave before it answered none are dropped, or the local pass would list them
    // twice.
    out.clear();
  }
  if (!opts.client) return Fail(Error::New("remote images: no client"));
  net::ClientOptions copts = opts.client->options();
  copts.max_body_bytes = kMaxRemoteImageBytes;
  copts.timeout = std::chrono::seconds(15);
  net::Client capped(copts);
  size_t total = 0;
  for (const imageprivacy::Ref* r : wanted) {
    if (ctx.Done()) break;
    auto resp = capped.Get(ctx, r->URL);
    if (!resp) {
      Debugf("remote images: %s: %s", RedactURL(r->URL).c_str(), resp.error().Message().c_str());
      continue;
    }
    if (resp->status != 200) continue;
    std::string kind = SniffRasterImage(resp->body);
    // Raw bytes are counted, not the longer base64. An image that would overrun the total is
    // skipped, and a smaller later one may still fit.
    if (kind.empty() || total + resp->body.size() > kMaxRemoteImagesTotalBytes) continue;
    total += resp->body.size();
    add(*r, "data:image/" + kind + ";base64," + encryption::Base64Encode(resp->body));
  }
  return out;
}

}  // namespace kestiva::services::content
