// How the drainer settles one execution: the decision table from (error,
// kind, attempts already spent, unattended) to the store call, the gate
// before the next claim and whether an attempt is spent. A pure function,
// so the whole table is tested without a database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::services::operations {

// Retries: attempts that may fail before the sixth fails for good.
inline constexpr int kQuickAttempts = 6;
inline constexpr Duration kQuickRetryStep = std::chrono::seconds(5);
inline constexpr Duration kQuickRetryMax = std::chrono::seconds(120);
// A change held behind its message's unsent send looks again this often.
inline constexpr Duration kHeldForSendWait = std::chrono::seconds(30);
// A change that waits for a sign-in to its account (none here, or one its
// server refused) looks again this often; the sign-in itself, a connection
// of the account signing in, or the account's session connecting, brings
// it forward at once.
inline constexpr Duration kSignInWait = std::chrono::minutes(5);
// A change of a message not yet matched with the mail server since the
// sign-in here looks again after 5 s per try so far, never more than this
// apart; the matching brings it forward once it is done.
inline constexpr Duration kMatchWaitMax = std::chrono::seconds(60);
// Overload and watchdog cuts cool down this long; a cut send retries after
// the same time (with a Sent check first).
inline constexpr Duration kCoolDown = std::chrono::seconds(90);
// A mailbox change waiting for an unreachable sync server looks again
// after 5 s per try so far, never more than this apart.
inline constexpr Duration kHubAwayRetryMax = std::chrono::seconds(60);
// A change or send whose mail server could not be reached looks again
// after 5 s per try so far, never more than this apart: the account's
// session connecting again brings it forward at once, so this is only the
// fallback for a server the session does not watch (the outgoing one) or a
// session that is not running. Someone at this computer wants the change
// to go soon after the network is back; the hub's queue waits longer.
inline constexpr Duration kServerAwayRetryMax = std::chrono::seconds(30);
inline constexpr Duration kServerAwayRetryMaxUnattended = std::chrono::minutes(2);

// A change or send whose server answered that it cannot take it now (an
// SMTP 4xx, an IMAP BYE at the greeting or NO [UNAVAILABLE], an HTTP 429, a
// 503 with Retry-After) spends an attempt each time, and is tried again
// after a wait as long as its server has been saying so (at least
// kAskedLaterFirstWait, at most kAskedLaterLongestWait), or as long as the
// server's Retry-After asks when that is longer; a busy server is not
// pressed, and grey listing, a full queue or a limit of the hour pass. The
// first such answer once the server has said so for kAskedLaterGiveUp
// fails it; a permanent answer fails it at once.
inline constexpr Duration kAskedLaterFirstWait = std::chrono::minutes(1);
inline constexpr Duration kAskedLaterLongestWait = std::chrono::hours(2);
inline constexpr Duration kAskedLaterGiveUp = std::chrono::hours(24);

// The pace of the retries: every wait below (the table's gates and the
// re-arm steps of failed Sent copies) multiplied by one factor; 1 is the
// schedule as written. Only a program test's switch sets another (the
// hub's and the desktop's), so that it walks the whole schedule, every
// step of it, in a fraction of the time.
inline constexpr double kMinRetryPace = 0.01;
// A pace as the switches spell it ("0.1"): a number from kMinRetryPace to
// 1; nullopt for anything else.
std::optional<double> ParseRetryPace(std::string_view text);
// d × pace.
Duration Paced(Duration d, double pace);

enum class SettleCall {
  kConfirm,    // MarkOperationConfirmed with the execution's mod-sequence
  kDropMoot,   // MarkOperationConfirmed with 0: the target is gone
  kRetrySoft,  // MarkOperationRetrySoft: back to pending, no attempt spent
  kRetry,      // MarkOperationRetry: back to pending, attempt spent
  kFail,       // failOp: MarkOperationFailed and the failure report
};

struct SettleDecision {
  SettleCall call = SettleCall::kFail;
  Duration gate{0};  // for the two retries: from now until claimable
  bool attempt_spent = false;
  int row = 0;                   // the table row that decided, 1..14
  bool retry_exhausted = false;  // the first slow retry: tell the watcher
};

// The decision table; attempts = attempts spent before this execution,
// claims = the claims of the row, this one included; the gate at `pace`;
// asked_later_for = how long ago the row's server first answered that it
// cannot take it now, at every try since (0 when its last try ended
// otherwise), as the clock ran (at `pace`).
SettleDecision DecideSettle(const Error& err, const std::string& kind, int attempts, bool unattended,
                            int claims = 1, double pace = 1.0, Duration asked_later_for = Duration(0));

// The wait of a mailbox change whose sync server could not be reached, by
// the row's claims so far: claims × 5 s, at most kHubAwayRetryMax.
Duration hubAwayRetryDelay(int claims);
// The wait of a change or send whose mail server could not be reached, by
// the row's claims so far: claims × 5 s, at most kServerAwayRetryMax (the
// unattended cap for the hub's queue).
Duration serverAwayRetryDelay(int claims, bool unattended);

// The wait of a change or send whose server asked for a later try and has
// said so for `asked_for` (at the schedule as written): that long again,
// at least kAskedLaterFirstWait, at most kAskedLaterLongestWait.
Duration askedLaterRetryDelay(Duration asked_for);

// The wait after failed attempt n (1-based): n × 5 s, at most 120 s.
Duration quickRetryDelay(int attempt_number);
// The slow schedule of unattended moves, deletes and flag changes once the
// quick retries are spent: after attempt 6: 1 min, 7: 5 min, 8: 30 min,
// 9: 2 h; nullopt outside it.
std::optional<Duration> unattendedRetryDelay(const std::string& kind, int attempts, bool unattended);
// How long a failed Sent copy waits before it is tried again, by the tries
// made since it first failed: the same schedule, its last step repeated (a
// delivered message's copy is never given up while it can be made).
Duration sentCopyRetryDelay(int rearms);

}  // namespace kestiva::services::operations
