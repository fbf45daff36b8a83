// The body route of accounts the hub syncs: one request to the hub per
// open, at most one background download per message that a user open can
// join, bodies handed out from memory while they are being stored, an
// identity check of the hub's answer, and a failure log that says each
// thing once per five minutes.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/messages/bodies.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {

// Code elsewhere tells these failures apart with Is, so the errors built below carry one of them
// as their cause. That lets the message name an address or a retry time while the comparison keeps
// working.
const Error errCloudBodyUnavailable = Error::New("message body not available from the sync server yet");
const Error errCloudBodyBusy = Error::New("sync server busy: body prefetch deferred");
const Error errReauthRequired = Error::New("reauth_required");

namespace {

using std::chrono::milliseconds;
// An open gives a running download 800 ms before it makes a request of its own. The 4 s total
// counts from the start of the open, so a direct request that fails after 1 s leaves the download
// about 3 s.
constexpr Duration kJoinWindow = milliseconds(800);
constexpr Duration kOpenTotalWait = std::chrono::seconds(4);
constexpr Duration kPrefetchJoinWait = std::chrono::seconds(4);
constexpr Duration kUserOpenYield = std::chrono::seconds(5);
constexpr Duration kLogEvery = std::chrono::minutes(5);
constexpr size_t kLogKeysMax = 512;

std::string Trimmed(const std::string& s) { return std::string(TrimUnicodeSpace(s)); }

bool onlyAttachments(const db::EmailDB& row) {
  return (row.HasAttachment || row.AttachmentCount > 0) && Trimmed(row.Preview).empty();
}

}  // namespace

Error ReauthRequiredError(const std::string& address) {
  return Error::WithCause("reauth_required: sign in to " + address + " again", errReauthRequired);
}

Error cloudBodyBusyErr(Duration remaining) {
  if (remaining <= Duration::zero()) return errCloudBodyBusy;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
  // Rounded up, so that a retry after the printed time is not early: 2.3 s gives (2,300,000,000 +
  // 999,999,999) / 1,000,000,000 = 3, and 1 ns gives 1.
  int64_t secs = (ns + 999'999'999) / 1'000'000'000;
  return Error::WithCause(errCloudBodyBusy.Message() + " (retry after " + std::to_string(secs) + "s)",
                          errCloudBodyBusy);
}

// True once the flight is done, false on a timeout. Done does not mean success: a failed download
// ends the wait too, so the caller still has to look at body, under mu.
bool ContentService::cloudBodyFlight::Wait(Duration d) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, d, [&] { return done; });
}

std::optional<EmailBody> ContentService::pendingBody(const std::string& id) {
  std::lock_guard lk(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || !it->second) return std::nullopt;
  return *it->second;
}

// Erases by pointer and not by id alone. If a second download of the same message has put its body
// in pending_ meanwhile, the first one's task finds a different pointer and leaves the newer entry
// to its own task.
void ContentService::removePending(const std::string& id, const std::shared_ptr<const EmailBody>& body) {
  std::lock_guard lk(pending_mu_);
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second == body) pending_.erase(it);
}

// The body enters pending_ before the task starts, so pendingBody can serve it as soon as this
// returns. The entry is removed whether or not the write succeeds.
void ContentService::persistCloudBodyAsync(const std::string& id, const EmailBody& body) {
  auto held = std::make_shared<const EmailBody>(body);
  {
    std::lock_guard lk(pending_mu_);
    pending_[id] = held;
  }
  startTask([this, id, held] {
    if (Error e = db::UpdateEmailBody(*DB, id, held->Plain, held->HTML)) {
      Logf("cloud body: local persist %s: %s", id.c_str(), e.Message().c_str());
    }
    removePending(id, held);
  });
}

void ContentService::logCloudBodyFailure(const std::string& id, const std::string& message_id,
                                         const std::string& account, const std::string& cause) {
  // The cause is part of the key, so a message that starts failing in a new way is logged at once.
  // A suppressed repeat does not renew the time stamp, so a steady failure shows up again once the
  // interval has passed.
  std::string key = message_id + "|" + cause;
  TimePoint now = RealClock().Now();
  {
    std::lock_guard lk(log_mu_);
    auto it = log_at_.find(key);
    if (it != log_at_.end() && now - it->second < kLogEvery) return;
    // Bounds the memory: at 512 keys the whole map is emptied, and a forgotten cause may then be
    // logged again early.
    if (log_at_.size() >= kLogKeysMax) log_at_.clear();
    log_at_[key] = now;
  }
  Logf("cloud body: account=%s email=%s messageId=%s unavailable (cause=%s)", account.c_str(), id.c_str(),
       message_id.c_str(), cause.c_str());
}

Result<EmailBody> ContentService::fetchCloudBodyAs(const db::EmailDB& row, CloudMode mode) {
  std::string mid = row.MessageID.value_or("");
  if (!CrossDevice) {
    logCloudBodyFailure(row.ID, mid, "", "no-sync-service");
    return Fail(errCloudBodyUnavailable);
  }
  if (mid.empty()) {
    logCloudBodyFailure(row.ID, "", "", "no-message-id");
    return Fail(errCloudBodyUnavailable);
  }
  auto acc = db::GetAccount(*DB, row.AccountID);
  if (!acc) {
    logCloudBodyFailure(row.ID, mid, "", "no-account");
    return Fail(errCloudBodyUnavailable);
  }
  const std::string& address = acc->Email;

  // An open registers no flight; it looks for one that a background download has left here. The
  // shared pointer is copied under the lock because the download may erase the map entry while the
  // open still waits on the flight.
  if (mode == CloudMode::kOpen) {
    std::shared_ptr<cloudBodyFlight> flight;
    {
      std::lock_guard lk(pending_mu_);
      auto it = flights_.find(row.ID);
      if (it != flights_.end()) flight = it->second;
    }
    if (flight) return openJoiningWarm(row, flight, address, mid);
    return timedOpen(row, address, mid);
  }

  if (CrossDevice->PrefetchBackoffRemaining(address) <= Duration::zero()) {
    CrossDevice->WaitForUserCloudOpen(kUserOpenYield);
  }
  std::shared_ptr<cloudBodyFlight> flight;
  bool mine = false;
  {
    std::lock_guard lk(pending_mu_);
    // The subscript creates an empty slot for a new id, and the caller that finds it empty becomes
    // the downloader. Lookup and fill happen under one lock, so two concurrent prefetches cannot
    // both take that role.
    auto& slot = flights_[row.ID];
    if (!slot) {
      slot = std::make_shared<cloudBodyFlight>();
      mine = true;
    }
    flight = slot;
  }
  // The entry leaves flights_ before the waiters wake, so a later caller starts afresh instead of
  // joining a finished flight. Both outcomes below call this; without it joiners would sit out
  // their timeouts and the id would stay occupied.
  auto finish = [&](std::optional<EmailBody> body) {
    {
      std::lock_guard lk(pending_mu_);
      auto it = flights_.find(row.ID);
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    {
      std::lock_guard lk(flight->mu);
      flight->body = std::move(body);
      flight->done = true;
    }
    flight->cv.notify_all();
  };
  if (!mine) {
    // A joiner makes no request of its own: a failed download and one that outlasts the 4 s both
    // end in the same unavailable error.
    if (flight->Wait(kPrefetchJoinWait)) {
      std::lock_guard lk(flight->mu);
      if (flight->body) return *flight->body;
    }
    return Fail(errCloudBodyUnavailable);
  }
  auto got = fetchCloudBodyHub(row, address, mid, mode);
  if (!got) {
    finish(std::nullopt);
    return got;
  }
  // The order matters: pending_ is filled, then the flight ends, then the row is written. Joiners
  // do not wait for the database, and pendingBody covers the gap in which there is neither a
  // flight nor a stored row. The write runs in the calling thread, so a prefetch returns after it.
  auto held = std::make_shared<const EmailBody>(*got);
  {
    std::lock_guard lk(pending_mu_);
    pending_[row.ID] = held;
  }
  finish(*got);
  if (Error e = db::UpdateEmailBody(*DB, row.ID, got->Plain, got->HTML)) {
    Logf("cloud body: local persist %s: %s", row.ID.c_str(), e.Message().c_str());
  }
  removePending(row.ID, held);
  return got;
}

Result<EmailBody> ContentService::timedOpen(const db::EmailDB& row, const std::string& account,
                                            const std::string& message_id) {
  auto start = std::chrono::steady_clock::now();
  auto got = fetchCloudBodyHub(row, account, message_id, CloudMode::kOpen);
  auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  ++(got ? Stats->OpenHub : Stats->OpenMiss);
  // Hits and misses both add their time, so a mean over this total has to divide by the two
  // together.
  Stats->HubTotalMillis += ms;
  Stats->maybeLog();
  return got;
}

Result<EmailBody> ContentService::fetchCloudBodyHub(const db::EmailDB& row, const std::string& account,
                                                    const std::string& message_id, CloudMode mode) {
  HubClient::CloudBody got;
  if (mode != CloudMode::kOpen) {
    got =
        CrossDevice->FetchCloudBody(Context::Background(), account, message_id, true, mode == CloudMode::kPriorityWarm);
    // Busy is a deferral, so it returns ahead of the failure log and carries the back-off that is
    // left.
    if (got.Outcome == "busy") return Fail(cloudBodyBusyErr(CrossDevice->PrefetchBackoffRemaining(account)));
  } else {
    CrossDevice->BeginUserCloudBodyOpen();
    got = CrossDevice->FetchCloudBody(Context::Background(), account, message_id, false, false);
    CrossDevice->EndUserCloudBodyOpen();
  }
  if (!got.Outcome.empty()) {
    logCloudBodyFailure(row.ID, message_id, account, got.Outcome);
    if (got.Outcome == "reauth_required") return Fail(ReauthRequiredError(account));
    // The hub has no body to give for a message that is nothing but its
    // attachments (it lists them, and there is no text to preview): the
    // reader shows the files, with nothing to wait for.
    if (mode == CloudMode::kOpen && got.Outcome == "http-404" && onlyAttachments(row)) return EmailBody{};
    return Fail(errCloudBodyUnavailable);
  }
  std::string hub_subject = Trimmed(got.Subject), own = Trimmed(row.Subject);
  // Subjects count only if neither is blank, and are compared trimmed and in lower case: " hello "
  // matches "Hello", while "Invoice 8" for "Invoice 7" is dropped before it can be stored or
  // shown.
  if (!hub_subject.empty() && !own.empty() && ToLowerUnicode(hub_subject) != ToLowerUnicode(own)) {
    Logf(
        "cloud body: DISCARDING mismatched body for email=%s messageId=%s: opened subject=%s but hub resolved "
        "subject=%s",
        row.ID.c_str(), message_id.c_str(), Quote(row.Subject).c_str(), Quote(got.Subject).c_str());
    logCloudBodyFailure(row.ID, message_id, account, "identity-mismatch");
    return Fail(errCloudBodyUnavailable);
  }
  EmailBody body{got.Plain, got.HTML, {}};
  // An open stores in a task so that the reader need not wait; for the warm modes fetchCloudBodyAs
  // does the storing.
  if (mode == CloudMode::kOpen) persistCloudBodyAsync(row.ID, body);
  if (WarmHubImages && !body.HTML.empty()) WarmHubImages(row, body.HTML, mode == CloudMode::kOpen);
  return body;
}

Result<EmailBody> ContentService::openJoiningWarm(const db::EmailDB& row, std::shared_ptr<cloudBodyFlight> flight,
                                                  const std::string& account, const std::string& message_id) {
  auto began = std::chrono::steady_clock::now();
  auto joined = [&]() -> std::optional<EmailBody> {
    std::lock_guard lk(flight->mu);
    return flight->body;
  };
  auto count_joined = [&] {
    ++Stats->OpenJoined;
    Stats->maybeLog();
  };
  if (flight->Wait(kJoinWindow)) {
    if (auto b = joined()) {
      count_joined();
      return *b;
    }
    return timedOpen(row, account, message_id);
  }
  // Race a direct request against the running download. The direct
  // request holds what it uses, so it may finish after this call returned.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<EmailBody>> direct;
  };
  auto race = std::make_shared<Race>();
  db::EmailDB copy = row;
  startTask([this, race, copy, account, message_id] {
    // The request that loses the race is not cancelled. timedOpen still stores and counts its
    // answer, even if the open was already served from the download.
    auto r = timedOpen(copy, account, message_id);
    {
      std::lock_guard lk(race->mu);
      race->direct = std::move(r);
    }
    race->cv.notify_all();
  });
  // The flight wakes the race when it ends.
  bool watching = true;
  // Each round looks at the direct result first. A direct body wins at once; a direct failure is
  // final only if the download has failed too, otherwise the rest of the 4 s goes to the download.
  for (;;) {
    {
      std::unique_lock lk(race->mu);
      if (race->direct) {
        Result<EmailBody> r = *race->direct;
        if (r) return r;
        if (!watching) return r;
        lk.unlock();
        auto left = kOpenTotalWait - (std::chrono::steady_clock::now() - began);
        if (left > Duration::zero() && flight->Wait(left)) {
          if (auto b = joined()) {
            count_joined();
            return *b;
          }
        }
        return r;
      }
    }
    if (watching) {
      std::lock_guard lk(flight->mu);
      if (flight->done) {
        if (flight->body) {
          count_joined();
          return *flight->body;
        }
        watching = false;
      }
    }
    std::unique_lock lk(race->mu);
    // The flight signals its own condition variable and not this one, so the 10 ms timeout is what
    // lets the loop notice a finished download. The direct task wakes it sooner.
    race->cv.wait_for(lk, milliseconds(10), [&] { return race->direct.has_value(); });
  }
}

}  // namespace kestiva::services::content
