/*
 * Moves an Attempt from request to final answer through state kept in the Attempt itself, guarded
 * by its mu_. Check runs one step in a fixed order: the mailbox search may yield notice_, the
 * relay poll yields sealed blobs that are sorted into cands_, unplaced_ or final_, and
 * SettleLocked then joins notice and answer. SubmitCode is a second way to final_, through a code
 * exchange with the notice's hub. Methods ending in Locked expect the caller to hold mu_. Check
 * keeps it during its network calls, while SubmitCode and Cancel copy what they need and release
 * it first.
 */
#include "core/join/client.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/keys/bytes.h"

namespace kestiva::join {
namespace {

constexpr size_t kMaxAnswersBody = 262144;
constexpr size_t kMaxSmallBody = 4096;
constexpr size_t kMaxCodeReply = 16384;
// The limit counts hubs known before a verified notice. PlaceCandidateLocked lets the notice's hub
// in above it, so cands_ can reach nine entries.
constexpr size_t kMaxCandidates = 8;
constexpr size_t kMaxUnplaced = 64;

// Keeps log lines short: only the first 8 characters of the request id are written, enough to
// match the lines of one attempt.
std::string Prefix(const std::string& rid) { return rid.substr(0, 8); }

net::Request JSONPost(const std::string& url, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

Error MakeCodeError(const Error& err, int tries_left) {
  return Error::WithPayload(err.Message(), CodeError{tries_left}, err);
}

const CodeError* FindCodeError(const Error& err) { return FindPayload<CodeError>(err); }

TimePoint Client::NowTime() const { return Now != nullptr ? Now->Now() : RealClock().Now(); }

// Trimming comes first, because a space after the last slash would stop the loop at once: " base/
// " becomes "base/" and then "base". Callers append paths that begin with "/", so no slash may
// remain here.
std::string Client::Relay() const {
  std::string r(TrimSpace(RelayURL));
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

void Client::Log(const std::string& line) const {
  if (Logf) Logf(line);
}

Result<net::Response> Client::Do(const Context& ctx, net::Request req) {
  if (HTTP) return HTTP->RoundTrip(ctx, std::move(req));
  // One fallback transport is made on first need and shared by every Client without its own HTTP.
  static const auto fallback = std::make_shared<net::ClientRoundTripper>(net::HTTPClient(std::chrono::seconds(20)));
  return fallback->RoundTrip(ctx, std::move(req));
}

Result<std::shared_ptr<Attempt>> Client::Start(const Context& ctx, const std::string& address,
                                               const std::string& device_name,
                                               const std::vector<std::string>& exclude_hubs) {
  const std::string relay = Relay();
  if (relay.empty()) return Fail(Error::New("join: no relay configured"));
  auto key = DeviceKey::New();
  if (!key) return Fail(key.error());
  std::string nonce = RandomBytes(16);
  // The relay gets only CancelHash of this value in the request. Cancel later sends the value
  // itself, which must hash to the same text.
  std::string cancel = RandomBytes(32);
  Request req{std::string(TrimSpace(address)), KeyText(key->Public()), CleanDeviceName(device_name), KeyText(nonce),
              exclude_hubs, CancelHash(cancel)};
  auto resp = Do(ctx, JSONPost(relay + "/join/request", RequestJSON(req)));
  if (!resp) {
    // The outer message adds the transport detail, while the inner cause ends in
    // ErrRelayUnreachable so that Is still recognises the error.
    return Fail(Error::WithCause(ErrRelayUnreachable.Message() + ": " + resp.error().Message(),
                                 Error::WithCause(resp.error().Message(), ErrRelayUnreachable)));
  }
  if (resp->status == 409) return Fail(MakeBusyError(ParseBusy(*resp).RetryAfter));
  if (resp->status != 202) {
    return Fail(Error::WithCause(ErrRelayAnswered.Message() + " (HTTP " + std::to_string(resp->status) + ")",
                                 ErrRelayAnswered));
  }
  std::string rid;
  // A body over 4096 bytes is not parsed at all. It leaves rid empty and ends in the same error as
  // a missing or malformed id.
  if (resp->body.size() <= kMaxSmallBody) {
    auto j = ParseJSON(resp->body);
    if (j && j->is_object() && j->contains("requestId") && j->at("requestId").is_string()) {
      rid = j->at("requestId").get<std::string>();
    }
  }
  if (!ValidRequestID(rid)) {
    return Fail(Error::WithCause(ErrRelayAnswered.Message() + ": no request id in the answer", ErrRelayAnswered));
  }
  // The attempt exists only once the relay has accepted the request and returned a valid id.
  // Started is read after that answer, so the deadline and the search window do not include the
  // time the request took.
  auto a = std::make_shared<Attempt>();
  a->RequestID = rid;
  a->Email = req.Email;
  a->DeviceName = req.DeviceName;
  a->Started = NowTime();
  a->key_ = std::move(*key);
  a->nonce_ = std::move(nonce);
  a->cancel_secret_ = std::move(cancel);
  return a;
}

// Uses only the stored state and the present time and sends nothing. The state can still change
// between two calls without a Check, for example when a time limit passes.
Status Client::Peek(const Attempt& a) const { return a.StatusAt(NowTime()); }

// Runs only while notice_ is empty. It verifies each candidate against this device's key and
// nonce, and sets notice_ only after the whole list has been read without finding two hubs.
void Client::SearchLocked(const Context& ctx, Attempt& a, Mailbox& mailbox, TimePoint now) {
  // The window opens two minutes before the start. In a long wait it moves up to ten minutes
  // before the last successful search, but never backwards. With a start at 12:00 and a success at
  // 12:05, 11:55 is earlier than 11:58, so 11:58 stays; a success at 12:30 moves it to 12:20.
  TimePoint since = a.Started - std::chrono::minutes(2);
  if (a.long_ && a.last_search_ok_ != TimePoint{} && a.last_search_ok_ - std::chrono::minutes(10) > since) {
    since = a.last_search_ok_ - std::chrono::minutes(10);
  }
  a.searches_++;
  auto found = mailbox.SentNotices(ctx, since, a.RequestID);
  if (!found) {
    // The mailbox's error text may quote the account's address, so it is masked once here, before
    // it reaches both the status and the log.
    const std::string masked = RedactIn(found.error().Message(), a.Email);
    a.search_err_ = "could not read the Sent folder: " + masked;
    a.LogSearchLocked(now, Logf, 0, {}, "error: " + masked);
    return;
  }
  a.searches_ok_++;
  a.last_cands_ = static_cast<int>(found->size());
  // Moved only on success. If a failed search moved it, the long-wait window could skip messages
  // that were never read.
  a.last_search_ok_ = now;
  a.search_err_.clear();
  std::vector<std::string> reasons;
  std::optional<VerifiedNotice> kept;
  for (const Candidate& c : *found) {
    auto v = VerifyCandidate(c, a.Email, a.RequestID, a.key_->Public(), a.nonce_);
    if (!v) {
      // The mark stays even if a later candidate verifies. Unlike conflict_, it does not end the
      // attempt.
      if (Is(v.error(), ErrNoticeMismatch)) a.mismatch_ = true;
      a.RejectLocked(v.error(), reasons);
      continue;
    }
    // The first verified notice is kept and a repeat from the same hub and key changes nothing. A
    // different id or key ends the search before notice_ is set, so neither hub is preferred.
    if (!kept) {
      kept = std::move(*v);
    } else if (v->HubID != kept->HubID || v->HubPK != kept->HubPK) {
      a.conflict_ = true;
      a.mismatch_ = true;
      a.RejectLocked(ErrTwoHubs, reasons);
      a.LogSearchLocked(now, Logf, static_cast<int>(found->size()), reasons,
                        "tampered: notices from hub " + kept->HubID + " and hub " + v->HubID);
      return;
    }
  }
  std::string outcome = "none verified";
  if (kept) {
    outcome = "notice verified, hub " + kept->HubID;
    a.notice_ = std::move(*kept);
    // An answer of this hub that found no room before is placed now.
    for (auto it = a.unplaced_.begin(); it != a.unplaced_.end(); ++it) {
      // Both id and key must match, because another answer may carry the same hub id. With notice_
      // already set, PlaceCandidateLocked no longer applies the limit to this hub. The loop stops
      // after the erase, which has made the iterator invalid.
      if (it->first == a.notice_->HubID && it->second.hub_pk == a.notice_->HubPK) {
        auto c = std::move(*it);
        a.unplaced_.erase(it);
        const std::string hub_id = c.first;
        PlaceCandidateLocked(a, hub_id, std::move(c.second.hub_pk), std::move(c.second.ans));
        break;
      }
    }
  }
  a.LogSearchLocked(now, Logf, static_cast<int>(found->size()), reasons, outcome);
}

Result<Client::Fetched> Client::FetchAnswers(const Context& ctx, const Attempt& a) {
  net::Request req;
  req.method = "GET";
  req.url = Relay() + "/join/answer/" + a.RequestID;
  auto resp = Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  Fetched out;
  // No content means no answers yet, which is a success with an empty list and not an error.
  if (resp->status == 204) return out;
  if (resp->status != 200) return Fail(Errorf("join: answer mailbox %d", resp->status));
  // A longer body is cut at the limit, which normally leaves broken JSON and so a parse error.
  auto j = ParseJSON(std::string_view(resp->body).substr(0, kMaxAnswersBody));
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("join: answer mailbox: not an object"));
  if (j->contains("state") && j->at("state").is_string()) out.state = j->at("state").get<std::string>();
  if (j->contains("answers") && j->at("answers").is_array()) {
    for (const Json& s : j->at("answers")) {
      // A bad entry is skipped alone, so one malformed blob does not cost the valid answers beside
      // it.
      if (!s.is_string()) continue;
      auto blob = encryption::Base64Decode(s.get<std::string>());
      if (blob && blob->size() == kAnswerSize) out.blobs.push_back(std::move(*blob));
    }
  }
  return out;
}

void Client::PlaceCandidateLocked(Attempt& a, const std::string& hub_id, std::string hub_pk, Answer ans) {
  auto it = a.cands_.find(hub_id);
  if (it != a.cands_.end()) {
    // A hub already listed is replaced only by an approved answer. A "pending" that arrives after
    // "approved" therefore cannot undo it.
    if (ans.Kind == "approved") it->second = Attempt::HubCandidate{std::move(hub_pk), std::move(ans)};
    return;
  }
  const bool notice_hub = a.notice_ && a.notice_->HubID == hub_id && a.notice_->HubPK == hub_pk;
  if (a.cands_.size() >= kMaxCandidates && !notice_hub) {
    if (!a.notice_) {
      // Older entries of this hub go, except an approved one when the new answer is not approved.
      // That approved entry then stays ahead of the new one, and SearchLocked takes the first
      // match. This must run before the next line moves ans.
      std::erase_if(a.unplaced_, [&](const auto& e) { return e.first == hub_id && (ans.Kind == "approved" || e.second.ans.Kind != "approved"); });
      a.unplaced_.emplace_back(hub_id, Attempt::HubCandidate{std::move(hub_pk), std::move(ans)});
      if (a.unplaced_.size() > kMaxUnplaced) a.unplaced_.erase(a.unplaced_.begin());
    }
    return;
  }
  Log("join: rid=" + Prefix(a.RequestID) + " sync server " + hub_id + " answered (" + ans.Kind + ")");
  a.cands_[hub_id] = Attempt::HubCandidate{std::move(hub_pk), std::move(ans)};
}

// Tries version 2 first, which needs no notice. A version 1 answer opens only with the notice's
// key, so before a notice is verified it is dropped. It never enters cands_: "pending" marks the
// hub as legacy, while "approved" or "denied" becomes final at once.
void Client::TakeBlobLocked(Attempt& a, const std::string& blob) {
  auto v2 = a.key_->OpenAnswerV2(blob, a.RequestID);
  if (!v2) {
    if (!a.notice_) return;
    auto v1 = a.key_->OpenAnswer(blob, a.RequestID, a.notice_->Key, a.notice_->HubPK);
    if (!v1 || v1->HubID != a.notice_->HubID || v1->SAS != a.notice_->SAS) return;
    if (v1->Kind == "pending") {
      a.legacy_ = true;
    } else if (v1->Kind == "approved" || v1->Kind == "denied") {
      a.final_ = std::move(*v1);
    }
    return;
  }
  // Copied first, because the answer that holds this id is moved in the next call.
  const std::string hub_id = v2->first.HubID;
  PlaceCandidateLocked(a, hub_id, std::move(v2->second), std::move(v2->first));
}

// Makes an approval final only when the notice's hub has answered "approved" with the notice's own
// key and the sealed code opens with the notice key. Otherwise nothing changes and a later Check
// tries again.
void Client::SettleLocked(Attempt& a) {
  if (a.final_ || !a.notice_ || a.conflict_) return;
  auto it = a.cands_.find(a.notice_->HubID);
  if (it == a.cands_.end() || it->second.ans.Kind != "approved" || it->second.hub_pk != a.notice_->HubPK) return;
  auto code = OpenSealedCode(&it->second.ans, a.notice_->Key);
  if (!code) {
    Log("join: rid=" + Prefix(a.RequestID) + " the approved answer of " + a.notice_->HubID +
        " does not open with the notice key");
    return;
  }
  Answer final = it->second.ans;
  final.PairCode = std::move(*code);
  final.SAS = a.notice_->SAS;
  a.final_ = std::move(final);
  Log("join: rid=" + Prefix(a.RequestID) + " approved by " + a.notice_->HubID +
      " from the Sent notice (no second device needed)");
}

Status Client::Check(const Context& ctx, Attempt& a, Mailbox* mailbox) {
  std::lock_guard lock(a.mu_);
  const TimePoint now = NowTime();
  // An ended attempt makes no network call, nor does a cancel-only one, which has no key. The
  // comparison is strict, so a step exactly at the deadline still runs.
  if (!a.key_ || a.conflict_ || a.final_ || a.superseded_ || now > a.DeadlineLocked()) return a.StatusLocked(now);
  const auto search_period = a.long_ ? std::chrono::seconds(20) : std::chrono::seconds(3);
  const auto poll_period = a.long_ ? std::chrono::seconds(15) : std::chrono::seconds(2);
  if (!a.notice_ && mailbox != nullptr && (a.last_search_ == TimePoint{} || now - a.last_search_ >= search_period)) {
    // Set before the search, so a failing mailbox is also asked just once per period.
    a.last_search_ = now;
    SearchLocked(ctx, a, *mailbox, now);
  }
  if (a.conflict_) return a.StatusLocked(now);
  if (!Relay().empty() && (a.last_poll_ == TimePoint{} || now - a.last_poll_ >= poll_period)) {
    a.last_poll_ = now;
    // A failed fetch leaves the state as it was, and the next poll comes after the full period.
    auto fetched = FetchAnswers(ctx, a);
    if (fetched) {
      if (fetched->state == "superseded") {
        a.superseded_ = true;
        Log("join: rid=" + Prefix(a.RequestID) +
            " superseded at the relay: a newer request for this address replaced it");
        return a.StatusLocked(now);
      }
      for (const auto& blob : fetched->blobs) TakeBlobLocked(a, blob);
    }
  }
  SettleLocked(a);
  return a.StatusLocked(now);
}

Error Client::SubmitCode(const Context& ctx, Attempt& a, const std::string& typed,
                         const std::function<std::string(const std::string& hub_id)>& hub_url) {
  // Every character but 0 to 9 is dropped, so "12 34-56" gives "123456". Any count other than six
  // is refused here, without using up a try at the hub.
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 6) return MakeCodeError(ErrTypeSixDigits, -1);
  std::string device_pub, rid, hub_pk, hub_id, sas, notice_key;
  {
    // Copies all that the exchange needs and then unlocks, so hub_url and the network run do not
    // block Check or a status read.
    std::lock_guard lock(a.mu_);
    if (a.final_) return {};
    if (!a.key_ || !a.notice_ || a.conflict_ || a.legacy_ || a.notice_->SAS.empty()) {
      return MakeCodeError(ErrNoVerifiedNotice, -1);
    }
    device_pub = a.key_->Public();
    rid = a.RequestID;
    hub_pk = a.notice_->HubPK;
    hub_id = a.notice_->HubID;
    sas = a.notice_->SAS;
    notice_key = a.notice_->Key;
  }
  std::string base = hub_url ? hub_url(hub_id) : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return MakeCodeError(ErrHubUnreachable, -1);
  PakeClient pake = PakeClient::New(digits, rid, device_pub);
  // The proof is computed from the notice key, the request id, the device key and this exact PAKE
  // message, so it belongs to this run alone.
  CodeRequest creq{rid, KeyText(pake.Message()), CodeRunProof(notice_key, rid, device_pub, pake.Message())};
  auto resp = Do(ctx, JSONPost(base + "/join/code", CodeRequestJSON(creq)));
  if (!resp) {
    Log("join: rid=" + Prefix(rid) + " code run with " + hub_id + ": " + resp.error().Message());
    return MakeCodeError(ErrHubUnreachable, -1);
  }
  CodeReply reply = ParseCodeReply(std::string_view(resp->body).substr(0, kMaxCodeReply));
  // The error text in the body is looked at before the status, so these two cases keep their
  // meaning whatever HTTP status comes with them.
  if (reply.Error == "too_many") return MakeCodeError(ErrTooManyCodes, 0);
  if (reply.Error == "not_found" || resp->status == 404) return MakeCodeError(ErrRequestEnded, -1);
  if (resp->status != 200) {
    Log("join: rid=" + Prefix(rid) + " code run with " + hub_id + " answered " + std::to_string(resp->status));
    return MakeCodeError(ErrHubUnreachable, -1);
  }
  auto y = DecodeKey(reply.Y, 32);
  auto confirm = DecodeKey(reply.Confirm, 32);
  std::string_view box_text = TrimSpace(reply.Box);
  while (!box_text.empty() && box_text.back() == '=') box_text.remove_suffix(1);
  auto box = keys::DecodeBase64URL(box_text);
  // Starts as a mismatch, so a reply with a missing or malformed field is treated like a wrong
  // code.
  Result<PakeResult> result = Fail(ErrCodeMismatch);
  if (y && confirm && box) result = pake.Finish(*y, *confirm, *box);
  if (!result) {
    Log("join: rid=" + Prefix(rid) + " code run with " + hub_id + ": the code did not match (" +
        std::to_string(reply.TriesLeft) + " tries left)");
    if (reply.TriesLeft > 0) return MakeCodeError(ErrWrongCode, reply.TriesLeft);
    return MakeCodeError(ErrTooManyCodes, 0);
  }
  // A finished exchange shows that the other side knew the code, not that it is the expected hub.
  // Its id and key must both equal those of the notice before anything is stored.
  if (result->HubID != hub_id || result->HubPK != hub_pk) {
    Log("join: rid=" + Prefix(rid) + " the hub that checked the code is not the hub of the Sent notice (" + hub_id +
        "); nothing pinned");
    return MakeCodeError(ErrWrongHub, -1);
  }
  {
    std::lock_guard lock(a.mu_);
    // The lock was released during the exchange, so a Check may have settled the attempt
    // meanwhile. That answer is then kept and the call still succeeds.
    if (!a.final_ && a.notice_ && a.notice_->HubID == hub_id && a.notice_->HubPK == hub_pk) {
      Answer final;
      final.V = 2;
      final.Kind = "approved";
      final.RequestID = rid;
      final.HubID = hub_id;
      final.HubPK = KeyText(hub_pk);
      final.PairCode = result->PairCode;
      final.SAS = sas;
      a.final_ = std::move(final);
      a.typed_ = true;
      a.typed_key_ = result->BindKey;
    }
  }
  Log("join: rid=" + Prefix(rid) + " approved by " + hub_id + " with the typed code (the hub of the Sent notice)");
  return {};
}

Error Client::Cancel(const Context& ctx, Attempt* a) {
  const std::string relay = Relay();
  if (relay.empty()) return Error::New("join: no relay configured");
  if (a == nullptr || !ValidRequestID(a->RequestID)) return ErrBadRequest;
  std::string secret;
  {
    std::lock_guard lock(a->mu_);
    secret = a->cancel_secret_;
  }
  // A restored attempt may have no usable secret; it is refused before any request is sent.
  if (secret.size() != 32) return ErrNoCancelSecret;
  OrderedJson j;
  j["requestId"] = a->RequestID;
  j["cancelSecret"] = keys::Hex(secret);
  // Wipes this local copy only. The attempt keeps its own secret, so Cancel can be called again.
  keys::Wipe(secret);
  auto resp = Do(ctx, JSONPost(relay + "/join/cancel", DumpJSON(j)));
  if (!resp) return Wrap("join: relay", resp.error());
  if (resp->status >= 300) return Errorf("join: cancel answered %d", resp->status);
  return {};
}

}  // namespace kestiva::join
