#include "core/db/messages/emails.h"
#include "core/services/content/content_json.h"
#include "core/services/content/content_service.h"
#include "core/services/content/handles.h"
#include "core/services/content/reader_body.h"
#include "core/services/content/remote_images.h"
#include "core/services/detached/detached.h"
#include "core/services/hubimages/privacy.h"
#include "core/wire/attachments.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

// The attachment browser's request: null for none (the service counts it as
// an empty one), else an object read by the wire form's rules.
Result<std::optional<services::content::AttachmentBrowserRequest>> ReadBrowserRequest(const Json& j) {
  using Req = services::content::AttachmentBrowserRequest;
  if (j.is_null()) return std::optional<Req>();
  if (!j.is_object()) return Fail(Error::New("want an object"));
  try {
    return std::optional<Req>(j.get<Req>());
  } catch (const std::exception&) {
    return Fail(Error::New("want an object whose fields have the right types"));
  }
}

}  // namespace

// Message content, part of the mail service's face: bodies on demand, the
// attachments as files, their previews, and the two looks at a message on
// its server (envelope enrichment and the debug record).
void BindContentService(shell::Registry& r, const BoundServices& s) {
  namespace content = services::content;
  content::ContentService* c = s.content;
  auto need = [c]() -> Error { return c ? Error() : NotRunning("the message content service"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };

  // The reader is given a body far larger than mail usually is a part of
  // what it shows at a time (its HTML, or its text); a part asked for after
  // the message's whole is no longer kept reads the stored body again.
  auto reader = std::make_shared<content::ReaderBodies>([c](const std::string& id) -> Result<content::EmailBody> {
    if (!c) return Fail(NotRunning("the message content service"));
    if (auto e = db::GetEmail(*c->DB, id); e && e->ContentHTML && !e->ContentHTML->empty()) {
      return content::EmailBody{e->Content, std::move(*e->ContentHTML), {}};
    }
    return c->FetchFullBody(id);
  });
  using BodyByID = Result<content::EmailBody> (content::ContentService::*)(const std::string&);
  auto body = [&](const char* method, BodyByID fetch) {
    bind(method, [c, need, fetch, reader](std::string id) -> Result<Json> {
      if (Error err = need()) return Fail(err);
      auto got = (c->*fetch)(id);
      if (!got) return Fail(got.error());
      return Page(Result<content::ReaderBody>(reader->ForReader(id, std::move(*got))));
    });
  };
  body("FetchFullBody", &content::ContentService::FetchFullBody);
  body("PrefetchBody", &content::ContentService::PrefetchBody);
  body("RefetchBody", &content::ContentService::RefetchBody);
  // A part of the HTML of a body shown as HTML, or of the text of one shown
  // as text; a part of the other kind is refused.
  auto part = [&](const char* method, bool text) {
    bind(method, [c, need, reader, text](std::string id, int64_t index) -> Result<Json> {
      if (Error err = need()) return Fail(err);
      if (index < 0) return Fail(Error::New("want a part number of 0 or more"));
      auto got = reader->Part(id, static_cast<size_t>(index));
      if (got && got->IsText != text) {
        return Fail(Error::New(text ? "the message is shown as HTML, not as text"
                                    : "the message is shown as text, not as HTML"));
      }
      return Page(std::move(got));
    });
  };
  part("FetchBodyHTMLPart", false);
  part("FetchBodyTextPart", true);
  // The page cancels whenever the user leaves a message; with nothing
  // running there is nothing to refuse.
  bind("CancelBodyFetch", [c](std::string id) -> Error { return c ? c->CancelBodyFetch(id) : Error(); });
  bind("WarmBody", [c, need](std::string id) -> Result<bool> {
    if (Error err = need()) return Fail(err);
    return c->WarmBody(id);
  });
  bind("EnsureThreadBodies", [c, need](std::string thread_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(c->EnsureThreadBodies(services::BackgroundContext(), thread_id));
  });

  bind("ResolveAttachmentPath", [c, need](std::string email_id, std::string part_num) -> Result<std::string> {
    if (Error err = need()) return Fail(err);
    return c->ResolveAttachmentPath(email_id, part_num);
  });
  bind("ResolveInlineImage", [c, need](std::string email_id, std::string content_id) -> Result<std::string> {
    if (Error err = need()) return Fail(err);
    return c->ResolveInlineImage(email_id, content_id);
  });
  bind("DownloadAttachmentToDownloads", [c, need](std::string email_id, std::string part_num) -> Result<std::string> {
    if (Error err = need()) return Fail(err);
    return c->DownloadAttachmentToDownloads(email_id, part_num);
  });
  bind("OpenAttachmentLocally", [c, need](std::string email_id, std::string part_num) -> Error {
    if (Error err = need()) return err;
    return c->OpenAttachmentLocally(email_id, part_num);
  });
  bind("ListAttachmentsForBrowser", [c, need](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto q = ReadBrowserRequest(req);
    if (!q) return Fail(q.error());
    return Page(c->ListAttachmentsForBrowser(*q ? &**q : nullptr));
  });
  bind("ListDriveLinksForBrowser", [c, need](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto q = ReadBrowserRequest(req);
    if (!q) return Fail(q.error());
    return Page(c->ListDriveLinksForBrowser(*q ? &**q : nullptr));
  });
  bind("EnsureAttachmentThumbnails", [c, need](std::vector<int64_t> ids) -> Result<int> {
    if (Error err = need()) return Fail(err);
    return c->EnsureAttachmentThumbnails(ids);
  });

  bind("EnrichEmailEnvelopeMetadata", [c, need](std::string id) -> Result<bool> {
    if (Error err = need()) return Fail(err);
    return c->EnrichEmailEnvelopeMetadata(id);
  });
  bind("GetEmailDebugInfo", [c, need](std::string id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(c->GetEmailDebugInfo(id));
  });

  // "Show once" of the reader's remote-images notice: the message's own
  // pictures as data URLs, through the sync server's image proxy when it
  // keeps the account's mail, else fetched here through the address guard.
  bind("FetchRemoteImagesOnce", [c, need, privacy = s.image_privacy](std::string id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    static const net::Client client;
    content::RemoteImagesOptions opts;
    opts.client = &client;
    using Route = services::hubimages::ImagePrivacyService::HubRoute;
    if (Route route = privacy ? privacy->ImagesThroughHub(id) : Route::kNone; route != Route::kNone) {
      // An account the hub syncs never gets its images from here; another
      // one does when the hub does not hold the message.
      opts.via_hub = [privacy, id, route](const std::string& key) -> std::optional<std::string> {
        auto img = privacy->FetchHubImage(id, key);
        if (img && img->Status == 200) return img->DataURL;
        if (route == Route::kIfHeld && img && img->Status == 404) return std::nullopt;
        return std::string();
      };
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto got = content::FetchRemoteImagesOnce(ctx, *c->DB, opts, id);
    cancel();
    if (!got) return Fail(got.error());
    Json out = Json::array();
    for (const auto& img : *got) out.push_back(Json{{"url", img.URL}, {"dataUrl", img.DataURL}});
    return out;
  });

  // What a message refers to in outside tools, and the other messages about
  // the same item. Without the service both lists are empty.
  std::shared_ptr<content::HandleService> h = c ? c->Handles : nullptr;
  auto bind_handles = [&](const char* method, auto fn) { shell::Bind(r, "services", "HandleService", method, fn); };
  bind_handles("ReferencesForEmail", [h](std::string id) -> Result<Json> {
    if (!h) return Json::array();
    return Page(h->ReferencesForEmail(id));
  });
  bind_handles("MessagesAbout", [h](std::string kind, std::string value, int limit) -> Result<Json> {
    if (!h) return Json::array();
    return Page(h->MessagesAbout(kind, value, limit));
  });
  bind_handles("HandlesForEmail", [h](std::string id) -> Result<Json> {
    if (!h) return Json::array();
    return Page(h->HandlesForEmail(id));
  });
  bind_handles("EmailsAbout", [h](std::string kind, std::string value, int limit) -> Result<std::vector<std::string>> {
    if (!h) return std::vector<std::string>{};
    return h->EmailsAbout(kind, value, limit);
  });
  bind_handles("TopReferences", [h](int64_t group_id, int limit) -> Result<Json> {
    if (!h) return Json::array();
    return Page(h->TopReferences(group_id, limit));
  });
}

}  // namespace kestiva::desktop
