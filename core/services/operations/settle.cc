// The drainer's decision table. See settle.h.
#include "core/services/operations/settle.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/base/attempt.h"
#include "core/db/operations/operations.h"
#include "core/net/transient.h"
#include "core/services/operations/errors.h"

namespace kestiva::services::operations {
namespace {

constexpr std::array<Duration, 4> kSlowSchedule = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                   std::chrono::minutes(30), std::chrono::hours(2)};

bool SlowRetryKind(const std::string& kind) {
  return kind == db::kOpMove || kind == db::kOpDelete || kind == db::kOpSetFlag;
}

}  // namespace

std::optional<double> ParseRetryPace(std::string_view text) {
  double pace = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pace);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(pace >= kMinRetryPace && pace <= 1.0)) return std::nullopt;
  return pace;
}

Duration Paced(Duration d, double pace) {
  if (pace == 1.0) return d;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() * pace));
}

Duration hubAwayRetryDelay(int claims) {
  return std::min<Duration>(kQuickRetryStep * std::max(claims, 1), kHubAwayRetryMax);
}

Duration serverAwayRetryDelay(int claims, bool unattended) {
  return std::min<Duration>(kQuickRetryStep * std::max(claims, 1),
                            unattended ? kServerAwayRetryMaxUnattended : kServerAwayRetryMax);
}

Duration askedLaterRetryDelay(Duration asked_for) {
  return std::clamp<Duration>(asked_for, kAskedLaterFirstWait, kAskedLaterLongestWait);
}

Duration quickRetryDelay(int attempt_number) {
  return std::min<Duration>(kQuickRetryStep * std::max(attempt_number, 1), kQuickRetryMax);
}

std::optional<Duration> unattendedRetryDelay(const std::string& kind, int attempts, bool unattended) {
  if (!unattended || !SlowRetryKind(kind)) return std::nullopt;
  int idx = attempts - (kQuickAttempts - 1);
  if (idx < 0 || idx >= static_cast<int>(kSlowSchedule.size())) return std::nullopt;
  return kSlowSchedule[idx];
}

Duration sentCopyRetryDelay(int rearms) {
  return kSlowSchedule[static_cast<size_t>(std::clamp(rearms, 0, static_cast<int>(kSlowSchedule.size()) - 1))];
}

namespace {

// asked_since: how long the row's server has been answering that it
// cannot take it now, as the schedule as written counts it.
SettleDecision DecideUnpaced(const Error& err, const std::string& kind, int attempts, bool unattended, int claims,
                             Duration asked_since) {
  const int attempt = attempts + 1;
  if (!err) return {SettleCall::kConfirm, Duration{0}, false, 1, false};
  if (Is(err, errTargetGone)) return {SettleCall::kDropMoot, Duration{0}, false, 2, false};
  if (Is(err, errWaitingForSend)) return {SettleCall::kRetrySoft, kHeldForSendWait, false, 3, false};
  // A change nothing can carry to its mail server yet (its account is
  // waiting for a sign-in here, or its message for the matching after one)
  // has not failed: it waits, spending nothing, and goes once it can.
  if (Is(err, errWaitingForSignIn)) return {SettleCall::kRetrySoft, kSignInWait, false, 13, false};
  // The same of a change whose server refused the sign-in itself, or whose
  // grant or credential is gone: the password (or the grant) is the
  // account's, not the change's. It goes once a connection of the account
  // signs in again, or the user does; meanwhile it tries once a wait.
  if (waitsForSignIn(err, kind)) return {SettleCall::kRetrySoft, kSignInWait, false, 13, false};
  if (Is(err, errWaitingForMatch)) {
    return {SettleCall::kRetrySoft, std::min<Duration>(kQuickRetryStep * std::max(claims, 1), kMatchWaitMax), false,
            14, false};
  }
  const bool send = kind == db::kOpSend;
  // The message had gone out whole and nothing answered: it may be
  // delivered, and only the user sends it again.
  const AttemptOutcome* outcome = OutcomeOf(err);
  if (send && (Is(err, errSendOutcomeUnknown) || (outcome && OutcomeUnknown(*outcome)))) {
    return {SettleCall::kFail, Duration{0}, true, 4, false};
  }
  if (send && Is(err, errOpWatchdog)) {
    if (attempt >= kQuickAttempts) return {SettleCall::kFail, Duration{0}, true, 5, false};
    return {SettleCall::kRetry, kCoolDown, true, 5, false};
  }
  // This program cut the try off at its hard deadline: the server may be
  // slow rather than gone; it cools down without spending an attempt.
  if (Is(err, errOpWatchdog)) return {SettleCall::kRetrySoft, kCoolDown, false, 6, false};
  // The server answered, and said its answer holds for now only (a busy
  // or grey-listing server, a full queue, a limit of the hour): the change
  // is sound, and goes once the server takes it. Each try counts, a
  // growing wait apart (the server's Retry-After, when longer, is added
  // by DecideSettle), and the account's session connecting again brings
  // the next one forward. Only a server that keeps saying so for a day
  // has the change fail, with its words. How the try ended is the record
  // its transport left (net::attemptEndOf): a permanent reply is final
  // whatever its words say of rates or of being busy.
  if (net::attemptEndOf(err) == net::AttemptEnd::kLater) {
    if (asked_since >= kAskedLaterGiveUp) return {SettleCall::kFail, Duration{0}, true, 12, false};
    return {SettleCall::kRetry, askedLaterRetryDelay(asked_since), true, 12, false};
  }
  // A try that nothing answered (no network, an address refusing or
  // silent, a connection closed or cut before the server answered, the
  // resolver failing, the sync server out of reach by any path) says
  // nothing of the change: it waits for its server however long it is
  // away, spending nothing of its quota, and goes when the server answers
  // again. Undoing a user's archive or giving up their message because a
  // train went through a tunnel is not a failure report. A refusal once
  // the server answers still gets its full quota of tries.
  switch (awayServer(err)) {
    case AwayServer::kSyncServer:
      return {SettleCall::kRetrySoft, hubAwayRetryDelay(claims), false, 10, false};
    case AwayServer::kMailServer:
      return {SettleCall::kRetrySoft, serverAwayRetryDelay(claims, unattended), false, 11, false};
    case AwayServer::kNone: break;
  }
  // A full mailbox stays full for longer than the quick retries take: the
  // copy fails now, so the user hears why, and comes back on its back-off.
  if (kind == db::kOpAppendSent && mailboxFull(err.Message(), outcome)) {
    return {SettleCall::kFail, Duration{0}, true, 9, false};
  }
  const bool terminal = terminalOpError(err);
  if (!terminal && attempt < kQuickAttempts) {
    return {SettleCall::kRetry, quickRetryDelay(attempt), true, 7, false};
  }
  if (!terminal) {
    if (auto slow = unattendedRetryDelay(kind, attempts, unattended)) {
      return {SettleCall::kRetry, *slow, true, 8, attempts == kQuickAttempts - 1};
    }
  }
  return {SettleCall::kFail, Duration{0}, true, 9, false};
}

}  // namespace

SettleDecision DecideSettle(const Error& err, const std::string& kind, int attempts, bool unattended, int claims,
                            double pace, Duration asked_later_for) {
  const Duration asked_since =
      pace == 1.0 ? asked_later_for
                  : std::chrono::duration_cast<Duration>(
                        std::chrono::duration<double, Duration::period>(asked_later_for.count() / pace));
  SettleDecision d = DecideUnpaced(err, kind, attempts, unattended, claims, asked_since);
  d.gate = Paced(d.gate, pace);
  // The server's own word on when to come back is kept as it is.
  if (d.row == 12 && d.call == SettleCall::kRetry) d.gate = std::max(d.gate, askedLaterHint(err));
  return d;
}

}  // namespace kestiva::services::operations
