// What the device operations' files and their tests share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"

namespace kestiva::server::cloudsync {

class Engine;
class userSync;
struct deviceReads;

struct deviceAccount {
  std::shared_ptr<userSync> us;
  db::Account account;
};
// The user (opened when needed) and its account with exactly that address;
// none when the user's database holds no such account.
Result<std::optional<deviceAccount>> openAccount(Engine& e, const std::string& user_id, const std::string& address);
// The same for a user already loaded; none for any failure.
std::optional<deviceAccount> loadedAccount(Engine& e, const std::string& user_id, const std::string& address);

inline constexpr Duration kSearchBound = std::chrono::seconds(40);
std::string mailSearchErrorText(const std::vector<std::string>& errs);

// ---- On-demand reads.
inline constexpr Duration kBodyBudget = std::chrono::seconds(45);
inline constexpr Duration kOnDemandRetryPause = std::chrono::milliseconds(500);
inline constexpr Duration kOnDemandSlowAttempt = std::chrono::seconds(25);
inline constexpr int kOnDemandMostAttempts = 3;
// An attempt's context ends this long after its budget.
inline constexpr Duration kAbandonGrace = std::chrono::seconds(5);
// Attempts of one account that outlived their budget and still run; at
// the cap no further attempt starts: an open waits for one to end within
// its budget, a prefetch is refused as briefly busy.
inline constexpr int kAbandonedCap = 2;
inline constexpr Duration kNegFirm = std::chrono::seconds(120);
inline constexpr Duration kNegSpeculative = std::chrono::seconds(600);
inline constexpr size_t kNegCacheMax = 2048;
inline constexpr Duration kPriorityWindow = std::chrono::hours(24 * 90);
inline constexpr int kPrefetchLimitIMAP = 2;
inline constexpr int kPrefetchLimitGraph = 2;
inline constexpr int kPrefetchLimitREST = 5;

// "on-demand fetch exceeded its budget: context deadline exceeded"; the
// budget's error wraps it with the budget named: "... (45s)".
const Error& errOnDemandBudget();
// The brief refusal while an account has kAbandonedCap abandoned attempts.
extern const Error errAttachmentPartNotFound;

bool onDemandRetryable(const Error& err);
// The severity of the event told of a failed on-demand read: "info" where
// the server did not answer or asked for a later try, else "warn".
std::string onDemandSeverity(const Error& err);
// The budgeted runner over a text result (tests; the engine's reads use
// the same runner over their own results). A budget of zero or less runs
// the fetch in the caller's task on the caller's context.
Result<std::string> onDemandText(Engine& e, const std::string& user_id, const std::string& account, Duration budget,
                                 const Context& caller, std::function<Result<std::string>(const Context&)> fetch);
int abandonedAttempts(Engine& e, const std::string& user_id, const std::string& account);

// The negative cache and the prefetch gate.
std::string bodyNegKey(const std::string& user_id, const std::string& account, const std::string& message_id);
bool negHit(deviceReads& r, const std::string& key, bool prefetch, TimePoint now);
void negStore(deviceReads& r, const std::string& key, TimePoint exp, bool speculative, TimePoint now);
size_t negSize(deviceReads& r);
bool gateAcquire(deviceReads& r, const std::string& key, int limit);
void gateRelease(deviceReads& r, const std::string& key);
std::string gateKey(const std::string& user_id, const std::string& account);
bool rowInPrioWindow(const db::EmailDB* row, TimePoint now);
std::optional<TimePoint> parseRowTime(std::string_view text);

}  // namespace kestiva::server::cloudsync
