/*
 * Keeps the state of one join request on the device and answers questions about it: how it stands,
 * which hub was verified, whether it was approved. The status is not stored but worked out from
 * the recorded facts and a given time, so the order of tests in StatusLocked decides which fact
 * wins. Readers of changing state lock mu_, and methods ending in Locked count on the caller
 * holding it. Export turns an attempt into a plain record that RestoreAttempt checks and rebuilds;
 * the cancel-only pair carries just what names and cancels the request.
 */
#include "core/join/attempt.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"

namespace kestiva::join {
namespace {

constexpr auto kNormalWait = std::chrono::minutes(10);
constexpr auto kLongWait = std::chrono::hours(24);
constexpr auto kChecking = std::chrono::seconds(15);

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Gives for example searches=3 ok=2 lastCandidates=1, then the last error and the rejection counts
// only when there are some.
std::string Diag::String() const {
  std::string s = "searches=" + std::to_string(Searches) + " ok=" + std::to_string(SearchesOK) +
                  " lastCandidates=" + std::to_string(LastCandidates);
  if (!LastError.empty()) s += " lastError=" + Quote(LastError);
  if (!Rejected.empty()) {
    std::vector<std::string> parts;
    for (const auto& [reason, n] : Rejected) parts.push_back(reason + " x" + std::to_string(n));
    s += " rejected=[" + Join(parts, "; ") + "]";
  }
  return s;
}

// Counted from Started and not from the moment of the switch: turning on the long wait after 9
// minutes leaves 23 hours 51 minutes. It can also bring an expired attempt back, since expiry is
// worked out afresh each time.
TimePoint Attempt::DeadlineLocked() const { return Started + (long_ ? kLongWait : kNormalWait); }

void Attempt::SetLongWait() {
  std::lock_guard lock(mu_);
  long_ = true;
}
bool Attempt::LongWait() const {
  std::lock_guard lock(mu_);
  return long_;
}
bool Attempt::Superseded() const {
  std::lock_guard lock(mu_);
  return superseded_;
}
TimePoint Attempt::Deadline() const {
  std::lock_guard lock(mu_);
  return DeadlineLocked();
}
bool Attempt::CanCancel() const {
  std::lock_guard lock(mu_);
  return cancel_secret_.size() == 32;
}
std::vector<std::string> Attempt::HubCandidates() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, c] : cands_) out.push_back(id);
  return out;
}
bool Attempt::Typed() const {
  std::lock_guard lock(mu_);
  return typed_;
}
bool Attempt::Tampered() const {
  std::lock_guard lock(mu_);
  return mismatch_;
}

// A conflict withdraws a hub that had been verified, so callers should ask again rather than keep
// an earlier result.
std::optional<Attempt::Hub> Attempt::VerifiedHub() const {
  std::lock_guard lock(mu_);
  if (!notice_ || conflict_ || notice_->SAS.empty() || notice_->HubPK.size() != 32) return std::nullopt;
  return Hub{notice_->HubID, notice_->HubPK};
}

// An approval counts only together with a notice that has its SAS, and only if both name the same
// hub.
std::optional<Attempt::Approved> Attempt::Approval() const {
  std::lock_guard lock(mu_);
  if (conflict_ || !final_ || final_->Kind != "approved" || !notice_ || notice_->SAS.empty()) return std::nullopt;
  if (final_->HubID != notice_->HubID) return std::nullopt;
  // An answer without a hub key passes on the hub ID alone; one that carries a key must match the
  // notice's key text exactly.
  if (!final_->HubPK.empty() && final_->HubPK != KeyText(notice_->HubPK)) return std::nullopt;
  return Approved{*final_, *notice_};
}

std::string Attempt::BindTag() const {
  std::lock_guard lock(mu_);
  if (!notice_ || conflict_ || !key_) return "";
  // A 32-byte typed key takes precedence over the key from the notice; both are passed as views,
  // so no copy of the key is made here.
  return join::BindTag(typed_key_.size() == 32 ? std::string_view(typed_key_) : std::string_view(notice_->Key),
                       key_->Public());
}

std::string Attempt::DevicePublic() const { return key_ ? key_->Public() : std::string(); }
std::string Attempt::Nonce() const { return nonce_; }

join::Diag Attempt::Diag() const {
  std::lock_guard lock(mu_);
  return join::Diag{searches_, searches_ok_, last_cands_, search_err_, rejected_};
}

Status Attempt::StatusAt(TimePoint now) const {
  std::lock_guard lock(mu_);
  return StatusLocked(now);
}

// The branches run from strongest to weakest: a conflict hides even an approval, a final answer
// outlasts the deadline, and a found notice still reads as expired once time is up. Call with mu_
// held.
Status Attempt::StatusLocked(TimePoint now) const {
  Status s;
  s.RequestID = RequestID;
  const TimePoint deadline = DeadlineLocked();
  s.ExpiresAt = UnixMillis(deadline);
  s.Legacy = legacy_;
  // At exactly the deadline the attempt still counts as live.
  const bool expired = now > deadline;
  if (notice_) {
    s.SAS = notice_->SAS;
    s.HubID = notice_->HubID;
    auto it = cands_.find(notice_->HubID);
    // The ID alone is not enough: a candidate with the same ID but another key does not count as
    // seen.
    s.HubSeen = it != cands_.end() && it->second.hub_pk == notice_->HubPK;
    // Set before the state is chosen, so the superseded branch has to take it back.
    s.CodeReady = !conflict_ && !legacy_ && !final_ && !expired;
  }
  if (conflict_) {
    s.State = "tampered";
    s.Error = ErrTwoHubs.Message();
    // Filled from the notice above; removed so that no caller shows a code or hub that is in
    // dispute.
    s.SAS.clear();
    s.HubID.clear();
  } else if (final_ && final_->Kind == "approved") {
    s.State = "approved";
  } else if (final_) {
    s.State = "denied";
  } else if (superseded_) {
    s.State = "superseded";
    s.CodeReady = false;
  } else if (expired) {
    s.State = "expired";
  } else if (notice_) {
    s.State = "found";
  } else if (long_) {
    // Tested before the 15-second grace period, so a long wait never reports checking, not_found
    // or unreadable.
    s.State = "waiting";
  } else if (now - Started < kChecking) {
    // A default TimePoint means that no search has succeeded. One success is enough for not_found,
    // even if later searches failed.
    s.State = "checking";
  } else if (last_search_ok_ != TimePoint{}) {
    s.State = "not_found";
  } else {
    s.State = "unreadable";
    s.Error = search_err_.empty() ? "the Sent folder of this account could not be read" : search_err_;
  }
  return s;
}

void Attempt::RejectLocked(const Error& err, std::vector<std::string>& reasons) {
  std::string reason = err.Message();
  // Drops the 6 characters of the common prefix to keep the reasons short.
  if (reason.rfind("join: ", 0) == 0) reason = reason.substr(6);
  reasons.push_back(reason);
  // At most 16 different reasons are kept, which bounds the map; those already in it go on
  // counting. The caller's list gets the reason either way.
  if (rejected_.size() < 16 || rejected_.count(reason)) rejected_[reason]++;
}

void Attempt::LogSearchLocked(TimePoint now, const std::function<void(const std::string&)>& logf, int candidates,
                              std::vector<std::string> reasons, const std::string& outcome) {
  if (!logf) return;
  // Sorting makes the same rejections found in another order give the same key, so they count as a
  // repeat.
  std::sort(reasons.begin(), reasons.end());
  const std::string joined = Join(reasons, "; ");
  const std::string key = std::to_string(candidates) + "|" + joined + "|" + outcome;
  // An unchanged result is logged at most once in 60 seconds, while a changed one is logged at
  // once. The first search is logged in any case.
  if (searches_ > 1 && key == last_log_key_ && now - last_log_at_ < std::chrono::seconds(60)) return;
  last_log_key_ = key;
  last_log_at_ = now;
  logf("join: rid=" + RequestID.substr(0, 8) + " search #" + std::to_string(searches_) + " (ok " +
       std::to_string(searches_ok_) + "): " + std::to_string(candidates) + " candidate(s) in Sent, rejected: " +
       (joined.empty() ? "none" : joined) + "; " + outcome);
}

// The record holds the device's private key and the notice key as text, so it must be stored as a
// secret. Search counters and hub candidates are left out and start afresh after a restore.
AttemptRecord Attempt::Export() const {
  std::lock_guard lock(mu_);
  AttemptRecord r;
  r.RequestID = RequestID;
  r.Email = Email;
  r.DeviceName = DeviceName;
  r.Started = UnixMillis(Started);
  r.Long = long_;
  if (key_) r.Priv = KeyText(key_->Private());
  r.Nonce = KeyText(nonce_);
  r.Mismatch = mismatch_;
  r.Conflict = conflict_;
  r.Superseded = superseded_;
  // Left at its default when no search has succeeded, which RestoreAttempt reads back as the same
  // state.
  if (last_search_ok_ != TimePoint{}) r.LastSearchOK = UnixMillis(last_search_ok_);
  if (cancel_secret_.size() == 32) r.CancelSecret = keys::Hex(cancel_secret_);
  if (notice_) {
    r.NoticeHubID = notice_->HubID;
    r.NoticeHubPK = KeyText(notice_->HubPK);
    r.NoticeKey = KeyText(notice_->Key);
    r.NoticeSAS = notice_->SAS;
  }
  if (typed_key_.size() == 32) r.TypedKey = KeyText(typed_key_);
  r.Final = final_;
  return r;
}

AttemptRecord Attempt::ExportCancelOnly() const {
  std::lock_guard lock(mu_);
  AttemptRecord r;
  r.RequestID = RequestID;
  r.Email = Email;
  r.Started = UnixMillis(Started);
  if (cancel_secret_.size() == 32) r.CancelSecret = keys::Hex(cancel_secret_);
  return r;
}

Result<std::shared_ptr<Attempt>> RestoreAttempt(const AttemptRecord& r) {
  if (!ValidRequestID(r.RequestID) || r.Started <= 0) return Fail(ErrBadRequest);
  auto priv = DecodeKey(r.Priv, 32);
  if (!priv) return Fail(priv.error());
  auto key = DeviceKey::FromPrivate(*priv);
  // Wiped before the result is checked, so the decoded key is cleared on failure too.
  keys::Wipe(*priv);
  if (!key) return Fail(key.error());
  auto nonce = DecodeKey(r.Nonce, 16);
  if (!nonce) return Fail(nonce.error());
  auto a = std::make_shared<Attempt>();
  a->RequestID = r.RequestID;
  a->Email = r.Email;
  a->DeviceName = r.DeviceName;
  a->Started = FromUnixMillis(r.Started);
  a->key_ = std::move(*key);
  a->nonce_ = std::move(*nonce);
  a->long_ = r.Long;
  a->mismatch_ = r.Mismatch;
  a->conflict_ = r.Conflict;
  a->superseded_ = r.Superseded;
  if (r.LastSearchOK > 0) a->last_search_ok_ = FromUnixMillis(r.LastSearchOK);
  // A missing or malformed cancel secret does not fail the restore; CanCancel then returns false.
  if (auto cs = keys::DecodeHex(r.CancelSecret); cs && cs->size() == 32) a->cancel_secret_ = std::move(*cs);
  // The hub ID marks that a notice was saved. From there the key, hub key and SAS must all be
  // good, as half a notice would pass for a verified one.
  if (!r.NoticeHubID.empty()) {
    auto hub_pk = DecodeKey(r.NoticeHubPK, 32);
    auto k = DecodeKey(r.NoticeKey, 32);
    if (!hub_pk || !k || r.NoticeSAS.empty()) return Fail(ErrBadRequest);
    a->notice_ = VerifiedNotice{r.NoticeHubID, std::move(*hub_pk), std::move(*k), r.NoticeSAS};
  }
  if (!r.TypedKey.empty()) {
    auto tk = DecodeKey(r.TypedKey, 32);
    // Relies on the notice being restored first: a typed key without one is refused.
    if (!tk || !a->notice_) return Fail(ErrBadRequest);
    a->typed_key_ = keys::Secret(*tk);
    a->typed_ = true;
  }
  // A final answer without a notice is dropped, not refused, and the attempt comes back as
  // undecided.
  if (r.Final && a->notice_) a->final_ = r.Final;
  return a;
}

// No device key is restored, so DevicePublic and BindTag give empty text. Unlike in
// RestoreAttempt, the cancel secret is required here.
Result<std::shared_ptr<Attempt>> RestoreCancelOnly(const AttemptRecord& r) {
  if (!ValidRequestID(r.RequestID) || r.Started <= 0) return Fail(ErrBadRequest);
  auto cs = keys::DecodeHex(r.CancelSecret);
  if (!cs || cs->size() != 32) return Fail(ErrNoCancelSecret);
  auto a = std::make_shared<Attempt>();
  a->RequestID = r.RequestID;
  a->Email = r.Email;
  a->Started = FromUnixMillis(r.Started);
  a->cancel_secret_ = std::move(*cs);
  return a;
}

}  // namespace kestiva::join
