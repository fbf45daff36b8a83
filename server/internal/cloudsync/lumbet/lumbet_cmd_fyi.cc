// Answers to the reader's one suggestion line: accept or dismiss it, stop
// its kind for a mailbox, move its sender into a tab, mute its
// conversation. Answers travel as "sender_suggestion" records so desktops
// stop showing them; a tab move is a "split_inbox_rule" record written
// before the hub's own tab rule changes.
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/metasync/metasync.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/senders/profile.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/tabs/manage/synced.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Answers both a malformed suggestion answer and a stop that the profile service does not accept.
constexpr std::string_view kCannotSave = "Kestiva cannot save that.";

// The set is built once, on the first call, and shared afterwards. Lookups are exact and
// case-sensitive, so callers trim the kind first.
const std::set<std::string, std::less<>>& suggestionKinds() {
  static const std::set<std::string, std::less<>> k = {
      "list_tab",     "make_vip",     "follow_up",     "remove_vip",     "move_to_tab",    "mute_thread",
      "unsubscribe",  "move_to_feed", "split_domain",  "bundle_sender",  "arrive_as_read", "bundle_subject"};
  return k;
}

// Makes a new service for each command over the user's database and the engine's clock, so stored
// times agree with the rest of the hub.
services::senders::SenderProfileService profilesFor(const ReaderEnv& env) {
  services::senders::SenderProfileService p;
  p.DB = env.user().DB;
  p.clock = &env.engine.clock();
  // The hub's own passes enrich senders; an answer starts nothing.
  p.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
  return p;
}

// The ordered object keeps state before decided_at, so the same answer always gives the same text.
std::string suggestionPayload(const std::string& state, const std::string& decided_at) {
  OrderedJson j;
  j["state"] = state;
  j["decided_at"] = decided_at;
  return DumpJSON(j);
}

// Stores the answer in the hub first and publishes it second. A failed store ends the command with
// a refusal; a failed publication is only logged, since the hub already holds the answer. Success
// carries no extra fields, hence the empty optional.
Result<std::optional<OrderedJson>> fyiAnswer(ReaderEnv& env, const LumbetReaderCommand& cmd,
                                             const LumbetReaderHooks& hooks) {
  const std::string target = ToLowerASCII(TrimSpace(cmd.target));
  const std::string kind(TrimSpace(cmd.kind));
  // Target and kind are trimmed beforehand, but the state has to match exactly. Anything else is
  // refused before the database is touched.
  if (cmd.accountId <= 0 || target.empty() || !suggestionKinds().count(kind) ||
      (cmd.state != "accepted" && cmd.state != "dismissed")) {
    return Fail(readerError(kCannotSave));
  }
  auto account = db::GetAccount(*env.db(), cmd.accountId);
  if (!account) return Fail(readerError(kReaderNoMessage));
  // A target answered before keeps the time it was first decided: the
  // answer below stamps the stored state anew.
  std::string decided;
  // Has to run before AnswerSenderSuggestion, which overwrites the stored time. A failed read is
  // treated like a first answer.
  if (auto st = db::GetSenderSuggestionState(*env.db(), cmd.accountId, target, kind); st && *st) {
    decided = (*st)->DecidedAt;
  }
  auto profiles = profilesFor(env);
  services::senders::AnswerSenderSuggestionRequest req;
  req.AccountID = cmd.accountId;
  req.Target = cmd.target;
  req.Kind = kind;
  req.State = cmd.state;
  if (Error e = profiles.AnswerSenderSuggestion(req)) {
    env.logf("lumbet-reader: suggestion answer: %s", e.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // For a first answer the time is read back from the row just written, so the record and the hub
  // agree. The current time is used only when that row cannot be read or has no time.
  if (decided.empty()) {
    auto st = db::GetSenderSuggestionState(*env.db(), cmd.accountId, target, kind);
    decided = st && *st && !(*st)->DecidedAt.empty() ? (*st)->DecidedAt : env.nowText();
  }
  const std::string key = ToLowerASCII(TrimSpace(account->Email)) + "|" + target + "|" + kind;
  env.withDEK([&](std::string_view dek) {
    if (Error e = env.putRecord(dek, {"sender_suggestion", key, false, suggestionPayload(cmd.state, decided)},
                                env.now())) {
      env.logf("lumbet-reader: publish suggestion answer: %s", e.Message().c_str());
    }
  });
  // The hook is optional and may be unset, so it is tested before the call.
  if (hooks.NudgeDistill) hooks.NudgeDistill(env.userID());
  env.activity();
  return std::optional<OrderedJson>();
}

// Stops one kind of suggestion for every account of a mailbox group. The hub's rows change first;
// after that one record is published for each account, because records are keyed by address and
// not by group.
Result<std::optional<OrderedJson>> fyiStop(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  const std::string kind(TrimSpace(cmd.kind));
  auto profiles = profilesFor(env);
  if (Error e = profiles.setSuggestionKindStopped(cmd.groupId, kind, true)) {
    env.logf("lumbet-reader: stop %s: %s", kind.c_str(), e.Message().c_str());
    return Fail(readerError(kCannotSave));
  }
  auto accounts = db::ListAccounts(*env.db());
  if (!accounts) return Fail(readerError(kReaderNotNow));
  env.withDEK([&](std::string_view dek) {
    for (const db::Account& a : *accounts) {
      if (a.GroupID != cmd.groupId) continue;
      // A stop is stored as an answer whose target is "*". The row is read back so that the record
      // repeats the stored state and time; an account without such a row publishes nothing.
      auto st = db::GetSenderSuggestionState(*env.db(), a.ID, "*", kind);
      if (!st || !*st) continue;
      const std::string key = ToLowerASCII(TrimSpace(a.Email)) + "|*|" + kind;
      // A failure for one account is logged and the loop goes on, so the other accounts still get
      // their record.
      if (Error e = env.putRecord(dek, {"sender_suggestion", key, false, suggestionPayload((*st)->State, (*st)->DecidedAt)},
                                  env.now())) {
        env.logf("lumbet-reader: publish stop %s: %s", kind.c_str(), e.Message().c_str());
      }
    }
  });
  env.activity();
  return std::optional<OrderedJson>();
}

// Here the record comes before the hub's own change, the reverse of fyiAnswer: mergeSplitRule
// stores the merged rule and only then applies it, so a refused write leaves the tab as it was.
Result<std::optional<OrderedJson>> fyiTab(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  const std::string sender = ToLowerASCII(TrimSpace(cmd.sender));
  const std::string tab(TrimSpace(cmd.tabId));
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  if (tab.empty() || sender.find('@') == std::string::npos ||
      sender.find_first_of(" \t\"()") != std::string::npos) {
    return Fail(readerError("Kestiva cannot move this sender."));
  }
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  // The callback returns nothing, so its error is carried out through this variable. `ran` covers
  // the separate case in which no key was there and the callback was not run.
  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    // Devices know the group by its UUID, not by the hub's number. Without one there is no key to
    // write the rule under.
    const std::string uuid = deviceGroupUUID(env, dek, cmd.groupId);
    if (uuid.empty()) {
      failed = readerError(kReaderNotAvailable);
      return;
    }
    failed = mergeSplitRule(env, dek, uuid, tab, [&](const std::string& current) {
      std::string base = current;
      // When no record holds a query, the hub's stored rule is the starting point. Otherwise the
      // sender would become the whole rule and its present conditions would be lost.
      if (TrimSpace(base).empty()) {
        if (auto stored = db::GetSplitInboxRule(*env.db(), cmd.groupId, tab)) base = *stored;
      }
      return services::tabs::AddSenderToRuleQuery(base, sender);
    });
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    // The group that no device has placed is told apart by its message and passed on as it is.
    // Other errors are logged, and the phone gets the general sentence.
    if (failed.Message() == kReaderNotAvailable) return Fail(failed);
    env.logf("lumbet-reader: move %s to tab %s: %s", sender.c_str(), tab.c_str(), failed.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  env.activity();
  env.kickSnapshot();
  return std::optional<OrderedJson>();
}

// The mailbox is muted first, and the record is published only after that worked. If publishing
// fails, the mute still stands and the failure is logged.
Result<std::optional<OrderedJson>> fyiMute(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  if (!env.user().Mailbox) return Fail(readerError(kReaderNotAvailable));
  // The thread id is optional. A missing one and a blank one both become empty and are refused on
  // the next line.
  const std::string thread(m->ThreadID ? TrimSpace(*m->ThreadID) : "");
  if (thread.empty()) return Fail(readerError("This message has no conversation to mute."));
  // Muting archives the conversation and marks it read on the mail server.
  if (Error no = env.unserved(m->AccountID)) return Fail(no);
  if (Error e = env.user().Mailbox->MuteThread(m->ID, true)) {
    env.logf("lumbet-reader: mute %s: %s", m->ID.c_str(), e.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  if (auto account = db::GetAccount(*env.db(), m->AccountID)) {
    // Built with the helper shared across devices, from the account's address and the
    // conversation, so the same conversation has the same key elsewhere.
    const std::string key = services::crossdevice::LogicalKey(account->Email, thread);
    env.withDEK([&](std::string_view dek) {
      // The payload is empty because the live record itself, by its key, says that the
      // conversation is muted.
      if (Error e = env.putRecord(dek, {"thread_mute", key, false, ""}, env.now())) {
        env.logf("lumbet-reader: publish mute: %s", e.Message().c_str());
      }
    });
  }
  env.afterChange(m->AccountID);
  return std::optional<OrderedJson>();
}

}  // namespace

// Translates the hub's group number into the identifier devices use. It matches on addresses: the
// account records say which UUID an address belongs to, and the hub's accounts say which addresses
// are in the group. An empty result covers both a failed read and a group that no record places.
std::string deviceGroupUUID(const ReaderEnv& env, std::string_view dek, int64_t group_id) {
  HubStore* store = env.engine.store();
  if (store == nullptr || env.db() == nullptr) return "";
  auto accounts = db::ListAccounts(*env.db());
  auto records = store->RecordsInNamespace(env.userID(), "cloud_account");
  if (!accounts || !records) return "";
  // address -> GroupUUID of the live records
  std::map<std::string, std::string> placed;
  for (const auto& r : *records) {
    if (r.Deleted || r.Payload.empty()) continue;
    // A record that does not open with this key is skipped, so one unreadable entry does not hide
    // the others.
    auto plain = metasync::OpenPayload(dek, r);
    if (!plain) continue;
    // Parsing is told not to throw. Broken text gives a discarded value, which is not an object
    // and is skipped by the next test.
    auto j = nlohmann::json::parse(*plain, nullptr, false);
    if (!j.is_object()) continue;
    // Treats a field that is missing or is not a string as empty, so the fallbacks below cover
    // both.
    auto text = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string address = ToLowerASCII(TrimSpace(text("email")));
    // A payload without an address falls back on the record's key, trimmed and lowered in the same
    // way.
    if (address.empty()) address = ToLowerASCII(TrimSpace(r.LogicalKey));
    const std::string uuid(TrimSpace(text("group_uuid")));
    // The first record with a UUID for an address is kept, and later ones do not replace it.
    if (!uuid.empty() && !placed.count(address)) placed[address] = uuid;
  }
  // The first account of the group that has a UUID decides. An account not yet placed is passed
  // over, so a newly added one does not make the group unknown.
  for (const db::Account& a : *accounts) {
    if (a.GroupID != group_id) continue;
    auto it = placed.find(ToLowerASCII(TrimSpace(a.Email)));
    if (it != placed.end()) return it->second;
  }
  return "";
}

// Reads the rule's current query, lets the callback change it, stores the new record, then applies
// that record to the hub. The callback gets an empty text when no readable rule exists. It returns
// the new query and whether it differs; an unchanged rule writes nothing and counts as success.
Error mergeSplitRule(const ReaderEnv& env, std::string_view dek, const std::string& uuid, const std::string& tab,
                     const std::function<std::pair<std::string, bool>(const std::string& current)>& merge) {
  const std::string ns = services::tabs::kRuleRecord;
  // One record for each tab of a group: group "G1" and tab "news" give "G1|news".
  const std::string key = uuid + "|" + tab;
  std::string current;
  if (LumbetStore* store = env.user().Records) {
    if (auto list = store->RecordsInNamespace(env.userID(), ns)) {
      for (const auto& r : *list) {
        if (r.LogicalKey != key || r.Deleted) continue;
        if (auto plain = metasync::OpenPayload(dek, r)) {
          auto j = nlohmann::json::parse(*plain, nullptr, false);
          // A query that is missing or not a string leaves `current` as it was, so the callback
          // can still fall back on another source.
          if (j.is_object() && j.contains("query") && j["query"].is_string()) current = j["query"].get<std::string>();
        }
      }
    }
  }
  auto [next, changed] = merge(current);
  if (!changed) return {};
  OrderedJson p;
  p["query"] = next;
  // Must succeed before the local rule is touched. On failure the function returns here, and hub
  // and devices keep the same old rule.
  auto stored = env.putRecords(dek, {{ns, key, false, DumpJSON(p)}}, env.now());
  if (!stored) return stored.error();
  if (!env.us) return {};
  std::set<int64_t> touched;
  userReplay replay(*env.us);
  // Applies the records as the store returned them, through the replay code for synced rules,
  // instead of writing the tab's rule by a second route.
  for (const auto& r : stored->Records) replay.applySplitInboxRecord(dek, touched, r);
  // Done once after the loop. The set holds each group a single time, so its mail is sorted again
  // only once however many records touched it.
  replay.recategorizeTouchedGroups(touched);
  return {};
}

// Registers the four kinds on the reader. fyi_answer needs the hooks, so its handler keeps a
// pointer to the reader, which has to live as long as its routes. The hooks are fetched when a
// command runs, not at registration.
void routeSuggestionCommands(LumbetReader& reader) {
  LumbetReader* r = &reader;
  reader.route("fyi_answer", [r](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return fyiAnswer(env, cmd, r->hooks());
  });
  reader.route("fyi_stop", fyiStop);
  reader.route("fyi_tab", fyiTab);
  reader.route("fyi_mute", fyiMute);
}

}  // namespace kestiva::server::cloudsync
