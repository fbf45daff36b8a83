// What rides along with a feed page: the hub's notices of triage changes
// and sends it gave up on (told to the user, a failed send marked for
// retry), the AI artifacts of the account's group (stored once per group),
// the account's health at the hub, and the tag feed the hub computes.
#include <charconv>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/agent/agent.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/resolve.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/sends.h"
#include "core/db/senders/tag_feed.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/failures.h"
#include "core/services/send/send.h"
#include "core/services/sync/conn/status.h"

namespace kestiva::services::cloudpull {

namespace {

// Failures go to the page in events of at most this many: 120 of them make events of 50, 50 and
// 20.
constexpr size_t kFailureChunk = 50;
// One pull reads at most this many pages. The cursor is stored after each page, so a longer feed
// goes on from there at the next pull.
constexpr int kTagPages = 8;
// The least time between two tries at an account's parked tags, except right after a page that
// parked more.
constexpr Duration kPendingTagsEvery = std::chrono::seconds(15);

// Reads a stored cursor. The whole trimmed text must be one number that fits: " 42 " gives 42,
// while "", "42x" and an overflowing value give 0, which callers take as the start of the feed.
int64_t Num(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

// These kinds are compared with the latest stored output before they are stored, and only they
// make applyAgentOutputs return true.
bool IsEditionKind(const std::string& kind) { return kind == "edition.summary" || kind == "edition.topics"; }

}  // namespace

// The "not found" reason is looked for anywhere in `detail` and before `kind` is considered,
// because the sentences by kind say that the email is still there or that the change was undone.
std::string triageRollbackMessage(const std::string& kind, const std::string& subject, const std::string& detail) {
  const std::string what = TrimSpace(subject).empty() ? "an email" : Quote(subject);
  // The hub looked for a message it did not hold, and the provider had none.
  if (detail.find(operations::errCloudTriageGone.Message()) != std::string::npos) {
    const char* verb = kind == "delete" ? "delete " : kind == "move" ? "move " : "update ";
    return std::string("Couldn't ") + verb + what +
           " at your mail provider \xE2\x80\x94 your sync server could not find it in your mailbox there.";
  }
  if (kind == "delete") return "Couldn't delete " + what + " at your mail provider \xE2\x80\x94 the email is still there.";
  if (kind == "move") return "Couldn't move " + what + " at your mail provider \xE2\x80\x94 the change has been undone.";
  if (kind == "set_flag") {
    return "Couldn't update " + what + " at your mail provider \xE2\x80\x94 the change has been undone.";
  }
  return "Couldn't apply a change to " + what + " at your mail provider \xE2\x80\x94 it has been undone.";
}

// Turns the general send failure sentence into one that names the mail: a reason of "Not sent —
// mailbox full." becomes the quoted subject followed by "was not sent — mailbox full."
std::string hubSendFailureToast(const std::string& subject, const std::string& detail, const std::string& outcome) {
  const std::string trimmed(TrimSpace(subject));
  const std::string what = trimmed.empty() ? "Your email" : Quote(trimmed);
  const std::string reason = send::sendFailureMessage("sync server could not send: " + detail, outcome);
  constexpr std::string_view kNotSent = "Not sent \xE2\x80\x94 ";
  // A reason with another opening is kept whole behind the subject, so its own statement of what
  // happened is not replaced by "was not sent".
  if (reason.rfind(kNotSent, 0) != 0) return what + ": " + reason;
  std::string why = reason.substr(kNotSent.size());
  // The closing line adds a full stop, so the reason's own one goes first.
  if (!why.empty() && why.back() == '.') why.pop_back();
  return what + " was not sent \xE2\x80\x94 " + why + ".";
}

// The record is decoded and encoded again rather than stored as received, so what is kept is in a
// form this build can read back.
std::string noticeOutcome(const nlohmann::json& notice) {
  auto it = notice.find("outcome");
  if (it == notice.end() || !it->is_object()) return "";
  auto o = DecodeAttemptOutcome(it->dump());
  return o ? EncodeAttemptOutcome(*o) : "";
}

// The count of marked rows decides whose send it was: above 0 this device's, 0 another device's. A
// database error is only logged and sets neither Reply nor HeldElsewhere, so the caller still gets
// a result to tell the user about.
HubSendFailure markHubSendFailed(db::Database& db, int64_t account_id, const std::string& message_id,
                                 const std::string& detail, const std::string& outcome) {
  HubSendFailure out;
  if (TrimSpace(message_id).empty()) return out;
  // The shortened text is what gets stored and judged; the caller words its message from the full
  // `detail`.
  const std::string text(CutUTF8("sync server could not send: " + detail, 500));
  auto marked = db::MarkConfirmedSendFailed(db, account_id, message_id, text, outcome);
  if (!marked) {
    Logf("send: mark hub-failed send %s: %s", message_id.c_str(), marked.error().Message().c_str());
  } else if (*marked > 0) {
    out.MayHaveGone = operations::sendOutcomeUnknown(outcome, text);
    // The lookup goes by Message-ID alone, so rows of other accounts and rows not in the failed
    // state are passed over. If it fails, Reply stays empty and the caller undoes no answer.
    if (auto states = db::SendOpStates(db, {message_id})) {
      for (const auto& st : *states) {
        if (st.AccountID != account_id || st.State != db::kOpFailed) continue;
        if (auto payload = db::ParseSendPayload(st.Payload); payload && payload->RSVP) out.Reply = std::move(*payload);
      }
    }
  } else {
    // Another device's send (the phone's): this device's outbox counts and
    // lists it all the same, so the failure is not seen only where it was sent.
    out.HeldElsewhere = true;
    auto recorded = db::RecordHubHeldFailedSend(db, account_id, message_id, text, outcome);
    if (!recorded) {
      Logf("send: record hub-failed send %s: %s", message_id.c_str(), recorded.error().Message().c_str());
    } else if (*recorded) {
      Logf("send: hub could not send %s from another device; it is in this device's outbox as failed",
           message_id.c_str());
    }
  }
  // Reached for own and foreign sends alike, and after a failed marking too. Without a local Sent
  // copy Subject stays "", and the toast then says "Your email".
  auto placeholder = db::SentPlaceholderForMessageID(db, account_id, message_id);
  if (!placeholder || !*placeholder) return out;
  if (auto row = db::GetEmail(db, (*placeholder)->ID)) out.Subject = row->Subject;
  return out;
}

// Handles each notice above the stored cursor once: with the cursor at 7 and ids 6, 8 and 9, it
// takes 8 and 9 and stores 9. Failed sends are marked in the database while the entries are built,
// so the outbox is up to date before the page hears of them.
void CloudPuller::applyTriageFailures(const nlohmann::json& list, const db::Account& account) {
  if (!list.is_array() || list.empty()) return;
  const int64_t cursor = Num(triageFailureCursor(account));
  int64_t highest = cursor;
  std::vector<nlohmann::json> entries;
  for (const auto& n : list) {
    if (!n.is_object()) continue;
    const int64_t id = Field<int64_t>(n, "id");
    // Compared with the cursor as it was at the start, not with `highest`, so the order of the
    // list does not matter: 9 followed by 8 still handles both.
    if (id <= cursor) continue;
    const std::string mid = Field<std::string>(n, "messageId");
    const std::string kind = Field<std::string>(n, "kind");
    const std::string detail = Field<std::string>(n, "detail");
    const std::string subject = Field<std::string>(n, "subject");
    Logf("cloudpull: account %s: server rolled back a %s triage for %s: %s", account.Email.c_str(), kind.c_str(),
         Quote(mid).c_str(), detail.c_str());
    highest = std::max(highest, id);
    nlohmann::json entry{{"account_id", account.ID}, {"kind", kind}, {"email_id", mid}, {"detail", detail}};
    if (kind == "send") {
      const std::string outcome = noticeOutcome(n);
      // Must run before the message is worded, since it supplies the fallback subject, the
      // invitation reply and whether the send may have gone out.
      const HubSendFailure local = markHubSendFailed(*DB, account.ID, mid, detail, outcome);
      const std::string named = TrimSpace(subject).empty() ? local.Subject : subject;
      if (local.HeldElsewhere) entry["held_elsewhere"] = true;
      entry["message"] = hubSendFailureToast(named, detail, outcome);
      if (local.Reply) {
        // One that may have reached the organiser keeps its answer, and the
        // words say so; a later answer given since stands.
        const bool undone = !local.MayHaveGone && (!RevertCalendarRSVP || RevertCalendarRSVP(*local.Reply));
        // The reply wording is used when the answer was undone or the mail may have arrived; in
        // the latter case the revert is not even called. When the revert returns false, the plain
        // send message from above stays.
        if (undone || local.MayHaveGone) {
          entry["message"] =
              operations::rsvpReplyFailureMessage(local.Reply->RSVP->Summary, "sync server could not send: " + detail,
                                                  outcome);
        }
      }
      // Told as a send, so that the page follows it in the outbox under its
      // subject: a send made on another device has no copy here to name it.
      entry["rfc_message_id"] = mid;
      entry["subject"] = named;
    } else {
      std::string named = subject;
      // The hub names no subject for a message it does not hold.
      if (TrimSpace(named).empty() && !mid.empty()) {
        // Best effort: when the message is not here either, the sentence speaks of "an email".
        if (auto id = db::ResolveEmailIDByMessage(*DB, account.Email, mid); id && *id) {
          if (auto e = db::GetEmail(*DB, **id)) named = e->Subject;
        }
      }
      entry["message"] = triageRollbackMessage(kind, named, detail);
    }
    entries.push_back(std::move(entry));
  }
  for (size_t i = 0; i < entries.size(); i += kFailureChunk) {
    const size_t end = std::min(entries.size(), i + kFailureChunk);
    Host->Emit("operations:failed", nlohmann::json{{"failures", std::vector<nlohmann::json>(entries.begin() + i,
                                                                                          entries.begin() + end)}});
  }
  // Stored after the events went out, so a stop in between tells the user twice rather than not at
  // all.
  if (highest > cursor) put(TriageFailKey(account.ID), std::to_string(highest));
}

// The cursor belongs to the group, not the account. When two accounts of a group receive the same
// outputs, the first stores them and moves the cursor, and the second finds every id at or below
// it. An account without a group (0) has no place to store them.
bool CloudPuller::applyAgentOutputs(const nlohmann::json& list, const db::Account& account) {
  if (!list.is_array() || list.empty() || account.GroupID == 0) return false;
  // Held from reading the cursor to writing it. Otherwise two accounts of one group pulled at the
  // same time would both read the old cursor and store the same outputs.
  std::lock_guard lk(agent_out_mu_);
  const int64_t cursor = Num(agentOutputCursor(account));
  int64_t highest = cursor;
  bool edition = false;
  for (const auto& n : list) {
    if (!n.is_object()) continue;
    const int64_t id = Field<int64_t>(n, "id");
    if (id <= cursor) continue;
    // Raised before the checks below, so an entry that they skip does not hold the cursor back.
    highest = std::max(highest, id);
    db::AgentOutput out;
    out.GroupID = account.GroupID;
    out.Kind = Field<std::string>(n, "kind");
    out.SubjectKey = Field<std::string>(n, "subjectKey");
    if (TrimSpace(out.Kind).empty() || TrimSpace(out.SubjectKey).empty()) continue;
    out.SourceMessageIDs = Field<std::string>(n, "sourceMessageIds");
    out.Payload = Field<std::string>(n, "payload");
    out.Model = Field<std::string>(n, "model");
    out.PromptVersion = static_cast<int>(Field<int64_t>(n, "promptVersion"));
    out.CreatedAt = Field<std::string>(n, "createdAt");
    out.ExpiresAt = Field<std::string>(n, "expiresAt");
    out.ProducedBy = "server";
    if (IsEditionKind(out.Kind)) {
      // An edition with the same payload and prompt version as the latest one is not stored again
      // and leaves the return value alone, so callers do not take a repeat for a new edition. If
      // the latest cannot be read, the edition is stored.
      auto latest = db::LatestAgentOutput(*DB, out.GroupID, out.Kind, out.SubjectKey, clock->Now());
      if (latest && *latest && (*latest)->Payload == out.Payload && (*latest)->PromptVersion == out.PromptVersion) {
        continue;
      }
    }
    if (auto put_id = db::PutAgentOutput(*DB, out); !put_id) {
      Logf("cloudpull: account %s: apply agent output %s/%s: %s", account.Email.c_str(), out.Kind.c_str(),
           out.SubjectKey.c_str(), put_id.error().Message().c_str());
      continue;
    }
    if (IsEditionKind(out.Kind)) edition = true;
  }
  if (highest > cursor) put(AgentOutKey(account.GroupID), std::to_string(highest));
  return edition;
}

// ---- Health.

namespace {

// The sync-health record's key: "" when none or "ok".
std::string HealthKey(const std::optional<nlohmann::json>& sh) {
  if (!sh || !sh->is_object()) return "";
  const std::string state = Field<std::string>(*sh, "state");
  if (state.empty() || state == "ok") return "";
  // Written anew in one format, so that two spellings of the same instant do not look like a
  // change. Text that does not parse is compared as it stands.
  std::string since = Field<std::string>(*sh, "since");
  if (auto t = ParseRFC3339(since)) since = FormatRFC3339(*t);
  // The start time is part of the key, so a second spell of the same trouble counts as a change.
  // The error text is not, so new wording alone does not.
  return state + "|" + since;
}

// What the page shows of an entry as trouble: its sync-health record and
// whether the hub's connections fail; nothing once it predates the hub's
// last outage.
std::string ShownKey(const CloudPuller::CloudHealth& h, uint64_t outage) {
  // An entry without a sync-health record but with failing connections gives "|error"; one with
  // both gives state, start time and "|error".
  if (h.outage != outage) return "";
  return HealthKey(h.SyncHealth) + (h.State == sync::kConnError ? "|error" : "");
}

// Every access to health_ goes through this key, so the case and outer blanks of an address make
// no difference.
std::string HealthAccountKey(std::string_view address) { return ToLowerASCII(TrimSpace(address)); }

}  // namespace

// Replaces the account's entry under the lock, then compares old and new after releasing it.
// Emitting outside the lock matters: a listener that asked for the health from within the event
// would otherwise wait on health_mu_ forever.
void CloudPuller::noteCloudHealth(const std::optional<nlohmann::json>& block, const db::Account& account,
                                  std::optional<uint64_t> asked_in) {
  if (!block || !block->is_object()) return;
  CloudHealth now;
  now.State = Field<std::string>(*block, "state");
  const std::string key = HealthAccountKey(account.Email);
  // A block without a state says nothing, so the former entry stays.
  if (now.State.empty() || key.empty()) return;
  now.LastError = Field<std::string>(*block, "lastError");
  if (auto it = block->find("syncHealth"); it != block->end() && it->is_object()) now.SyncHealth = *it;
  CloudHealth before;
  uint64_t outage = 0;
  {
    std::lock_guard lk(health_mu_);
    // Read under the lock that hubGone takes to count: a page asked for
    // before an outage that this count missed is older than the outage.
    outage = outages_->load();
    // If the count was 3 when the page was asked for and is 4 now, the entry is kept with 3, and
    // CloudSyncHealth does not report it as current.
    now.outage = asked_in.value_or(outage);
    if (auto it = health_.find(key); it != health_.end()) before = it->second;
    health_[key] = now;
  }
  // Both keys are judged against the same outage count. An entry from before the last outage
  // counts as blank, so the same trouble reported again after an outage is announced again.
  if (ShownKey(before, outage) != ShownKey(now, outage)) {
    Host->Emit("sync:health", nlohmann::json{{"account_id", account.ID}});
  }
  // Only the change into "auth_error" prompts. The outage count plays no part here, so a lost
  // sign-in that outlasts an outage does not prompt twice.
  if (now.State == "auth_error" && before.State != "auth_error") {
    Logf("cloudpull: account %s: the sync server cannot sign in for this mailbox: %s", account.Email.c_str(),
         now.LastError.c_str());
    Host->Emit("sync:auth_error", nlohmann::json{{"account_id", account.ID}, {"error", now.LastError}});
  } else if (before.State == "auth_error" && now.State != "auth_error" && now.State != "error") {
    // Signed in again (from another device, or the server's own retry):
    // the prompt to sign in goes.
    Host->Emit("sync:connected", nlohmann::json{{"account_id", account.ID}});
  }
}

// Returns a copy, and also an entry from before the last outage; a caller that wants the present
// state must compare `outage` itself, as CloudSyncHealth does.
std::optional<CloudPuller::CloudHealth> CloudPuller::CloudAccountHealth(const std::string& address) {
  std::lock_guard lk(health_mu_);
  auto it = health_.find(HealthAccountKey(address));
  if (it == health_.end()) return std::nullopt;
  return it->second;
}

std::optional<sync::SyncHealth> CloudPuller::CloudSyncHealth(const std::string& address) {
  auto h = CloudAccountHealth(address);
  if (!h || !h->SyncHealth || h->outage != outages_->load()) return std::nullopt;
  const nlohmann::json& j = *h->SyncHealth;
  sync::SyncHealth out;
  out.State = Field<std::string>(j, "state");
  if (auto t = ParseRFC3339(Field<std::string>(j, "since"))) out.Since = *t;
  out.LastError = Field<std::string>(j, "lastError");
  out.Provider = Field<std::string>(j, "provider");
  out.RetryAfterSeconds = Field<int64_t>(j, "retryAfterSeconds");
  out.FailedPasses = Field<int64_t>(j, "failedPasses");
  return out;
}

// The next report is then compared with a blank entry, so trouble that still stands is announced
// again and a lost sign-in prompts again.
void CloudPuller::forgetCloudHealth(const std::string& address) {
  std::lock_guard lk(health_mu_);
  health_.erase(HealthAccountKey(address));
}

// Entries are outdated by raising the count, not erased, because noteCloudHealth still needs the
// earlier State to notice a sign-in lost or regained. The health lock is released before hubBack
// takes the progress lock, so the two are never nested here.
void CloudPuller::hubGone() {
  {
    std::lock_guard lk(health_mu_);
    outages_->fetch_add(1);
  }
  hubBack();
}

// Only the age is reset; the list stays available to readers until a refresh replaces it.
void CloudPuller::hubBack() {
  std::lock_guard lk(progress_->mu);
  progress_->at = TimePoint{};
}

// ---- Tags.

namespace {

std::vector<db::Classification> DecodeTags(const nlohmann::json& list) {
  std::vector<db::Classification> out;
  if (!list.is_array()) return out;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    db::Classification c;
    c.Family = Field<std::string>(t, "family");
    c.Tag = Field<std::string>(t, "tag");
    c.Confidence = Field<double>(t, "confidence");
    c.Version = Field<int64_t>(t, "version");
    c.Source = Field<std::string>(t, "source");
    c.Model = Field<std::string>(t, "model");
    c.PromptVersion = Field<int64_t>(t, "promptVersion");
    c.ClassifiedAt = Field<std::string>(t, "classifiedAt");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string TagsKey(int64_t account_id) { return "cloudpull.tags." + std::to_string(account_id); }

// tag_pending_at_ holds two things. Under the account's id is the time of the last try, with 0
// meaning due at once. Under the negated id is a mark that the parked tags were counted in this
// run. With the mark but no time there is nothing to do, which spares a query on each pull.
void CloudPuller::resolvePendingTags(const db::Account& account) {
  int64_t at = 0;
  bool count_first = false;
  {
    std::lock_guard lk(tags_mu_);
    auto it = tag_pending_at_.find(account.ID);
    if (it != tag_pending_at_.end()) {
      at = it->second;
    } else {
      // Counted once a run; after that only a parking page brings it back.
      if (tag_pending_at_.count(-account.ID)) return;
      // The negated id cannot meet another account's entry as long as account ids are positive.
      tag_pending_at_[-account.ID] = 1;
      count_first = true;
    }
  }
  if (count_first) {
    auto n = db::PendingClassificationCount(*DB, account.ID);
    if (!n || *n == 0) return;
  }
  const TimePoint now = clock->Now();
  // After a try at second 100, a call at 110 returns here and one at 115 goes ahead.
  if (at != 0 && Nanos(now) - at < std::chrono::duration_cast<std::chrono::nanoseconds>(kPendingTagsEvery).count()) {
    return;
  }
  {
    std::lock_guard lk(tags_mu_);
    // Noted before the work starts, so a failing try also waits for its next turn instead of
    // running on every pull.
    tag_pending_at_[account.ID] = Nanos(now);
  }
  auto applied = db::ResolvePendingClassifications(*DB, account.ID, 2000);
  if (!applied) {
    Logf("cloudpull: account %s: pending tags: %s", account.Email.c_str(), applied.error().Message().c_str());
    return;
  }
  auto left = db::PendingClassificationCount(*DB, account.ID);
  if (left && *left == 0) {
    // Only the time is erased. The mark stays, so later calls return early until a page parks tags
    // again.
    std::lock_guard lk(tags_mu_);
    tag_pending_at_.erase(account.ID);
  }
}

// Parked tags are tried first, before the head is looked at, so they get their turn even when the
// tag feed has nothing new. After that, pages are read from the stored cursor until the hub has no
// more, a step fails, the context ends or the page limit is reached.
void CloudPuller::pullCloudTags(const Context& ctx, const db::Account& account) {
  if (!DB) return;
  resolvePendingTags(account);
  auto head = tagHead(account.ID);
  if (!head) return;
  int64_t cursor = Num(setting(TagsKey(account.ID)));
  // A cursor above the head cannot come from the present feed, so reading starts over: cursor 900
  // with head 40 reads from 0. With both at 40 the next line returns without a request.
  if (cursor > *head) cursor = 0;
  if (*head <= cursor) return;
  int64_t total = 0;
  for (int page = 0; page < kTagPages && !ctx.Done(); ++page) {
    auto body = getAccount(ctx, "/mail/tags?since=" + std::to_string(cursor), account);
    Result<nlohmann::json> j = body ? ParseJSON(*body) : Result<nlohmann::json>(Fail(body.error()));
    if (!j || !j->is_object()) {
      Logf("cloudpull: account %s: tags: %s", account.Email.c_str(),
           j ? "not an object" : j.error().Message().c_str());
      return;
    }
    std::vector<db::TagFeedRecord> records;
    if (auto it = j->find("tags"); it != j->end() && it->is_array()) {
      for (const auto& t : *it) {
        if (!t.is_object()) continue;
        db::TagFeedRecord r;
        r.Seq = Field<int64_t>(t, "seq");
        r.MessageID = Field<std::string>(t, "messageId");
        r.Family = Field<std::string>(t, "family");
        if (auto tags = t.find("tags"); tags != t.end()) r.Tags = DecodeTags(*tags);
        records.push_back(std::move(r));
      }
    }
    if (!records.empty()) {
      auto counts = db::ApplyRemoteClassifications(*DB, account.ID, records);
      if (!counts) {
        Logf("cloudpull: account %s: apply tags: %s", account.Email.c_str(), counts.error().Message().c_str());
        return;
      }
      if (counts->parked > 0) {
        std::lock_guard lk(tags_mu_);
        // 0 makes the next resolvePendingTags call act at once, and having an entry at all gets it
        // past the mark that the tags were already counted.
        tag_pending_at_[account.ID] = 0;
      }
      total += counts->changed;
    }
    const int64_t next = Field<int64_t>(*j, "cursor");
    // A cursor that does not advance would fetch the same page again, so it ends the loop even
    // when the hub says there is more.
    if (next <= cursor) break;
    cursor = next;
    // Stored only once the page's tags are applied: a stop before this point reads the page again
    // rather than losing it.
    put(TagsKey(account.ID), std::to_string(cursor));
    if (!Field<bool>(*j, "more")) break;
  }
  // One event for the whole pull, with the changes of its pages added up; tags that were only
  // parked do not count as changes by themselves.
  if (total > 0) Host->Emit("emails:tags", nlohmann::json{{"accountId", account.ID}, {"count", total}});
}

}  // namespace kestiva::services::cloudpull
