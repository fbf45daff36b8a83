// The phone's reader commands on the hub: the small actions of the
// phone's reader, side menu and calendar ({"type": kind, ...} with a few
// arguments), run against the hub's copy of the user's mail database and
// answered {"ok": true, ...} or {"ok": false, "error": sentence}.
//
// The hub's mail service has no cross-device outbox, so a handler that
// changes synced state publishes the record itself: every record of one
// command goes to the record store in one accepting write (one
// transaction), and is applied to the hub's own database only once that
// write succeeded. A command that fails half-way therefore leaves the
// prior state both stored and applied.
//
// Handlers live in their area's file (lumbet_cmd_*.cc) and are routed by
// kind when the engine makes the reader; a kind of the table that no
// handler claims refuses as not available.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"

namespace kestiva::net {
struct ClientOptions;
}
namespace kestiva::services::senders {
struct InboxSuggestionDTO;
}

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

// The refusals many handlers share.
inline constexpr std::string_view kReaderNotAvailable = "This is not available on your sync server.";
inline constexpr std::string_view kReaderNoMessage = "Kestiva cannot find this message on your sync server.";
inline constexpr std::string_view kReaderNotNow = "Kestiva cannot do that now. Try again later.";
inline constexpr std::string_view kReaderUnknownMailbox = "unknown mailbox";
// The device id of every clock the hub stamps.
inline constexpr std::string_view kHubDevice = "kestiva-hub";

// A sentence for the user; it reaches the phone unchanged.
Error readerError(std::string_view sentence);

// One decoded reader command. Keys a kind does not use are ignored; a key
// of the wrong JSON type makes the bytes no reader command at all.
struct LumbetReaderCommand {
  std::string type;
  int64_t groupId = 0;
  std::string emailId;
  std::string until;
  std::string answer;
  std::string decision;
  std::string mode;
  int64_t accountId = 0;
  std::string target;
  std::string kind;
  std::string state;
  std::string tabId;
  std::string sender;
  std::string name;
  std::string query;
  bool on = false;
  std::string day;
  std::string label;
  int64_t taskId = 0;
  std::string text;
  std::string note;
  std::string askGroup;
  std::string weekOf, placement, date, start, end;
  std::string timeZone;
  std::string calendarId, eventId;
  nlohmann::json event;  // null when absent
  std::vector<std::string> emails;
  std::string from, to;
  // Set only when the hub runs an approved AI proposal; never read from
  // the phone's JSON.
  bool aiSource = false;
  // The whole command as decoded (for the kinds that read more).
  nlohmann::json raw;
};

// Whether `kind` is one of the 33 reader kinds.
bool isReaderKind(std::string_view kind);
// The command, or nullopt when the bytes are not a reader command.
std::optional<LumbetReaderCommand> decodeReaderCommand(std::string_view plain);

// One record a command writes: payload in the clear (sealed on the way);
// empty is stored as "{}".
struct ReaderRecord {
  std::string ns;
  std::string key;
  bool deleted = false;
  std::string payload;
};

// The next hub clock after `stored` at wall time `at` ("%d-%d-%s" with the
// hub's device id): strictly later than `stored`; a fresh value at `at`
// when `stored` is empty or unreadable.
std::string hubClockAfter(const std::string& stored, TimePoint at);

// The world of one reader command: the engine, the phone call (its
// context, user and private data key) and the user's loaded state.
class ReaderEnv {
 public:
  ReaderEnv(Engine& engine, const LumbetCall& call, std::shared_ptr<userSync> us);

  Engine& engine;
  const LumbetCall& call;
  std::shared_ptr<userSync> us;  // may be null: nothing but refusals

  const LumbetUser& user() const { return *call.user; }
  const std::string& userID() const { return call.user->ID; }
  db::Database* db() const { return call.user->DB.get(); }
  TimePoint now() const;
  std::string nowText() const;  // RFC 3339, UTC, whole seconds
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // ---- Lookups.
  // The stored message, or the refusal that it cannot be found.
  Result<db::EmailDB> email(std::string_view id) const;
  // The message's account and that account's group; nullopt and 0 when
  // the account cannot be read.
  std::pair<std::optional<db::Account>, int64_t> emailGroup(const db::EmailDB& m) const;
  // "unknown mailbox" unless the id is one of the user's groups.
  Error checkGroup(int64_t group_id) const;
  // The refusal, in the hub's words, of a change the hub would queue for
  // the account's mail server when it no longer serves the account (the
  // user's Unserved hook): queued, it would be confirmed and never made.
  // None while it serves the account.
  Error unserved(int64_t account_id) const;

  // ---- Publishing.
  // Runs fn with the data key (the call's own, else the user's); false
  // when there is none.
  bool withDEK(const std::function<void(std::string_view key)>& fn) const;
  // Seals and stamps every record and stores them all in one accepting
  // write. Errors: "no record store", a sealing failure, "put %s: %w".
  Result<LumbetAccepted> putRecords(std::string_view key, const std::vector<ReaderRecord>& records,
                                    TimePoint at) const;
  Error putRecord(std::string_view key, const ReaderRecord& record, TimePoint at) const;
  // Whether the store holds a live record (false on a read failure).
  bool liveRecord(const std::string& ns, const std::string& key) const;
  // The message's cross-device key; empty without a Message-ID or a
  // readable account.
  std::string emailKey(const db::EmailDB& m) const;
  // Publishes a per-message record (a deletion only over a live one);
  // failures are logged, never answered.
  void publishEmailRecord(const db::EmailDB& m, const std::string& ns, const std::string& payload,
                          bool deleted) const;
  void publishEmailSnooze(const db::EmailDB& m, const std::string& payload, bool deleted) const;

  // ---- After a change.
  // The account's post-sync hook (or the activity hook), then a snapshot
  // rebuild.
  void afterChange(int64_t account_id) const;
  void activity() const;
  void kickSnapshot() const;
};

// A handler: the answer's keys besides "ok" (nullopt: none), or the
// error whose text the phone shows.
using ReaderHandler = std::function<Result<std::optional<OrderedJson>>(ReaderEnv& env, const LumbetReaderCommand& cmd)>;

// What the reader commands need of the hub AI and the hub's passes; the
// hub start-up installs them. Each may be unset: a hub without AI has no
// model for any group.
struct LumbetReaderHooks {
  // Whether the group has a usable model configuration and the hub AI runs.
  std::function<bool(const std::string& user_id, int64_t group_id)> AIOn;
  // Produces and stores the AI facts of the account's message with that
  // Message-ID (the body fetched when missing), within ctx; returns when
  // done.
  std::function<void(const Context& ctx, const std::string& user_id, const std::string& account,
                     const std::string& message_id, const std::string& time_zone)>
      EmailFacts;
  // The conversation's summary for the phone (a current one reused); null
  // when there is none.
  std::function<Result<OrderedJson>(const Context& ctx, const std::string& user_id, const std::string& account,
                                    const std::string& thread_key)>
      ThreadSummary;
  // Re-arms the user's learning-loop distillation.
  std::function<void(const std::string& user_id)> NudgeDistill;
  // The enriched profile the phone shows of a sender; none when it has
  // nothing to show.
  std::function<std::optional<nlohmann::json>(db::Database* db, int64_t group_id, const std::string& address)>
      SenderProfile;
  // Tests only: the one-click client reaching a loopback list server.
  std::function<void(net::ClientOptions& options)> TuneOneClick;
};

// "mail_info" waits this long for fresh AI facts; the producer itself has
// the longer deadline (as have summaries).
inline constexpr Duration kReaderFactsWait = std::chrono::seconds(4);
inline constexpr Duration kReaderFactsDeadline = std::chrono::seconds(55);
// A card waits this long for the invitation of a message the hub has not
// read yet (a raw message fetched from the provider, seconds as a rule);
// the phone's request is given up after 60 s.
inline constexpr Duration kReaderInvitationWait = std::chrono::seconds(15);

class LumbetReader {
 public:
  explicit LumbetReader(Engine& engine);

  void setHooks(LumbetReaderHooks hooks);
  LumbetReaderHooks hooks() const;

  // Claims `kind` (one of the table's) for `handler`.
  void route(std::string_view kind, ReaderHandler handler);
  // Whether a handler claims `kind`.
  bool routed(std::string_view kind) const;

  // The reader stage: nullopt when the bytes are not a reader command.
  std::optional<std::string> exec(const LumbetCall& call);
  // Runs a decoded command (also for the hub's own callers, such as an
  // approved AI proposal).
  Result<std::optional<OrderedJson>> run(const LumbetCall& call, const LumbetReaderCommand& cmd);

  Engine& engine() const { return engine_; }

 private:
  Engine& engine_;
  mutable std::mutex hooksMu_;  // guards hooks_
  LumbetReaderHooks hooks_;
  std::map<std::string, ReaderHandler, std::less<>> routes_;  // filled before the stage is installed
};

// Whether the phone can act on an inbox suggestion of this kind.
bool lumbetCanAct(const services::senders::InboxSuggestionDTO& s);

// The answer object of a refusal.
OrderedJson readerRefusal(std::string_view text);

// ---- Tab rules the phone changes (lumbet_cmd_fyi.cc).
// The id under which the user's devices know the local group: the group's
// accounts, oldest first, matched by address against the user's live
// "cloud_account" records; empty when none matches.
std::string deviceGroupUUID(const ReaderEnv& env, std::string_view dek, int64_t group_id);
// The tab's "split_inbox_rule" record (key "<uuid>|<tab>") run through
// `merge` (current query -> new query, changed); when it changed, the new
// record is written and then applied to every local group it names, whose
// mail is re-sorted. The write's failure is returned.
Error mergeSplitRule(const ReaderEnv& env, std::string_view dek, const std::string& uuid, const std::string& tab,
                     const std::function<std::pair<std::string, bool>(const std::string& current)>& merge);

// ---- One-click unsubscribe (lumbet_cmd_offers.cc).
// The client of one POST: public addresses only, 8 s to connect and for
// the TLS handshake, 12 s in all, at most two redirects and only to https.
net::ClientOptions guardedOneClickOptions();
// Whether the list accepted the RFC 8058 POST (a final 2xx); never for an
// address that is not https with a host. At most 64 KiB of the answer are
// read.
bool guardedOneClickPOST(const std::string& url, const net::ClientOptions& options);

// ---- Ask answers around each command (lumbet_cmd_ask.cc).
// The open ask a command answers: its account, conversation and the state
// the command implies.
struct LumbetAskAnswer {
  int64_t AccountID = 0;
  std::string ThreadKey;
  std::string State;  // "done", "aside", "dismissed"
};
// (message id, implied state) of "done", "triage" with "action" "trash",
// "set_aside" with "on" true and "dismiss_ask"; none for anything else or
// without a message id.
std::optional<std::pair<std::string, std::string>> lumbetAskAnswerState(std::string_view plain);
// The answer when the command's conversation sits in an open ask now.
std::optional<LumbetAskAnswer> lumbetOpenAsk(const LumbetUser& user, std::string_view plain);
// Stores the answer and publishes it (the earlier state retracted in the
// same write); failures are logged.
void publishAskAnswer(const ReaderEnv& env, const LumbetAskAnswer& answer);

// ---- The snooze waker (lumbet_cmd_snooze.cc).
inline constexpr Duration kSnoozeWakeEvery = std::chrono::seconds(60);
// Wakes every loaded user's due snoozes and publishes each outcome; the
// number woken.
int64_t wakeSnoozesOnce(Engine& engine);
// The waker's task: a pass each minute on the engine's clock, ending at
// the first tick after execution is off, or with the engine.
void startSnoozeWake(Engine& engine);

// ---- The handlers of each area, routed when the engine makes the reader.
void routeMailReaderCommands(LumbetReader& reader);

}  // namespace kestiva::server::cloudsync
