// See service.h.
#include "core/services/edition/service.h"

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::edition {

TimePoint EditionService::Now() const { return (clock ? *clock : RealClock()).Now(); }

Result<FeedEdition> EditionService::GetFeedEdition(const Context& ctx, int64_t group_id, int64_t account_id,
                                                   const std::vector<int64_t>& excluded, const std::string& day,
                                                   const std::string& zone) {
  if (group_id <= 0) return Fail(Error::New("edition: no group"));
  if (!DB) return Fail(Error::New("edition: no database"));
  auto ids = editionScope(*DB, group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  // Taken once, so that building, leads and earlier issues agree on the time even when midnight
  // passes in between.
  const TimePoint now = Now();
  auto e = BuildFeedEdition(ctx, DB.get(), group_id, *ids, day, zone, now);
  if (!e) return Fail(e.error());
  auto [emails, partial] = editionScopeEmails(DB.get(), group_id, *ids);
  // A partial view carries a signature of its accounts.
  if (partial) e->SetScope(EditionScopeSig(emails));
  // Learnt rates cover the whole group, so a partial view relies on counted reads alone.
  FillEditionLeads(ctx, DB.get(), *e, *ids, !partial, now);
  FillEditionEarlier(ctx, DB.get(), *e, *ids, now);
  // The optional hook runs last and sees the edition with its leads and earlier issues filled in.
  if (EditionAI) EditionAI(ctx, *e);
  return e;
}

Result<std::vector<std::string>> EditionService::MarkFeedEditionRead(const Context& ctx, int64_t group_id,
                                                                     int64_t account_id,
                                                                     const std::vector<int64_t>& excluded,
                                                                     const std::string& day,
                                                                     const std::string& zone) {
  if (group_id <= 0) return Fail(Error::New("edition: no group"));
  std::vector<std::string> none;
  if (!DB) return Fail(Error::New("edition: no database"));
  auto ids = editionScope(*DB, group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  // A scope without accounts is a success with nothing marked, not an error.
  if (ids->empty()) return none;
  auto w = editionDayWindow(day, resolveEditionZone(zone).first, Now());
  if (!w) return Fail(w.error());
  auto marked = db::MarkEditionRead(ctx, *DB, kFeedTab, *ids, w->From, w->To);
  if (!marked) return Fail(marked.error());
  // With nothing newly marked there is nothing to dismiss, queue or refresh. Without a mail
  // service the read marks still stand in the database.
  if (marked->empty() || !Mail) return marked;
  if (Mail->DismissNotifications) Mail->DismissNotifications(*marked);
  if (Mail->EnqueueFlagOp) {
    // A flag the queue refuses stays local; the next sync pass reconciles.
    for (const auto& id : *marked) Ignore(Mail->EnqueueFlagOp(id, "seen", true));
  }
  // Reached even when neither optional hook above is set, since the rows did change.
  Mail->markViewsDirty(*ids);
  return marked;
}

// The flag tells whether the row has a stored body, not whether a lead came out of it. A body with
// no useful paragraph gives "nobody" with true, so the caller does not fetch it again.
std::pair<EditionLeadBody, bool> editionLeadForRow(db::Database& db, const db::EmailDB& m, int chars) {
  const std::string html = m.ContentHTML.value_or("");
  const std::string& text = m.Content;
  if (TrimSpace(html).empty() && TrimSpace(text).empty()) {
    EditionLeadBody none;
    none.EmailID = m.ID;
    none.Status = "nobody";
    return {none, false};
  }
  auto allowed = db::IsSenderShowImages(db, m.AccountID, m.SenderEmail);
  // A failed lookup counts as not allowed, so pictures stay out.
  const bool images = allowed && *allowed;
  // Remote images are shown per sender; there is no switch for everyone.
  const bool global_on = false;
  // The key holds the body's hash and size and the image permission. A changed body or permission
  // therefore misses the old entry, which needs no explicit removal and ages out.
  LeadCacheKey key{&db, m.ID, leadBodySum(html, text), html.size() + text.size(), chars, images, global_on};
  if (auto hit = leadCacheGet(key)) return {*hit, true};
  EditionLeadBody b = BuildEditionLead(m.ID, html, text, chars, images);
  if (!global_on && (!b.ImageKey.empty() || !b.ImageDataURL.empty())) b.ImageBySender = true;
  leadCachePut(key, b);
  return {b, true};
}

// Answers from the stored body when there is one; otherwise it waits for a shared fetch and reads
// the row once more.
Result<EditionLeadBody> EditionService::GetEditionLeadBody(const Context& ctx, const std::string& email_id,
                                                           int chars) {
  if (!DB) return Fail(Error::New("edition: no database"));
  const std::string id(TrimSpace(email_id));
  if (id.empty()) return Fail(Error::New("edition: no email"));
  // Clamped before the cache key is made, so requests for 0 and 900 characters share one entry.
  chars = clampLeadChars(chars);
  EditionLeadBody nobody;
  nobody.EmailID = id;
  nobody.Status = "nobody";
  auto m = db::GetEmail(*DB, id);
  if (!m) return nobody;
  auto [lead, has_body] = editionLeadForRow(*DB, *m, chars);
  if (has_body || !WarmBody) return lead;
  // One fetch per message of this database, however many opens wait on it.
  auto warm = leadWarm(ctx, DB->path() + "\n" + id, [warm_body = WarmBody, id](const Context& job) {
    if (!job.Done()) warm_body(job, id);
  }, LeadWait);
  // An error means the caller's context ended first; false means the wait ran out while the fetch
  // may still go on.
  if (!warm) return Fail(warm.error());
  if (!*warm) return nobody;
  // The row read earlier predates the fetch. If the fetch stored nothing, the second read gives
  // "nobody" and no further fetch is tried.
  auto again = db::GetEmail(*DB, id);
  if (!again) return nobody;
  return editionLeadForRow(*DB, *again, chars).first;
}

}  // namespace kestiva::services::edition
