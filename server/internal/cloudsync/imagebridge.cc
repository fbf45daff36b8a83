// The engine's side of the image proxy: the proxy's view of users and
// messages (its Source), a prefetch queued whenever a body with remote
// images is stored, and the device requests for one image, for firing a
// message's trackers, for its privacy information and its inline parts,
// each naming the message by account address and Message-ID.
//
// The proxy's background work only ever sees users the engine is running:
// it never opens a user's database.
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/resolve.h"
#include "core/db/records/records.h"
#include "core/db/senders/sender_rules.h"
#include "core/imageprivacy/json.h"
#include "core/services/imageprefs/imageprefs.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

using imageproxy::ErrImagePrivacyOff;
using imageproxy::ErrTrackingNotAllowed;

namespace {

// A message with more usable inline parts than this gets a shortened list, not an error;
// inlinePartsFromRow does the counting.
constexpr size_t kMaxInlineParts = 200;

// Parts of the stored date: RFC 3339, else the wall time (UTC) with a
// blank or a "T" and no zone.
std::optional<TimePoint> parseStoredDate(const std::string& text) {
  // RFC 3339 goes first because it is the form that carries a zone: "2026-12-01T10:00:00Z" returns
  // here, while "2026-12-01 10:00:00" falls through to the layouts below.
  if (auto t = ParseRFC3339(text)) return *t;
  for (const char* layout : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    // strptime stops at the first character the layout does not cover, so the test for the closing
    // NUL refuses trailing text: "2026-12-01 10:00:00.5" matches up to ".5" and is rejected.
    // timegm reads the fields as UTC, where mktime would apply the server's local zone.
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

// ---- The source the proxy asks.

// Holds the engine until the engine shuts down; the proxy may keep the
// source longer, and its calls after that answer nothing.
class engineImageSource final : public imageproxy::Source {
 public:
  explicit engineImageSource(Engine* e) : e_(e) {}

  // The exclusive lock waits for source calls in progress, which hold it shared, so once this
  // returns none of them still uses the engine. It must not be called from inside a source method
  // on the same thread, as that thread would wait for itself.
  void detach() {
    std::unique_lock lk(mu_);
    e_ = nullptr;
  }

  // Analyses the stored HTML anew on each call. A user who is not running, a failed read and a
  // missing body all come back as nullopt, so the caller cannot tell them apart.
  std::optional<imageprivacy::Analysis> EmailAnalysis(const std::string& user_id,
                                                      const std::string& email_id) override {
    std::shared_lock lk(mu_);
    auto us = user(user_id);
    if (!us) return std::nullopt;
    auto html = db::GetEmailBodyHTML(*us->db, email_id);
    if (!html || !*html) return std::nullopt;
    imageprivacy::Analysis a = imageprivacy::Analyze(**html);
    auto stored = db::GetEmailPrivacy(*us->db, email_id);
    // The summary is written only when the read succeeded and found none, so an existing one is
    // left as it is. A failed write is ignored because the analysis in hand does not depend on it.
    if (stored && !*stored) {
      Ignore(db::PutEmailPrivacy(*us->db, email_id, a.Summary.Trackers, a.Summary.Services, a.Summary.Images,
                                 a.Summary.Version, "local"));
    }
    return a;
  }
  std::optional<TimePoint> EmailTimestamp(const std::string& user_id, const std::string& email_id) override {
    std::shared_lock lk(mu_);
    auto us = user(user_id);
    if (!us) return std::nullopt;
    auto ts = db::EmailTimestamp(*us->db, email_id);
    if (!ts || !*ts) return std::nullopt;
    return parseStoredDate(**ts);
  }
  // A user who is not running gives an empty set, not an error.
  Result<std::set<std::string>> LiveEmails(const std::string& user_id,
                                           const std::vector<std::string>& email_ids) override {
    std::shared_lock lk(mu_);
    std::set<std::string> out;
    auto us = user(user_id);
    if (!us) return out;
    // Ids are looked up in chunks of at most 500: 1,200 ids make three queries of 500, 500 and
    // 200. One failing chunk fails the whole call, so a partial set is never returned as if it
    // were complete.
    for (size_t i = 0; i < email_ids.size(); i += 500) {
      std::vector<std::string> chunk(email_ids.begin() + i, email_ids.begin() + std::min(email_ids.size(), i + 500));
      auto live = db::LiveEmailIDs(*us->db, chunk);
      if (!live) return Fail(live.error());
      out.insert(live->begin(), live->end());
    }
    return out;
  }
  Result<std::vector<std::string>> RecentEmails(const std::string& user_id, TimePoint since, int limit) override {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    auto us = user(user_id);
    if (!us) return out;
    // A limit of zero or less means 500, not "no rows" and not "no limit".
    auto rows = db::ListRecentEmailsWithHTML(*us->db, since, limit <= 0 ? 500 : limit);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) out.push_back(std::move(r.ID));
    return out;
  }
  std::vector<std::string> Users() override {
    std::shared_lock lk(mu_);
    return e_ ? e_->loadedUserIDs() : std::vector<std::string>{};
  }
  // Prefetch follows the user's own rule on the hub's copy of it, so that
  // with images off no image host learns of new mail.
  bool RemoteImagesAllowed(const std::string& user_id, const std::string& email_id) override {
    std::shared_lock lk(mu_);
    auto us = user(user_id);
    if (!us) return false;
    auto row = db::GetEmail(*us->db, email_id);
    // Without a row there is no sender to look up, so the global setting alone decides. Any
    // failure of GetEmail lands here, not just a missing row.
    if (!row) return services::imageprefs::RemoteImagesEnabled(us->db.get());
    return services::imageprefs::ShouldShowRemoteImages(us->db.get(), row->AccountID, row->SenderEmail);
  }

 private:
  // Running users only: the proxy's work never opens a database. Called
  // under mu_.
  std::shared_ptr<userSync> user(const std::string& user_id) {
    // The null check covers the time after detach. The returned shared pointer keeps the userSync
    // alive for the rest of the call, and its db is known to be set, so callers dereference it
    // without a further test.
    if (!e_) return nullptr;
    auto us = e_->loadedUser(user_id);
    return us && us->db ? us : nullptr;
  }

  std::shared_mutex mu_;  // guards e_; held through each call
  Engine* e_;
};

// Takes effect once: a null service, or a call when one is already in place, changes nothing. The
// raw pointer is published last, so a request that sees it finds a service that already has its
// source and an owner.
void Engine::EnableImagePrivacy(std::shared_ptr<imageproxy::ImageService> service) {
  if (!service || images_.load()) return;
  auto source = std::make_shared<engineImageSource>(this);
  // The lambda holds its own reference to the source, so the engine can still detach it whatever
  // the service has done with its copy.
  detachImageSource_ = [source] { source->detach(); };
  service->SetSource(source);
  imagesOwned_ = service;
  images_.store(service.get());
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
  // The answer has two layers: the outer Result carries failures, the inner optional says whether
  // the message exists. Callers must test them in that order, `!m` before `!*m`.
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

Result<std::optional<imageproxy::Served>> Engine::MailImage(const Context& ctx, const std::string& user_id,
                                                            const std::string& account, const std::string& message_id,
                                                            const std::string& key_or_url) {
  // Checked before resolveMail, so a request that cannot be served does not open a user's
  // database.
  imageproxy::ImageService* svc = imageService();
  if (!svc) return Fail(ErrImagePrivacyOff);
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<imageproxy::Served>();
  auto html = db::GetEmailBodyHTML(*(*m)->us->db, (*m)->id);
  if (!html) return Fail(html.error());
  // A message without stored HTML gives the same empty answer as a message that is not there.
  if (!*html) return std::optional<imageproxy::Served>();
  const imageprivacy::Analysis a = imageprivacy::Analyze(**html);
  // The caller may name the image by URL or by key; ResolveImageKey brings both to one key. The
  // message's own analysis goes with it, so the service can tell an image's key from a tracker's.
  auto img = svc->Image(ctx, user_id, (*m)->id, a, imageproxy::ResolveImageKey(key_or_url));
  if (!img) return Fail(img.error());
  return std::optional<imageproxy::Served>(std::move(*img));
}

Result<std::optional<imageproxy::FireResult>> Engine::FireTrackers(const Context& ctx, const std::string& user_id,
                                                                   const std::string& account,
                                                                   const std::string& message_id) {
  using imageproxy::FireResult;
  imageproxy::ImageService* svc = imageService();
  if (!svc) return Fail(ErrImagePrivacyOff);
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<FireResult>();
  db::Database& d = *(*m)->us->db;
  auto row = db::GetEmail(d, (*m)->id);
  if (!row) {
    // The id was resolved a moment ago, but the row can be gone by now; that counts as "not
    // there", while other errors are passed on.
    if (Is(row.error(), db::kErrNoRows)) return std::optional<FireResult>();
    return Fail(row.error());
  }
  // Only the user's explicit permission for this sender lets it know.
  auto allowed = db::IsSenderAllowTrackers(d, row->AccountID, row->SenderEmail);
  // A failed read of the rule counts as no permission. The check stands before the service is
  // called, so nothing is fired on a refusal.
  if (!allowed || !*allowed) return Fail(ErrTrackingNotAllowed);
  auto html = db::GetEmailBodyHTML(d, (*m)->id);
  if (!html) return Fail(html.error());
  if (!*html) return std::optional<FireResult>();
  const imageprivacy::Analysis a = imageprivacy::Analyze(**html);
  auto fired = svc->FireTrackers(ctx, user_id, (*m)->id, a.Trackers);
  if (!fired) return Fail(fired.error());
  return std::optional<FireResult>(*fired);
}

// Privacy, images and trackers come from the given HTML, the flags from the settings and the row.
// Without a row the two sender flags keep their default values.
MailPrivacyInfo userSync::mailPrivacyRow(const std::optional<db::EmailDB>& row, const std::string& html) {
  const imageprivacy::Analysis a = imageprivacy::Analyze(html);
  MailPrivacyInfo out;
  out.Privacy = a.Summary;
  out.Images = a.Images;
  out.Trackers = a.Trackers;
  out.RemoteImages.Enabled = services::imageprefs::RemoteImagesEnabled(db.get());
  if (row) {
    auto show = db::IsSenderShowImages(*db, row->AccountID, row->SenderEmail);
    // A rule that cannot be read counts as not set, here and for the trackers below.
    out.RemoteImages.SenderAlwaysShow = show && *show;
    auto trackers = db::IsSenderAllowTrackers(*db, row->AccountID, row->SenderEmail);
    out.TrackersAllowed = trackers && *trackers;
  }
  // The sender rule can only add permission: with images off globally and the sender set to always
  // show, the result is true.
  out.RemoteImages.Show = out.RemoteImages.Enabled || out.RemoteImages.SenderAlwaysShow;
  return out;
}

// Needs no image service. HTML passed in is analysed instead of the stored body, but the message
// must still resolve, since the sender flags depend on it.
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
  // A failed read is not an error here: the answer still goes out, without the sender's rules.
  if (auto r = db::GetEmail(d, (*m)->id)) row = std::move(*r);
  return std::optional<MailPrivacyInfo>((*m)->us->mailPrivacyRow(row, html));
}

Json ToJSON(const MailPrivacyInfo& info) {
  auto refs = [](const std::vector<imageprivacy::Ref>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (const auto& r : list) out.push_back(imageprivacy::ToJSON(r));
    return out;
  };
  return Json{{"privacy", imageprivacy::ToJSON(info.Privacy)},
              {"images", refs(info.Images)},
              {"trackers", refs(info.Trackers)},
              {"remoteImages",
               {{"enabled", info.RemoteImages.Enabled},
                {"senderAlwaysShow", info.RemoteImages.SenderAlwaysShow},
                {"show", info.RemoteImages.Show}}},
              {"trackersAllowed", info.TrackersAllowed}};
}

std::vector<MailInlinePart> inlinePartsFromRow(const db::EmailDB& row) {
  std::vector<MailInlinePart> out;
  const db::Email e = db::ToEmail(row);
  for (const auto& att : e.Attachments) {
    // Counts the parts kept so far, so skipped attachments do not use up the limit.
    if (out.size() >= kMaxInlineParts) break;
    std::string_view cid = TrimSpace(att.ContentID);
    while (!cid.empty() && (cid.front() == '<' || cid.front() == '>')) cid.remove_prefix(1);
    while (!cid.empty() && (cid.back() == '<' || cid.back() == '>')) cid.remove_suffix(1);
    // The second trim removes blanks that stood inside the brackets: "< logo@x >" becomes " logo@x
    // " once they are stripped, then "logo@x".
    cid = TrimSpace(cid);
    // Both a content id and a part number are required. The part number is trimmed for this test
    // only and is passed on as stored.
    if (cid.empty() || TrimSpace(att.PartNum).empty()) continue;
    out.push_back({std::string(cid), att.PartNum, att.MimeType, att.Size});
  }
  return out;
}

Result<std::vector<MailInlinePart>> Engine::MailInlineParts(const std::string& user_id, const std::string& account,
                                                            const std::string& message_id) {
  auto m = resolveMail(*this, user_id, account, message_id);
  if (!m) return Fail(m.error());
  // A message that is not there gives an empty list, the same answer as a message without inline
  // parts.
  if (!*m) return std::vector<MailInlinePart>{};
  auto row = db::GetEmail(*(*m)->us->db, (*m)->id);
  if (!row) {
    if (Is(row.error(), db::kErrNoRows)) return std::vector<MailInlinePart>{};
    return Fail(row.error());
  }
  return inlinePartsFromRow(*row);
}

}  // namespace kestiva::server::cloudsync
