// The JSON forms of the sender features' records, as the page reads and
// sends them. The keys, their order, and the choice between null, an
// empty value and a missing key are the contract with the frontend.
#pragma once

#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::senders {

// {"account_id", "sender_email", "decision", "source", "decided_at"}, or
// null for none.
OrderedJson SenderPreferenceJSON(const std::optional<db::SenderPreference>& p);
OrderedJson VIPSendersJSON(const std::vector<db::VIPSenderInfo>& list);
OrderedJson AutoVIPSendersJSON(const std::vector<db::AutoVIPSenderInfo>& list);
OrderedJson MutedSendersJSON(const std::vector<db::MutedSender>& list);

// The page's requests; null reads as none (which the services refuse).
Result<std::optional<SetSenderPreferenceRequest>> ReadSetSenderPreferenceRequest(const Json& j);
Result<std::optional<UnblockSenderRequest>> ReadUnblockSenderRequest(const Json& j);

OrderedJson SenderProfileFullJSON(const SenderProfileFull& p);
OrderedJson SenderStatsJSON(const SenderStatsDTO& s);
OrderedJson SenderSuggestionJSON(const std::optional<SenderSuggestionDTO>& s);
OrderedJson SuggestionSignalsJSON(const SuggestionSignals& s);
OrderedJson RecentConversationsJSON(const std::vector<db::RecentConversation>& list);
OrderedJson SenderPanelJSON(const SenderPanelDTO& p);
OrderedJson NoteWatchesJSON(const std::vector<db::WatchPrompt>& list);
Result<std::optional<SetSenderCurationRequest>> ReadSetSenderCurationRequest(const Json& j);
Result<std::optional<AnswerSenderSuggestionRequest>> ReadAnswerSenderSuggestionRequest(const Json& j);

// Reads an object the page sent: null is none, anything but an object or a
// wrongly typed key fails with "<what>: ...".
template <class T, class Fill>
Result<std::optional<T>> ReadPageObject(const Json& j, const char* what, Fill fill) {
  if (j.is_null()) return std::optional<T>();
  if (!j.is_object()) return Fail(Errorf("%s: want an object", what));
  T out;
  try {
    fill(j, out);
  } catch (const std::exception&) {
    return Fail(Errorf("%s: a field has the wrong type", what));
  }
  return std::optional<T>(std::move(out));
}

}  // namespace kestiva::services::senders
