// The user's answers to tidy-up suggestions ("accepted" or "dismissed"), per
// account, target and kind; a suggestion without an answer is still on
// offer, and "dismissed" on target "*" stops a kind for the account. Also
// the message counts about a sender's domain that the sender suggestions use
// to propose a tab.
//
// Targets are trimmed and lower-cased, kinds trimmed (case kept). Incomplete
// input is ignored by the writer and answers empty in the readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderSuggestionState {
  int64_t AccountID = 0;
  std::string Target;
  std::string Kind;
  std::string State;
  std::string DecidedAt;
};

struct DomainSender {
  std::string SenderEmail;
  int64_t Messages = 0;
};

std::string normalizeSuggestionTarget(std::string_view target);

// Writes nothing unless the state is exactly "accepted" or "dismissed"; a
// blank decided_at becomes now (UTC).
Error SetSenderSuggestionState(Database& db, int64_t account_id, const std::string& target, const std::string& kind,
                               const std::string& state, const std::string& decided_at);
Result<std::optional<SenderSuggestionState>> GetSenderSuggestionState(Database& db, int64_t account_id,
                                                                      const std::string& target,
                                                                      const std::string& kind);
Result<bool> ClearSenderSuggestionState(Database& db, int64_t account_id, const std::string& target,
                                        const std::string& kind);

// target -> kind -> state (or the whole record). A scan or iteration error
// comes back with the map read so far.
struct SuggestionStateMap {
  std::map<std::string, std::map<std::string, std::string>> states;
  Error err;
};
struct SuggestionAnswerMap {
  std::map<std::string, std::map<std::string, SenderSuggestionState>> answers;
  Error err;
};
SuggestionStateMap SenderSuggestionStates(Database& db, int64_t account_id, const std::vector<std::string>& targets);
SuggestionAnswerMap SenderSuggestionAnswers(Database& db, int64_t account_id, const std::vector<std::string>& targets);
Result<std::vector<SenderSuggestionState>> AllSenderSuggestionStates(Database& db);

// tab id -> messages of the group at exactly that domain since `since`,
// leaving out one sender; untabbed mail under "".
struct TabCounts {
  std::map<std::string, int64_t> counts;
  Error err;
};
TabCounts DomainTabCounts(Database& db, int64_t group_id, const std::string& domain, const std::string& excluded_sender,
                          const std::string& since);
struct SenderTabShare {
  int64_t InTab = 0;
  int64_t All = 0;
};
Result<SenderTabShare> SenderTabCount(Database& db, int64_t group_id, const std::string& sender,
                                      const std::string& tab_id, const std::string& since);
// Largest first, then by address; the limit is 1 to 50 (else 16).
Result<std::vector<DomainSender>> TopSendersAtDomain(Database& db, int64_t group_id, const std::string& domain,
                                                     const std::string& since, int limit);

}  // namespace kestiva::db
