// The highlights panel's decisions and the sender signals; see
// ask_service.h.
#include <chrono>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/checklist/checklist_state.h"

namespace kestiva::services::assistant {

namespace {

// Turns the panel's decisions and the user's handling of mail into stored rows plus follow-up
// work. ResolveHighlight writes the new state first and then has enqueueHighlightStateChange queue
// the matching outbox records. RecordSignal and RecordFeedback share recordSignal, which settles
// the sender, stores the signal, nudges learning and forwards it. The checklist methods delegate
// to the triage and checklist code.
constexpr const char* kHighlightStateRecord = "highlight_state";

bool IsDecision(const std::string& state) { return state == db::kHighlightDone || state == db::kHighlightDismissed; }

}  // namespace

Error EmailAskService::ResolveHighlight(int64_t group_id, int64_t highlight_id, const std::string& state) {
  if (!DB || (!IsDecision(state) && state != db::kHighlightOpen)) return {};
  // Read before the write, since the old state decides which outbox record has to be withdrawn.
  auto before = db::HighlightByID(*DB, group_id, highlight_id);
  std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(DB->clock().Now()));
  if (Error e = db::SetHighlightStateAt(*DB, group_id, highlight_id, state, at)) return e;
  // A failed read or an unknown id skips the queueing but not the store write above. The same
  // timestamp goes to both.
  if (before && before->has_value()) enqueueHighlightStateChange(**before, (**before).State, state, at);
  return {};
}

void EmailAskService::enqueueHighlightStateChange(const db::HighlightItem& row, const std::string& previous,
                                                  const std::string& next, const std::string& decided_at) {
  if (!Metasync || !DB || previous == next) return;
  std::string thread_key(TrimSpace(row.ThreadKey)), email_id(TrimSpace(row.EmailID));
  if (thread_key.empty() || email_id.empty()) return;
  db::Row msg = DB->QueryRow("SELECT account_id FROM emails WHERE id = ?", {email_id});
  if (!msg.ok()) return;
  auto key = Metasync->AccountRecordKey(msg.Int64(0), thread_key);
  if (!key || !Metasync->SyncEnabled()) return;
  // The state is part of the record key, so going from done to dismissed withdraws "<key>|done"
  // and then adds "<key>|dismissed". Reopening withdraws without adding, and a first decision adds
  // without withdrawing.
  if (IsDecision(previous)) Metasync->EnqueueChange(kHighlightStateRecord, *key + "|" + previous, "", true);
  if (IsDecision(next)) {
    // A blank time falls back to the database clock, in whole seconds.
    std::string at = TrimSpace(decided_at).empty()
                         ? FormatRFC3339(std::chrono::floor<std::chrono::seconds>(DB->clock().Now()))
                         : decided_at;
    OrderedJson payload{{"decided_at", at}};
    Metasync->EnqueueChange(kHighlightStateRecord, *key + "|" + next, DumpJSON(payload), false);
  }
}

// The address stored with the message wins over the caller's sender, which is kept when the id is
// blank, the row is not found or its address is blank. Trimming serves the blank test; the address
// is returned as stored.
std::string EmailAskService::signalSender(const std::string& sender, const std::string& email_id) {
  std::string id(TrimSpace(email_id));
  if (DB && !id.empty()) {
    db::Row r = DB->pointQueryRow("SELECT COALESCE(sender_email, '') FROM emails WHERE id = ?", {id});
    if (r.ok() && !TrimSpace(r.Text(0)).empty()) return r.Text(0);
  }
  return sender;
}

void EmailAskService::recordSignal(int64_t group_id, const std::string& sender, const std::string& email_id,
                                   const std::string& action, const std::string& detail, const char* what) {
  if (!DB) return;
  const std::string who = signalSender(sender, email_id);
  // A store error is logged and does not stop the nudge or the forward below; `what` serves just
  // to word that log line.
  if (Error e = db::RecordAgentSignalDetail(*DB, group_id, who, email_id, action, detail)) {
    Logf("agent signal: %s failed (group %lld, %s): %s", what, static_cast<long long>(group_id),
         Quote(action).c_str(), e.Message().c_str());
  }
  if (NudgeLearning) NudgeLearning(group_id);
  forwardSignal(group_id, who, email_id, action, detail);
}

Error EmailAskService::RecordSignal(int64_t group_id, const std::string& sender, const std::string& email_id,
                                    const std::string& action) {
  recordSignal(group_id, sender, email_id, action, "", "record");
  return {};
}

Error EmailAskService::RecordFeedback(int64_t group_id, const std::string& sender, const std::string& email_id,
                                      const std::string& action, const std::string& detail) {
  recordSignal(group_id, sender, email_id, action, detail, "record feedback");
  return {};
}

Result<std::vector<triage::ExtractedTask>> EmailAskService::ListChecklist(int64_t group_id) {
  if (!DB) return std::vector<triage::ExtractedTask>();
  return triage::openChecklistAsTasks(*DB, group_id);
}

Error EmailAskService::SetChecklistState(int64_t group_id, int64_t id, const std::string& state) {
  if (!DB) return {};
  // The outbox is lent as a raw pointer for this call and is null when Metasync is unset.
  return checklist::setChecklistStateAndPublish(*DB, Metasync.get(), group_id, id, state);
}

}  // namespace kestiva::services::assistant
