// The engine's side of the image proxy: the proxy's view of users and
// messages (ImageSource), a prefetch queued whenever a body with remote
// images is stored, and the device requests for one image, for firing a
// message's trackers, for its privacy information and its inline parts,
// each naming the message by account address and Message-ID.
//
// The proxy's background work only ever sees users the engine is running:
// it never opens a user's database.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/resolve.h"
#include "core/db/records/records.h"
#include "core/db/senders/sender_rules.h"
#include "server/internal/cloudsync/image_service.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

const Error ErrImagePrivacyOff = Error::New("image privacy is off on this sync server");
const Error ErrTrackingNotAllowed = Error::New("tracking is not allowed for this sender");

namespace {

constexpr size_t kMaxInlineParts = 200;

// Parts of the stored date: RFC 3339, else the wall time (UTC) with a
// blank or a "T" and no zone.
std::optional<TimePoint> parseStoredDate(const std::string& text) {
  if (auto t = ParseRFC3339(text)) return *t;
  for (const char* layout : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

// ---- The source the proxy asks.

class engineImageSource final : public ImageSource {
 public:
  explicit engineImageSource(Engine* e) : e_(e) {}

  std::pair<imageprivacy::Analysis, bool> EmailAnalysis(const std::string& user_id,
                                                        const std::string& email_id) override {
    auto us = e_->loadedUser(user_id);
    if (!us) return {{}, false};
    auto html = db::GetEmailBodyHTML(*us->db, email_id);
    if (!html || !*html) return {{}, false};
    imageprivacy::Analysis a = imageprivacy::Analyze(**html);
    auto stored = db::GetEmailPrivacy(*us->db, email_id);
    if (stored && !*stored) {
      Ignore(db::PutEmailPrivacy(*us->db, email_id, a.Summary.Trackers, a.Summary.Services, a.Summary.Images,
                                 a.Summary.Version, "local"));
    }
    return {std::move(a), true};
  }
  std::pair<TimePoint, bool> EmailTimestamp(const std::string& user_id, const std::string& email_id) override {
    auto us = e_->loadedUser(user_id);
    if (!us) return {{}, false};
    auto ts = db::EmailTimestamp(*us->db, email_id);
    if (!ts || !*ts) return {{}, false};
    auto t = parseStoredDate(**ts);
    return t ? std::make_pair(*t, true) : std::make_pair(TimePoint{}, false);
  }
  Result<std::set<std::string>> LiveEmails(const std::string& user_id,
                                           const std::vector<std::string>& email_ids) override {
    std::set<std::string> out;
    auto us = e_->loadedUser(user_id);
    if (!us) return out;
    for (size_t i = 0; i < email_ids.size(); i += 500) {
      std::vector<std::string> chunk(email_ids.begin() + i, email_ids.begin() + std::min(email_ids.size(), i + 500));
      auto live = db::LiveEmailIDs(*us->db, chunk);
      if (!live) return Fail(live.error());
      out.insert(live->begin(), live->end());
    }
    return out;
  }
  Result<std::vector<std::string>> RecentEmails(const std::string& user_id, TimePoint since, int limit) override {
    std::vector<std::string> out;
    auto us = e_->loadedUser(user_id);
    if (!us) return out;
    auto rows = db::ListRecentEmailsWithHTML(*us->db, since, limit <= 0 ? 500 : limit);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) out.push_back(std::move(r.ID));
    return out;
  }
  std::vector<std::string> Users() override { return e_->loadedUserIDs(); }

 private:
  Engine* e_;
};

void Engine::EnableImagePrivacy(ImageService* service) {
  if (!service) return;
  if (!imageSource_) imageSource_ = std::make_unique<engineImageSource>(this);
  service->SetSource(imageSource_.get());
  images_.store(service);
}

ImageService* Engine::imageService() const { return images_.load(); }

void Engine::onBodyWritten(const std::string& user_id, const std::string& email_id,
                           const imageprivacy::Analysis& analysis) {
  ImageService* svc = imageService();
  if (!svc || analysis.Images.empty()) return;
  svc->Enqueue(user_id, email_id, analysis);
}

// ---- Device requests.

namespace {

struct resolvedMail {
  std::shared_ptr<userSync> us;
  std::string id;
};

// The user (opened when needed) and the message's row id; nullopt when the
// message is not there.
Result<std::optional<resolvedMail>> resolveMail(Engine& e, const std::string& user_id, const std::string& account,
                                                const std::string& message_id) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  auto id = db::ResolveEmailIDByMessage(*(*us)->db, account, message_id);
  if (!id) return Fail(id.error());
  if (!*id) return std::optional<resolvedMail>();
  return std::optional<resolvedMail>(resolvedMail{*us, **id});
}

}  // namespace

Result<std::shared_ptr<db::Database>> Engine::MailDB(const std::string& user_id) {
  auto us = getUserSync(user_id);
  if (!us) return Fail(us.error());
  return (*us)->db;
}

Result<std::optional<ServedImage>> Engine::MailImage(const Context& ctx, const std::string& user_id,
                                                     const std::string& account, const std::string& message_id,
                                                     const std::string& key_or_url) {
  ImageService* svc = imageService();
  if (!svc) return Fail(ErrImagePrivacyOff);
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<ServedImage>();
  auto html = db::GetEmailBodyHTML(*(*m)->us->db, (*m)->id);
  if (!html) return Fail(html.error());
  if (!*html) return std::optional<ServedImage>();
  const imageprivacy::Analysis a = imageprivacy::Analyze(**html);
  std::string key = ToLowerASCII(TrimSpace(key_or_url));
  if (key.size() != 64) {
    if (auto k = imageprivacy::KeyForURL(TrimSpace(key_or_url))) key = *k;
  }
  auto img = svc->Image(ctx, user_id, (*m)->id, a, key);
  if (!img) return Fail(img.error());
  return std::optional<ServedImage>(std::move(*img));
}

Result<std::optional<FireResult>> Engine::FireTrackers(const Context& ctx, const std::string& user_id,
                                                       const std::string& account, const std::string& message_id) {
  ImageService* svc = imageService();
  if (!svc) return Fail(ErrImagePrivacyOff);
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<FireResult>();
  db::Database& d = *(*m)->us->db;
  auto row = db::GetEmail(d, (*m)->id);
  if (!row) {
    if (Is(row.error(), db::kErrNoRows)) return std::optional<FireResult>();
    return Fail(row.error());
  }
  // Only the user's explicit permission for this sender lets it know.
  auto allowed = db::IsSenderAllowTrackers(d, row->AccountID, row->SenderEmail);
  if (!allowed || !*allowed) return Fail(ErrTrackingNotAllowed);
  auto html = db::GetEmailBodyHTML(d, (*m)->id);
  if (!html) return Fail(html.error());
  if (!*html) return std::optional<FireResult>();
  const imageprivacy::Analysis a = imageprivacy::Analyze(**html);
  auto fired = svc->FireTrackers(ctx, user_id, (*m)->id, a.Trackers);
  if (!fired) return Fail(fired.error());
  return std::optional<FireResult>(*fired);
}

MailPrivacyInfo userSync::mailPrivacyRow(const std::optional<db::EmailDB>& row, const std::string& html) {
  const imageprivacy::Analysis a = imageprivacy::Analyze(html);
  MailPrivacyInfo out;
  out.Privacy = a.Summary;
  out.Images = a.Images;
  out.Trackers = a.Trackers;
  auto on = db::GetUserSetting(*db, "global", "remote_images_enabled");
  out.RemoteImages.Enabled = !(on && on->found && on->value == "0");
  if (row) {
    auto show = db::IsSenderShowImages(*db, row->AccountID, row->SenderEmail);
    out.RemoteImages.SenderAlwaysShow = show && *show;
    auto trackers = db::IsSenderAllowTrackers(*db, row->AccountID, row->SenderEmail);
    out.TrackersAllowed = trackers && *trackers;
  }
  out.RemoteImages.Show = out.RemoteImages.Enabled || out.RemoteImages.SenderAlwaysShow;
  return out;
}

Result<std::optional<MailPrivacyInfo>> Engine::MailPrivacy(const std::string& user_id, const std::string& account,
                                                           const std::string& message_id, const std::string& html_in) {
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<MailPrivacyInfo>();
  db::Database& d = *(*m)->us->db;
  std::string html = html_in;
  if (html.empty()) {
    auto stored = db::GetEmailBodyHTML(d, (*m)->id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return std::optional<MailPrivacyInfo>();
    html = **stored;
  }
  std::optional<db::EmailDB> row;
  if (auto r = db::GetEmail(d, (*m)->id)) row = std::move(*r);
  return std::optional<MailPrivacyInfo>((*m)->us->mailPrivacyRow(row, html));
}

std::vector<MailInlinePart> imageInlinePartsFromRow(const db::EmailDB& row) {
  std::vector<MailInlinePart> out;
  const db::Email e = db::ToEmail(row);
  for (const auto& att : e.Attachments) {
    if (out.size() >= kMaxInlineParts) break;
    std::string_view cid = TrimSpace(att.ContentID);
    while (!cid.empty() && (cid.front() == '<' || cid.front() == '>')) cid.remove_prefix(1);
    while (!cid.empty() && (cid.back() == '<' || cid.back() == '>')) cid.remove_suffix(1);
    cid = TrimSpace(cid);
    if (cid.empty() || TrimSpace(att.PartNum).empty()) continue;
    out.push_back({std::string(cid), att.PartNum, att.MimeType, att.Size});
  }
  return out;
}

Result<std::vector<MailInlinePart>> Engine::MailInlineParts(const std::string& user_id, const std::string& account,
                                                            const std::string& message_id) {
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::vector<MailInlinePart>{};
  auto row = db::GetEmail(*(*m)->us->db, (*m)->id);
  if (!row) {
    if (Is(row.error(), db::kErrNoRows)) return std::vector<MailInlinePart>{};
    return Fail(row.error());
  }
  return imageInlinePartsFromRow(*row);
}

}  // namespace kestiva::server::cloudsync
