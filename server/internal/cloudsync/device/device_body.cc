// Bodies, attachments and calendar parts a device asks for: the stored copy
// when there is one, else a fetch from the provider through the user's
// content service under a time budget, with a negative cache for bodies
// the provider did not have and a per-account gate on prefetches.
//
// A provider that hangs must not pile up work: each budgeted attempt runs
// on a context that ends shortly after the budget, and while an account has
// kAbandonedCap attempts that outlived their budget and have not ended yet,
// no further attempt of that account starts: an open waits, within its own
// budget, for one of them to end (a user who opens a message is never
// answered "busy"), and prefetches step aside as briefly busy.
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/resolve.h"
#include "core/drivelinks/drivelinks.h"
#include "core/graphlimit/governor.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/transient.h"
#include "core/services/calendar/parts.h"
#include "core/services/content/content_service.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

// Made on first use: the errors they wrap are other libraries' globals.
const Error& errOnDemandBudget() {
  static const Error e = Wrap("on-demand fetch exceeded its budget", kErrDeadlineExceeded);
  return e;
}
const Error errAttachmentPartNotFound = Error::New("attachment part not found on message");

namespace {
const Error& errProviderBackoff() {
  static const Error e = Wrap("provider backoff", services::content::errNoConnectionSlot);
  return e;
}
}  // namespace

// ---- The engine's shared state of device reads.

struct deviceReads {
  std::mutex mu;  // guards every map below
  struct negEntry {
    TimePoint exp{};
    bool speculative = false;
  };
  std::unordered_map<std::string, negEntry> neg;
  std::map<std::string, int> inflight;   // prefetch gate, by gateKey
  std::map<std::string, int> abandoned;  // by abandonKey
  std::condition_variable abandonedEnded;  // an abandoned attempt returned
};

std::shared_ptr<deviceReads> Engine::reads() {
  std::call_once(readsOnce_, [this] { reads_ = std::make_shared<deviceReads>(); });
  return reads_;
}

std::string bodyNegKey(const std::string& user_id, const std::string& account, const std::string& message_id) {
  std::string key = user_id;
  key.push_back('\0');
  key += ToLowerASCII(TrimSpace(account));
  key.push_back('\0');
  key += message_id;
  return key;
}

std::string gateKey(const std::string& user_id, const std::string& account) {
  std::string key = user_id;
  key.push_back('\0');
  key += ToLowerASCII(account);
  return key;
}

namespace {

std::string abandonKey(const std::string& user_id, const std::string& account) {
  return gateKey(user_id, std::string(TrimSpace(account)));
}

}  // namespace

bool negHit(deviceReads& r, const std::string& key, bool prefetch, TimePoint now) {
  std::lock_guard lk(r.mu);
  auto it = r.neg.find(key);
  if (it == r.neg.end()) return false;
  if (it->second.exp < now) {
    r.neg.erase(it);
    return false;
  }
  return prefetch || !it->second.speculative;
}

void negStore(deviceReads& r, const std::string& key, TimePoint exp, bool speculative, TimePoint now) {
  std::lock_guard lk(r.mu);
  if (speculative) {
    auto it = r.neg.find(key);
    if (it != r.neg.end() && !it->second.speculative && !(it->second.exp < now)) return;
  }
  // Dropped whole rather than by recency: cheap, and a miss only costs a
  // provider ask.
  if (r.neg.size() >= kNegCacheMax) r.neg = {};
  r.neg[key] = {exp, speculative};
}

size_t negSize(deviceReads& r) {
  std::lock_guard lk(r.mu);
  return r.neg.size();
}

bool gateAcquire(deviceReads& r, const std::string& key, int limit) {
  std::lock_guard lk(r.mu);
  int& n = r.inflight[key];
  if (n >= limit) {
    if (n == 0) r.inflight.erase(key);
    return false;
  }
  ++n;
  return true;
}

void gateRelease(deviceReads& r, const std::string& key) {
  std::lock_guard lk(r.mu);
  auto it = r.inflight.find(key);
  if (it == r.inflight.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    r.inflight.erase(it);
  }
}

int abandonedAttempts(Engine& e, const std::string& user_id, const std::string& account) {
  auto r = e.reads();
  std::lock_guard lk(r->mu);
  auto it = r->abandoned.find(abandonKey(user_id, account));
  return it == r->abandoned.end() ? 0 : it->second;
}

// A read is tried again at once only when its server did not answer it
// (net::attemptEndOf: refused, closed or reset, timed out, no route), or
// when this hub had no connection to give it. A server that answered, the
// message gone included, answers the same again; one that asked to be
// tried later is not pressed within the user's wait.
bool onDemandRetryable(const Error& err) {
  if (!err) return false;
  if (Is(err, mailprovider::ErrNotFoundAtPointer)) return false;
  if (services::content::IsNoConnectionSlot(err) || Is(err, services::content::errNoConnectionSlot) ||
      Is(err, mailprovider::ErrNotConnected)) {
    return true;
  }
  return net::attemptEndOf(err) == net::AttemptEnd::kAway;
}

std::optional<TimePoint> parseRowTime(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(text)) return *t;
  std::string s(text);
  for (const char* layout : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') {
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  return std::nullopt;
}

bool rowInPrioWindow(const db::EmailDB* row, TimePoint now) {
  if (!row) return true;
  auto t = parseRowTime(row->Timestamp);
  if (!t) return true;
  return now - *t <= kPriorityWindow;
}

// ---- The budgeted runner.

template <class T>
Result<T> runAttempt(const std::function<Result<T>(const Context&)>& fetch, const Context& ctx) {
  try {
    return fetch(ctx);
  } catch (const std::exception& ex) {
    Logf("cloudsync: on-demand fetch panic: %s", ex.what());
    return Fail(Errorf("on-demand fetch panic: %s", ex.what()));
  } catch (...) {
    Logf("cloudsync: on-demand fetch panic: unknown");
    return Fail(Error::New("on-demand fetch panic: unknown"));
  }
}

template <class T>
Result<T> onDemandWithBudget(Engine& e, const std::string& user_id, const std::string& account, Duration budget,
                             const Context& caller, std::function<Result<T>(const Context&)> fetch) {
  Clock& clock = e.clock();
  if (budget <= Duration::zero()) {
    Result<T> got = fetch(caller);
    for (int retries = 0; retries < kOnDemandMostAttempts - 1 && !got && onDemandRetryable(got.error()); ++retries) {
      if (!SleepFor(caller, kOnDemandRetryPause)) break;
      got = fetch(caller);
    }
    return got;
  }
  auto reads = e.reads();
  const std::string akey = abandonKey(user_id, account);
  const TimePoint deadline = clock.Now() + budget;
  auto [bctx, bcancel] = WithDeadline(e.root(), deadline);
  struct slot {
    std::mutex mu;  // guards done, abandoned, result
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::optional<Result<T>> result;
  };
  auto over_budget = [&] {
    bcancel();
    return Fail(Error::WithCause(errOnDemandBudget().Message() + " (" + FormatDuration(budget) + ")",
                                 errOnDemandBudget()));
  };
  for (int attempt = 0;; ++attempt) {
    {
      // At the cap the read waits for a hung attempt of the account to end.
      auto wake = bctx.OnCancel([reads] {
        std::lock_guard lk(reads->mu);
        reads->abandonedEnded.notify_all();
      });
      std::unique_lock lk(reads->mu);
      reads->abandonedEnded.wait(lk, [&] {
        auto it = reads->abandoned.find(akey);
        return it == reads->abandoned.end() || it->second < kAbandonedCap || bctx.Done();
      });
      const bool done = bctx.Done();
      lk.unlock();
      wake.Stop();
      if (done) return over_budget();
    }
    const TimePoint started = clock.Now();
    auto s = std::make_shared<slot>();
    // The attempt's own context ends shortly after the budget, so a
    // provider that honours cancellation lets go of its connection; one
    // that does not stays counted as abandoned until it returns.
    auto [actx, acancel] = WithDeadline(e.root(), deadline + kAbandonGrace);
    e.spawn([s, fetch, actx, acancel, reads, akey] {
      Result<T> got = runAttempt<T>(fetch, actx);
      acancel();
      bool was_abandoned = false;
      {
        std::lock_guard lk(s->mu);
        s->done = true;
        was_abandoned = s->abandoned;
        s->result = std::move(got);
      }
      s->cv.notify_all();
      if (was_abandoned) {
        std::lock_guard lk(reads->mu);
        auto it = reads->abandoned.find(akey);
        if (it != reads->abandoned.end() && --it->second <= 0) reads->abandoned.erase(it);
        reads->abandonedEnded.notify_all();
      }
    });
    auto wake = bctx.OnCancel([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::optional<Result<T>> got;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->done || bctx.Done(); });
      if (s->done) {
        got = std::move(s->result);
      } else {
        s->abandoned = true;
        std::lock_guard rl(reads->mu);
        ++reads->abandoned[akey];
      }
    }
    wake.Stop();
    if (!got) return over_budget();
    const TimePoint now = clock.Now();
    if (*got || !onDemandRetryable(got->error()) || attempt >= kOnDemandMostAttempts - 1 ||
        now - started >= kOnDemandSlowAttempt || deadline - now <= kOnDemandRetryPause) {
      bcancel();
      return std::move(*got);
    }
    if (!SleepFor(bctx, kOnDemandRetryPause)) {
      bcancel();
      return std::move(*got);
    }
  }
}

Result<std::string> onDemandText(Engine& e, const std::string& user_id, const std::string& account, Duration budget,
                                 const Context& caller, std::function<Result<std::string>(const Context&)> fetch) {
  return onDemandWithBudget<std::string>(e, user_id, account, budget, caller, std::move(fetch));
}

namespace {

// Marks the read a user waits for, so background body work yields.
Result<services::content::EmailBody> fetchBodyRow(userSync& us, const Context& ctx, const db::EmailDB& row) {
  if (!row.Content.empty() || !row.ContentHTML.value_or("").empty()) {
    return services::content::EmailBody{row.Content, row.ContentHTML.value_or(""), {}};
  }
  if (us.pool) us.pool->BeginUserForeground();
  struct end {
    userSync& us;
    ~end() {
      if (us.pool) us.pool->EndUserForeground();
    }
  } done{us};
  return us.content->fetchAndPersistBodyModeCtx(ctx, row, false, false);
}

}  // namespace

std::string onDemandSeverity(const Error& err) {
  // A server that did not answer, or asked for a later try, is the
  // provider's weather, not a fault to look into.
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || net::attemptEndOf(err) != net::AttemptEnd::kAnswered) {
    return "info";
  }
  return "warn";
}

namespace {

struct resolved {
  std::shared_ptr<userSync> us;
  std::string emailID;  // empty: no such message
  std::optional<db::EmailDB> row;
};

Result<resolved> resolveMessage(Engine& e, const std::string& user_id, const std::string& account,
                                const std::string& message_id) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  resolved out;
  out.us = *us;
  auto id = db::ResolveEmailIDByMessage(*out.us->db, account, message_id);
  if (!id) return Fail(id.error());
  if (!*id) return out;
  out.emailID = **id;
  if (auto row = db::GetEmail(*out.us->db, out.emailID)) out.row = std::move(*row);
  return out;
}

bool bodyStored(const std::optional<db::EmailDB>& row) {
  return row && (!row->Content.empty() || !row->ContentHTML.value_or("").empty());
}

}  // namespace

// ---- Interactive body fetch.

Result<api::BodyPrefetch> mailBodyRow(Engine& e, userSync& us, const std::string& account,
                                      const std::string& message_id, const std::string& email_id,
                                      const std::optional<db::EmailDB>& row) {
  api::BodyPrefetch out;
  if (row && !bodyStored(row) && us.svc) us.svc->WakeReconnect(row->AccountID);
  auto shared = std::make_shared<std::optional<db::EmailDB>>(row);
  auto usp = us.shared_from_this();
  auto got = onDemandWithBudget<services::content::EmailBody>(
      e, us.userID, account, kBodyBudget, e.root(),
      [usp, shared, email_id](const Context& ctx) -> Result<services::content::EmailBody> {
        // Only the first attempt uses the row read before; a retry reads
        // it again.
        std::optional<db::EmailDB> first;
        std::swap(first, *shared);
        if (first) return fetchBodyRow(*usp, ctx, *first);
        auto again = db::GetEmail(*usp->db, email_id);
        if (!again) return Fail(Wrap("get email", again.error()));
        return fetchBodyRow(*usp, ctx, *again);
      });
  if (!got) {
    nlohmann::json detail = {{"messageId", message_id}, {"error", got.error().Message()}};
    us.emit("provider_error", onDemandSeverity(got.error()), account, "on-demand body fetch failed", &detail);
    return Fail(got.error());
  }
  if (got->Plain.empty() && got->HTML.empty()) return out;
  out.Plain = std::move(got->Plain);
  out.HTML = std::move(got->HTML);
  out.Subject = row ? row->Subject : "";
  out.Found = true;
  return out;
}

// ---- Prefetch.

int prefetchLimit(userSync& us, const std::optional<db::EmailDB>& row) {
  if (!row || !us.content) return kPrefetchLimitIMAP;
  std::lock_guard lk(us.mu);
  auto it = us.creds.find(row->AccountID);
  if (it == us.creds.end()) return kPrefetchLimitIMAP;
  // The providers the engine builds without connections (buildProvider).
  const StandinCredential& rec = it->second.rec;
  if (rec.AuthType != "oauth2") return kPrefetchLimitIMAP;
  if (rec.Provider == "gmail") return kPrefetchLimitREST;
  if (EqualFoldASCII(rec.Provider, "outlook") && rec.Transport != "imap") return kPrefetchLimitGraph;
  return kPrefetchLimitIMAP;
}

bool providerThrottled(const std::string& address) {
  if (auto g = graphlimit::ExistingGovernor(address); g && g->PausedFor() > Duration::zero()) return true;
  return mailprovider::gmailapi::Throttled(address);
}

Result<api::BodyPrefetch> mailBodyPrefetchRow(Engine& e, userSync& us, const std::string& account,
                                              const std::string& email_id, const std::optional<db::EmailDB>& row,
                                              bool priority) {
  api::BodyPrefetch out;
  if (bodyStored(row)) {
    out.Plain = row->Content;
    out.HTML = row->ContentHTML.value_or("");
    out.Subject = row->Subject;
    out.Found = true;
    return out;
  }
  if (row && us.accountSeeding(row->AccountID)) return Fail(api::ErrBodyPrefetchBusy);
  int limit = prefetchLimit(us, row);
  if (priority && rowInPrioWindow(row ? &*row : nullptr, e.clock().Now())) ++limit;
  auto reads = e.reads();
  const std::string key = gateKey(us.userID, account);
  if (!gateAcquire(*reads, key, limit)) return Fail(api::ErrBodyPrefetchBrief);
  struct release {
    deviceReads& r;
    const std::string& key;
    ~release() { gateRelease(r, key); }
  } held{*reads, key};
  if (abandonedAttempts(e, us.userID, account) >= kAbandonedCap) return Fail(api::ErrBodyPrefetchBrief);

  auto fresh = db::GetEmail(*us.db, email_id);
  if (!fresh) return Fail(Wrap("get email", fresh.error()));
  Result<services::content::EmailBody> got = [&]() -> Result<services::content::EmailBody> {
    if (bodyStored(*fresh)) return services::content::EmailBody{fresh->Content, fresh->ContentHTML.value_or(""), {}};
    if (us.pool && (us.pool->AccountUnderPressure(fresh->AccountID) || us.pool->RecentlyRateLimited(fresh->AccountID))) {
      return Fail(Wrap("account under pressure", errProviderBackoff()));
    }
    if (auto a = db::GetAccount(*us.db, fresh->AccountID); a && providerThrottled(a->Email)) {
      return Fail(Wrap("provider throttled", errProviderBackoff()));
    }
    // A device takes "not available" as gone: a message another device
    // moved before this hub's next look is found where it is now.
    return us.content->fetchAndPersistBodyFindingMoved(us.life, *fresh);
  }();
  if (!got) {
    if (Is(got.error(), errProviderBackoff())) return Fail(api::ErrBodyPrefetchBusy);
    if (services::content::IsNoConnectionSlot(got.error()) || Is(got.error(), services::content::errBodyOnItsWay)) {
      return Fail(api::ErrBodyPrefetchBrief);
    }
    if (Is(got.error(), mailprovider::ErrNotFoundAtPointer)) return out;
    return Fail(got.error());
  }
  if (got->Plain.empty() && got->HTML.empty()) return out;
  out.Plain = std::move(got->Plain);
  out.HTML = std::move(got->HTML);
  out.Subject = fresh->Subject;
  out.Found = true;
  return out;
}

Result<api::BodyPrefetch> MailBodyPrefetch(Engine& e, const std::string& user_id, const std::string& account,
                                           const std::string& message_id) {
  if (message_id.empty()) return api::BodyPrefetch{};
  auto r = resolveMessage(e, user_id, account, message_id);
  if (!r) return Fail(r.error());
  if (r->emailID.empty()) return api::BodyPrefetch{};
  return mailBodyPrefetchRow(e, *r->us, account, r->emailID, r->row, false);
}

// ---- Open.

api::MailBodyAnswer MailBodyOpenWith(Engine& e, const std::string& user_id, const std::string& account,
                                     const std::string& message_id, bool prefetch, bool priority, bool extras) {
  api::MailBodyAnswer a;
  if (message_id.empty()) return a;
  auto r = resolveMessage(e, user_id, account, message_id);
  if (!r) {
    a.Source = "error";
    a.Err = r.error();
    return a;
  }
  if (r->emailID.empty()) return a;
  const bool stored = bodyStored(r->row);
  auto reads = e.reads();
  const std::string nkey = bodyNegKey(user_id, account, message_id);
  const TimePoint now = e.clock().Now();
  if (!stored && negHit(*reads, nkey, prefetch, now)) {
    a.Source = "neg";
    if (r->row) a.Subject = r->row->Subject;
    return a;
  }
  auto got = prefetch ? mailBodyPrefetchRow(e, *r->us, account, r->emailID, r->row, priority)
                      : mailBodyRow(e, *r->us, account, message_id, r->emailID, r->row);
  if (!got) {
    a.Source = Is(got.error(), api::ErrBodyPrefetchBusy) ? "busy" : "error";
    a.Err = got.error();
    return a;
  }
  if (!got->Found) {
    a.Source = "gone";
    if (r->row) {
      const TimePoint at = e.clock().Now();
      negStore(*reads, nkey, at + (prefetch ? kNegSpeculative : kNegFirm), prefetch, at);
    }
    return a;
  }
  a.Source = stored ? "store" : "provider";
  a.Plain = std::move(got->Plain);
  a.HTML = std::move(got->HTML);
  a.Subject = std::move(got->Subject);
  a.Found = true;
  auto links = db::GetEmailDriveLinks(*r->us->db, r->emailID);
  if (links && links->second) {
    a.DriveLinks.reserve(links->first.size());
    for (auto& l : links->first) a.DriveLinks.push_back({l.URL, l.FileID, l.Kind, l.Title});
  } else {
    std::string subject = a.Subject;
    for (auto& l : drivelinks::ExtractLazy(a.HTML, a.Plain, [&] { return subject; })) {
      a.DriveLinks.push_back({l.URL, l.FileID, l.Kind, l.Title});
    }
  }
  if (extras && !a.HTML.empty()) {
    a.PrivacyExtras = ToJSON(r->us->mailPrivacyRow(r->row, a.HTML));
    if (r->row) a.Inline = inlinePartsFromRow(*r->row);
  }
  return a;
}

// ---- Attachments and calendar parts (no budget: the caller's task, two
// retries at most).

Result<std::optional<api::AttachmentBytes>> MailAttachment(Engine& e, const Context& ctx, const std::string& user_id,
                                                           const std::string& account, const std::string& message_id,
                                                           const std::string& part) {
  if (message_id.empty() || part.empty()) return std::optional<api::AttachmentBytes>();
  auto r = resolveMessage(e, user_id, account, message_id);
  if (!r) return Fail(r.error());
  if (r->emailID.empty()) return std::optional<api::AttachmentBytes>();
  auto us = r->us;
  const std::string id = r->emailID;
  auto got = onDemandWithBudget<api::AttachmentBytes>(
      e, user_id, account, Duration::zero(), ctx, [us, id, part](const Context&) -> Result<api::AttachmentBytes> {
        auto b = us->content->FetchAttachmentBytes(id, part);
        if (!b) return Fail(b.error());
        if (!b->Found) return Fail(errAttachmentPartNotFound);
        return api::AttachmentBytes{std::move(b->Bytes), std::move(b->Filename), std::move(b->MimeType)};
      });
  if (!got) {
    if (Is(got.error(), errAttachmentPartNotFound)) return std::optional<api::AttachmentBytes>();
    nlohmann::json detail = {{"messageId", message_id}, {"part", part}, {"error", got.error().Message()}};
    us->emit("provider_error", onDemandSeverity(got.error()), account, "on-demand attachment fetch failed", &detail);
    return Fail(got.error());
  }
  if (got->Bytes.empty()) return std::optional<api::AttachmentBytes>();
  return std::optional<api::AttachmentBytes>(std::move(*got));
}

Result<std::optional<std::vector<std::string>>> MailCalendarParts(Engine& e, const Context& ctx,
                                                                  const std::string& user_id,
                                                                  const std::string& account,
                                                                  const std::string& message_id) {
  if (message_id.empty()) return std::optional<std::vector<std::string>>();
  auto r = resolveMessage(e, user_id, account, message_id);
  if (!r) return Fail(r.error());
  if (r->emailID.empty()) return std::optional<std::vector<std::string>>();
  auto us = r->us;
  const std::string id = r->emailID;
  auto got = onDemandWithBudget<services::calendar::SourceParts>(
      e, user_id, account, Duration::zero(), ctx, [us, id](const Context& c) {
        services::calendar::SourceFetch src;
        src.DB = us->db;
        src.Lease = [us](const Context& lc, int64_t account_id) { return us->pool->Lease(lc, account_id); };
        return services::calendar::FetchCalendarPartsFromSource(c, src, id);
      });
  if (!got) {
    nlohmann::json detail = {{"messageId", message_id}, {"error", got.error().Message()}};
    us->emit("provider_error", onDemandSeverity(got.error()), account, "calendar part fetch failed", &detail);
    return Fail(got.error());
  }
  // A message the hub walked and found no calendar in is answered with no
  // parts, which a device takes as read for good; only one it could not
  // look at is "not available", which the device asks about again.
  if (!got->looked_up) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(got->parts));
}

}  // namespace kestiva::server::cloudsync
