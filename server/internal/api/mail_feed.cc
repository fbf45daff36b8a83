// GET /mail/changes: the feed through which a desktop in cloud mode mirrors
// one account the hub syncs, with the side channels that ride on every
// page; and the tag and receipt feeds whose heads the page announces.
#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/receipts/wire.h"
#include "core/wire/feed.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace {

// Starts from an array, so an empty list gives [] and not null; the same holds for the two list
// builders below.
Json PrunesJSON(const std::vector<db::FeedTombstonePrune>& prunes) {
  Json out = Json::array();
  for (const auto& p : prunes) out.push_back(Json(OrderedJson(p)));
  return out;
}

Json TriageFailuresJSON(const std::vector<store::TriageFailure>& list) {
  Json out = Json::array();
  for (const auto& f : list) {
    Json j{{"id", f.ID},
           {"account", f.Account},
           {"messageId", f.MessageID},
           {"subject", f.Subject},
           {"kind", f.Kind},
           {"detail", f.Detail},
           {"createdAt", f.CreatedAt}};
    // How the hub's last try ended, as its transport recorded it: a key of
    // its own, which a device that does not know it passes over.
    if (auto o = DecodeAttemptOutcome(f.Outcome)) {
      // The key is added only when the stored outcome decodes and yields an object, so a failure
      // without a usable outcome goes out without it.
      if (Json record = OutcomeJSON(*o); record.is_object()) j["outcome"] = std::move(record);
    }
    out.push_back(std::move(j));
  }
  return out;
}

Json AgentOutputsJSON(const std::vector<AgentOutputNotice>& list) {
  Json out = Json::array();
  for (const auto& n : list) {
    Json j{{"id", n.ID},
           {"kind", n.Kind},
           {"subjectKey", n.SubjectKey},
           {"sourceMessageIds", n.SourceMessageIDs},
           {"payload", n.Payload},
           {"model", n.Model},
           {"promptVersion", n.PromptVersion},
           {"createdAt", n.CreatedAt}};
    // An output that does not expire has no expiresAt key, rather than an empty one.
    if (!n.ExpiresAt.empty()) j["expiresAt"] = n.ExpiresAt;
    out.push_back(std::move(j));
  }
  return out;
}

// Only the state is certain to be there. Unset times, empty texts and zero counts are left out, so
// a record with nothing but the state "ok" becomes {"state":"ok"}.
Json SyncHealthJSON(const AccountSyncHealthRecord& h) {
  Json j{{"state", h.State}};
  if (h.Since) j["since"] = FormatRFC3339(*h.Since, true);
  if (!h.LastError.empty()) j["lastError"] = h.LastError;
  if (!h.Provider.empty()) j["provider"] = h.Provider;
  if (h.RetryAfterSeconds != 0) j["retryAfterSeconds"] = h.RetryAfterSeconds;
  if (h.FailedPasses != 0) j["failedPasses"] = h.FailedPasses;
  return j;
}

// The inline step's body source: the replacement when one is set, else the
// engine's prefetch for the request's user and account.
std::function<InlineBody(const Context&, const std::string&)> FeedBodyFetcherFor(Server& s, const std::string& user,
                                                                                 const std::string& account) {
  if (s.FeedBodyFetcher) {
    auto replace = s.FeedBodyFetcher;
    // The replacement is given no context, so it cannot see a cancelled request. It is captured by
    // value, and so does not depend on the server's field staying as it was.
    return [replace, user, account](const Context&, const std::string& mid) { return replace(user, account, mid); };
  }
  // The engine is captured as a bare pointer and must outlive the returned function; user and
  // account are copied into it.
  HubMailEngine* engine = s.Mail;
  return [engine, user, account](const Context& ctx, const std::string& mid) -> InlineBody {
    auto got = engine->MailBodyPrefetch(ctx, user, account, mid);
    // An error and a body not found both become "no body", without a log line, so the reason for a
    // failed prefetch does not travel further.
    if (!got || !got->Found) return std::nullopt;
    return std::make_pair(std::move(got->Plain), std::move(got->HTML));
  };
}

}  // namespace

// Reads one page, adds bodies to it, trims it to the budget and then attaches the side channels.
// Only a failed page read turns into a 500; a side channel that cannot answer is left out or shows
// its default.
void MailChanges(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  const int64_t since = QueryInt(r, "since", 0);
  const int limit = ClampLimit(QueryValue(r, "limit"), 500, 200);
  const bool only_deleted = QueryValue(r, "only") == "deleted";
  // only=deleted implies tombstones, so such a request gets the prunes and the tombstones flag
  // without asking for them.
  const bool tombstones = only_deleted || QueryValue(r, "tombstones") == "1";

  db::CloudPullOptions opts;
  opts.Tombstones = tombstones;
  opts.OnlyDeleted = only_deleted;
  opts.OmitSeenBodies = true;
  auto page = s.Mail->MailChanges(user, account, since, limit, opts);
  if (!page) {
    Logf("mail/changes: user=%s: %s", user.c_str(), page.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // Has to run before the budget step, so that bodies put in here are counted with the rest. A
  // deleted-only page skips it.
  if (!only_deleted && QueryValue(r, "inlineNew") == "1") {
    InlineNewBodies(s.mail_area, page->rows, FeedBodyFetcherFor(s, user, account), *s.clock);
  }
  ApplyPageBodyBudget(page->rows);

  std::vector<db::FeedTombstonePrune> prunes;
  if (tombstones) {
    auto got = s.Mail->MailTombstonePrunes(user, account, since);
    if (got) {
      prunes = std::move(*got);
    } else {
      // Logged and passed over: the page goes out without tombstonesPruned, just as when there was
      // nothing to prune.
      Logf("mail/changes: tombstone prunes user=%s: %s", user.c_str(), got.error().Message().c_str());
    }
  }
  // Compared with the clamped limit that the engine was given, not the raw query value. Exactly
  // limit rows gives true even when they are the last, and the client then fetches one empty page.
  // Taken before the rows are moved out below.
  const bool more = static_cast<int>(page->rows.size()) == limit;

  SortedAnswer out;
  out["cursor"] = page->cursor;
  out["more"] = more;
  if (tombstones) {
    // Tells the client that tombstones were applied to this page, even if it holds none.
    out["tombstones"] = true;
    if (!prunes.empty()) out["tombstonesPruned"] = OrderedJson(PrunesJSON(prunes));
  }
  // A deleted-only answer ends here, without the side channels, heads and health that follow.
  if (only_deleted) return WriteSortedWithRows(w, 200, std::move(out), std::move(page->rows));

  // failuresSince and agentSince are positions of their own, apart from the mail cursor in since;
  // a client that leaves them out gets the lists from 0.
  out["triageFailures"] =
      OrderedJson(TriageFailuresJSON(s.Mail->TriageFailures(user, account, QueryInt(r, "failuresSince", 0))));
  out["agentOutputs"] = OrderedJson(AgentOutputsJSON(s.Mail->AgentOutputs(user, account, QueryInt(r, "agentSince", 0))));
  // Head and feed ID are taken from one call, so they belong together. The heads let a client see
  // whether the tag, receipt and calendar feeds have moved without asking each.
  const ReceiptFeedHead receipts = s.Mail->MailReceiptFeed(user, account);
  out["receiptHead"] = receipts.Head;
  out["receiptFeed"] = receipts.FeedID;
  out["backfillComplete"] = s.Mail->BackfillComplete(user, account);
  out["tagHead"] = s.Mail->MailTagHead(user, account);
  out["calendarHead"] = s.Mail->CalendarAPIHead(user, account);
  // Left out when the engine has no value, so a client does not mistake an unknown head for 0.
  if (auto head = s.Mail->MailFeedHead(user)) out["feedHead"] = *head;
  // The sync health travels inside this object, so an account with a sync-health record but no
  // live state shows neither.
  if (auto live = s.Mail->AccountLiveHealth(user, account); live && !live->State.empty()) {
    Json health{{"state", live->State}, {"lastError", live->LastError}};
    if (auto sh = s.Mail->AccountSyncHealth(user, account)) health["syncHealth"] = SyncHealthJSON(*sh);
    out["accountHealth"] = OrderedJson(health);
  }
  WriteSortedWithRows(w, 200, std::move(out), std::move(page->rows));
}

void MailTags(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  const int64_t since = QueryInt(r, "since", 0);
  const int limit = ClampLimit(QueryValue(r, "limit"), 1000, 1000);
  auto page = s.Mail->MailTags(user, account, since, limit);
  if (!page) {
    Logf("mail/tags: user=%s: %s", user.c_str(), page.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  Json tags = Json::array();
  for (const auto& rec : page->Records) {
    // The stored tags are encoded and parsed back to get them as JSON; if that does not give an
    // array, the entry still goes out with an empty one, so its seq is not lost to the client.
    auto family = ParseJSON(db::EncodeTagsJSON(rec.Tags));
    tags.push_back(Json{{"seq", rec.Seq},
                        {"messageId", std::string(TrimSpace(rec.MessageID))},
                        {"family", rec.Family},
                        {"tags", family && family->is_array() ? *family : Json::array()}});
  }
  WriteSorted(w, 200, Json{{"tags", std::move(tags)}, {"cursor", page->Cursor}, {"more", page->More}});
}

void MailReceipts(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  const int64_t since = QueryInt(r, "since", 0);
  const int limit = ClampLimit(QueryValue(r, "limit"), 1000, 1000);
  auto page = s.Mail->MailReceipts(user, account, since, limit);
  if (!page) {
    Logf("mail/receipts: user=%s: %s", user.c_str(), page.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // The zone is noted after the page has been read, so a request that fails leaves it unrecorded;
  // a blank tz is ignored.
  if (const std::string tz(TrimSpace(QueryValue(r, "tz"))); !tz.empty()) s.Mail->NoteReceiptZone(user, tz);
  Json rows = Json::array();
  for (const auto& row : page->Rows) rows.push_back(Json(services::receipts::ToJSON(row)));
  Json out{{"receipts", std::move(rows)},
           {"cursor", page->Cursor},
           {"more", page->More},
           {"feed", s.Mail->MailReceiptFeedID(user, account)}};
  // The key is missing when the engine knows no coverage for the account, rather than null.
  if (page->Coverage) out["coverage"] = Json(services::receipts::ToJSON(*page->Coverage));
  WriteSorted(w, 200, out);
}

}  // namespace kestiva::server::api
