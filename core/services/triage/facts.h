// Email facts: five small facts a model reads out of one person-to-person
// message (a meeting ask and its words, the words that set a deadline, what
// the sender wants done, what the message is mainly about), produced once
// per message and database, stored as the agent output "email.facts" and
// turned into the message's "ai:" and "due:" tags. Each database allows at
// most 200 model runs per UTC day; runs for one message are single-flight.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agent/llm/llm.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/dates/dates.h"
#include "core/services/hubagent/hubagent.h"

namespace kestiva::services::triage {

using hubagent::EmailFacts;
using hubagent::EmailFactsResult;

inline constexpr const char* kEmailFactsKind = "email.facts";
inline constexpr int kEmailFactsVersion = 2;
inline constexpr int kEmailFactsDailyRuns = 200;

// The trimmed, lower-cased Message-ID; "local:" and the id without one.
std::string emailFactsSubjectKey(const db::EmailDB& row);
// One of the nine kinds (trimmed, lower-cased), else "".
std::string validFactKind(std::string_view kind);
// Fake block ends ("<<<email", "email>>>") become "[email]"; trimmed; cut
// to `limit` characters (the last one "…").
std::string emailFactsClean(std::string_view text, size_t limit);
// Facts with only Unreadable set, and the error, for an unreadable reply.
std::pair<EmailFacts, Error> ParseEmailFacts(std::string_view reply);

Error PutEmailFacts(db::Database* db, int64_t group_id, const std::string& key, const std::string& message_id,
                    const std::string& model, const EmailFacts& facts, const std::string& produced_by);
std::optional<EmailFacts> StoredEmailFacts(db::Database* db, int64_t group_id, const std::string& key, TimePoint now);

// The message's account when it is person mail of a group.
std::optional<db::Account> emailFactsPersonMail(db::Database& db, const db::EmailDB& row);
std::string emailFactsOwnText(db::Database& db, const db::EmailDB& row);
bool emailFactsCapSpent(db::Database& db, TimePoint now);
agent::llm::CompletionReq buildEmailFactsRequest(const db::EmailDB& row, const std::string& own,
                                                 const dates::ZonedTime& sent, const std::string& zone_label);
void storeEmailFactTags(db::Database& db, const db::EmailDB& row, const std::string& model, const dates::ZonedTime& now,
                        const EmailFacts& facts);

EmailFactsResult ProduceEmailFacts(const Context& ctx, db::Database* db, const agent::llm::Completer* completer,
                                   const std::string& email_id, const std::string& produced_by,
                                   const dates::ZonedTime& now);

}  // namespace kestiva::services::triage
