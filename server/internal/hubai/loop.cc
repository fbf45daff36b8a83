// The learning loop: signals distilled into proposed "ai_learning" records
// (hourly, and 30 s after the last of a burst of signals), the phone's
// answers to them with their effects (a VIP sender, a tab rule) written as
// synced records, and the watch sweeps (every 10 minutes, after agent runs
// and on a device's request), one per account at a time, served from cache
// while the group's inbox is unchanged.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdarg>
#include <cstdio>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/assistant/assistant.h"
#include "core/db/messages/emails.h"
#include "core/db/watches/watches.h"
#include "core/keys/keys.h"
#include "core/services/learning/distiller.h"
#include "core/services/learning/learning.h"
#include "core/services/watch/watch_service.h"
#include "server/internal/hubai/hubai.h"

namespace kestiva::server::hubai {

namespace {

// Counted from the latest signal, since each new one restarts the wait in nudgeDistill.
constexpr Duration kNudgeDelay = std::chrono::seconds(30);
// Shorter than the timer's ten-minute wait, so one timed sweep does not hold back the next; a
// sweep asked for by a device in the last five minutes does.
constexpr Duration kSweepSpacing = std::chrono::minutes(5);
constexpr Duration kWatchDeadline = std::chrono::seconds(55);

// The accepted reaction names, matched exactly and case-sensitively after trimming;
// recordLumbetSignal refuses anything else, so a new kind of feedback must be added here first.
const std::set<std::string> kReactions = {"summary_useful", "summary_too_long", "summary_missed", "summary_wrong",
                                          "watch_useful",   "watch_miss",       "watch_hit_opened", "open",
                                          "done",           "dismiss"};

std::string keyText(const std::vector<uint8_t>& k) { return std::string(k.begin(), k.end()); }

// The learning's payload: its four members in sorted order.
std::string learningSyncPayload(const std::string& text, const std::string& source, const std::string& status,
                                const std::string& action) {
  Json j = Json::object();
  j["action"] = action;
  j["source"] = source;
  j["status"] = status;
  j["text"] = text;
  return DumpJSON(j);
}

// Cuts to at most n bytes without splitting a UTF-8 character. With n = 2000 and a three-byte
// character at bytes 1998 to 2000, the loop steps back over the continuation bytes at 2000 and
// 1999 and stops on the lead byte, leaving 1998 bytes.
std::string cutTo(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The error text is written only when ok is false; on success it is ignored.
std::string okJSON(bool ok, const std::string& error = "") {
  OrderedJson j;
  j["ok"] = ok;
  if (!ok) j["error"] = error;
  return DumpJSON(j);
}

// Only the account half is lowercased, while the second half is just trimmed: " Ab " and " Cd "
// give "ab|Cd". Records are looked up by exact key, so writers and readers must build it the same
// way.
std::string logicalKey(const std::string& account, const std::string& second) {
  return ToLowerASCII(TrimSpace(account)) + "|" + std::string(TrimSpace(second));
}

}  // namespace

// ---- The loop's life.

void HubAI::EnableLearningLoop(std::function<void(const std::string&)> log) {
  {
    std::lock_guard lk(loopMu_);
    // A second call changes nothing: no second pair of loops starts and the first log sink stays.
    if (loopOn_) return;
    loopOn_ = true;
    loopLog_ = log ? std::move(log) : [](const std::string& line) { Logf("%s", line.c_str()); };
  }
  spawn([this] {
    // A false return from SleepFor ends the loop, here and after each pass. The hour is counted
    // from the end of a pass, so a slow pass pushes back the next one rather than overlapping it.
    if (!SleepFor(root_, std::chrono::minutes(2))) return;
    while (loopOn()) {
      for (const auto& id : host_->LoadedUserIDs()) {
        auto [n, err] = distillUser(id);
        if (err) loopLogf("learning loop: distill %s: %s", id.c_str(), err.Message().c_str());
      }
      if (!SleepFor(root_, std::chrono::hours(1))) return;
    }
  });
  spawn([this] {
    // Starts a minute after the first distilling pass is due, so the two loops do not begin
    // together.
    if (!SleepFor(root_, std::chrono::minutes(3))) return;
    while (loopOn()) {
      sweepWatchesOnce();
      if (!SleepFor(root_, std::chrono::minutes(10))) return;
    }
  });
}

bool HubAI::loopOn() {
  std::lock_guard lk(loopMu_);
  return loopOn_;
}

void HubAI::loopLogf(const char* fmt, ...) {
  std::function<void(const std::string&)> log;
  {
    // The sink is copied under the lock and called after it is released, so a sink that is slow or
    // logs again cannot block or deadlock on loopMu_.
    std::lock_guard lk(loopMu_);
    log = loopLog_;
  }
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // A line longer than 2047 characters is truncated to fit the buffer.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (log) {
    log(buf);
  } else {
    Logf("%s", buf);
  }
}

// The gate for requests that name a mailbox: zero or negative ids, an account without a database
// and a failed lookup all count as no such group.
bool HubAI::hasGroup(const AIUser& us, int64_t group_id) {
  if (group_id <= 0 || !us.db) return false;
  return static_cast<bool>(db::GetAccountGroup(*us.db, group_id));
}

// ---- Distilling.

void HubAI::nudgeDistill(const std::string& user) {
  if (user.empty()) return;
  if (onNudge) onNudge(user);
  std::lock_guard lk(loopMu_);
  auto& t = distillTimers_[user];
  if (t) t->Stop();
  // A positive debounceTest replaces the normal 30-second delay.
  const Duration d = debounceTest > Duration::zero() ? debounceTest : kNudgeDelay;
  t = clock_->AfterFunc(d, [this, user] {
    {
      // The timer's entry is removed before the run is handed on, so a signal arriving during the
      // distilling sets a new timer and gets a run of its own.
      std::lock_guard lk2(loopMu_);
      distillTimers_.erase(user);
    }
    // The timer's own thread only hands the run on.
    spawn([this, user] {
      auto [n, err] = distillUser(user);
      if (err) loopLogf("learning loop: distill %s: %s", user.c_str(), err.Message().c_str());
    });
  });
}

// Reads one group's learnings out of the user's synced records. Records of other groups, and ones
// that are empty, cannot be decrypted, are not a JSON object or have no text, are skipped
// silently. Deleted ones are returned with their flag set, so each caller must decide what a
// deletion means for it.
std::vector<HubAI::hubLearning> HubAI::learningRecords(const AIUser& us, std::string_view key,
                                                       const std::string& uuid) {
  std::vector<hubLearning> out;
  if (uuid.empty()) return out;
  auto list = host_->Records(us.id, "ai_learning");
  if (!list) return out;
  // The separator is part of the prefix, so a uuid that merely begins with this one does not
  // match.
  const std::string prefix = uuid + "|";
  for (const auto& r : *list) {
    if (!r.LogicalKey.starts_with(prefix) || r.Payload.empty()) continue;
    auto plain = keys::DecryptString(key, r.Payload);
    if (!plain) continue;
    auto j = ParseJSON(*plain);
    if (!j || !j->is_object()) continue;
    hubLearning l;
    l.Key = r.LogicalKey;
    l.Text = std::string(TrimSpace(j->value("text", "")));
    if (l.Text.empty()) continue;
    l.Source = j->value("source", "");
    l.Status = j->value("status", "");
    l.Action = j->value("action", "");
    l.HLC = r.HLC;
    l.Deleted = r.Deleted;
    out.push_back(std::move(l));
  }
  return out;
}

// Runs the distiller over every group of one loaded user and stores the results as proposals.
// Returns how many were added and the first error met; one group's failure does not stop the
// others, so a count above zero and an error can come back together.
std::pair<int, Error> HubAI::distillUser(const std::string& user) {
  if (onDistill) onDistill(user);
  auto us = host_->LoadedUser(user);
  // A user who is not loaded, or has no database or key at hand, is no error: there is nothing to
  // do until a later run.
  if (!us || !us->db || !us->dek) return {0, {}};
  auto groups = db::ListAccountGroups(*us->db);
  if (!groups) return {0, groups.error()};
  const TimePoint now = hubNow();
  int count = 0;
  Error first;
  std::vector<uint8_t> dek = us->dek();
  // Zeroes this key vector on every way out of the function, early returns included.
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { std::fill(k.begin(), k.end(), uint8_t{0}); }
  } w{dek};
  // The vector must hold exactly 32 bytes, otherwise nothing can be sealed and the run ends
  // quietly.
  if (dek.size() != 32) return {0, {}};
  const std::string key = keyText(dek);
  for (const auto& g : *groups) {
    const std::string uuid = deviceGroupUUID(*us, key, g.ID);
    // Without a uuid no record key can be formed that other devices would share, so the group is
    // skipped.
    if (uuid.empty()) continue;
    std::vector<db::Learning> existing;
    for (const auto& l : learningRecords(*us, key, uuid)) {
      // Deleted learnings are passed on as "removed" instead of being left out, so the distiller
      // knows what the user has already thrown away. This works because answerLearning keeps the
      // text in a deleted record.
      existing.push_back({0, g.ID, l.Text, l.Source, l.Deleted ? "removed" : l.Status, l.Action});
    }
    auto proposals = services::learning::distillNew(*us->db, g.ID, now, existing);
    if (!proposals) {
      if (!first) first = proposals.error();
      continue;
    }
    for (const auto& p : *proposals) {
      // The action is dumped to a string and stored as a string inside the payload, so
      // applyLearningEffect later hands that string on to be parsed.
      Json action = Json::object();
      for (const auto& [k, v] : p.Action) action[k] = v;
      auto sealed = keys::EncryptString(key, learningSyncPayload(p.Text, "agent", "proposed", DumpJSON(action)));
      if (!sealed) continue;
      metasync::SyncRecord r;
      r.Namespace = "ai_learning";
      // The key comes from the text's hash, so the same text in the same group yields the same
      // key. Together with the put-if-absent below, this keeps a repeated proposal from
      // overwriting one the user has already answered.
      r.LogicalKey = uuid + "|" + db::LearningContentHash(p.Text);
      r.Payload = *sealed;
      r.HLC = hubClockAfter("", now);
      auto put = host_->PutRecordIfAbsent(user, r);
      if (!put) {
        if (!first) first = put.error();
        continue;
      }
      // Only puts that return true are counted, so a run that finds nothing new stays silent and
      // skips the activity note and the snapshot.
      if (*put) ++count;
    }
  }
  if (count > 0) {
    loopLogf("learning loop: %d proposal(s) for %s", count, user.c_str());
    host_->Activity(user);
    host_->KickSnapshot(user);
  }
  return {count, first};
}

// ---- The phone's reactions and memory.

Error HubAI::recordLumbetSignal(const AIUser& us, int64_t group_id, const std::string& email_id,
                                const std::string& reaction, const std::string& detail) {
  const std::string r(TrimSpace(reaction));
  // The reaction is checked before the mailbox, so an unknown name is refused without touching the
  // database.
  if (!kReactions.count(r)) return Error::New("unknown reaction " + Quote(reaction));
  if (!hasGroup(us, group_id)) return Error::New("unknown mailbox");
  std::string sender;
  // The sender is looked up just for these three reactions. For the others, or when the email
  // cannot be found, the signal is stored with an empty sender.
  if (!email_id.empty() && (r == "open" || r == "done" || r == "dismiss")) {
    if (auto e = db::GetEmail(*us.db, email_id)) sender = e->SenderEmail;
  }
  if (Error err = db::RecordAgentSignalDetail(*us.db, group_id, sender, email_id, r, cutTo(detail, 2000))) return err;
  // Reached only once the signal is stored, so the run it schedules can read it.
  nudgeDistill(us.id);
  return {};
}

// Picks "done" commands out of the phone's command JSON and records them as signals. It reports
// nothing back: commands of another type, or without an email or a usable group, are ignored.
void HubAI::recordLumbetDone(const AIUser& us, const std::string& command) {
  auto j = ParseJSON(command);
  if (!j || !j->is_object()) return;
  if (j->value("type", "") != "done") return;
  const std::string email = j->value("emailId", "");
  // A missing or non-integer groupId becomes 0, which the next check turns away.
  const int64_t group = j->contains("groupId") && (*j)["groupId"].is_number_integer() ? (*j)["groupId"].get<int64_t>() : 0;
  if (email.empty() || group <= 0) return;
  Error err = recordLumbetSignal(us, group, email, "done", "");
  // An unknown mailbox is expected here and not logged; other failures are.
  if (err && err.Message() != "unknown mailbox") loopLogf("learning loop: record done: %s", err.Message().c_str());
}

// Lists the memories the phone may show: live ones that are proposed or active. An unknown mailbox
// is an error, but a missing or wrongly sized key gives an empty list.
Result<std::vector<HubAI::LumbetLearning>> HubAI::lumbetMemory(const AIUser& us, int64_t group_id) {
  if (!hasGroup(us, group_id)) return Fail(Error::New("unknown mailbox"));
  std::vector<LumbetLearning> out;
  if (!us.dek) return out;
  std::vector<uint8_t> dek = us.dek();
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { std::fill(k.begin(), k.end(), uint8_t{0}); }
  } w{dek};
  if (dek.size() != 32) return out;
  const std::string key = keyText(dek);
  const std::string uuid = deviceGroupUUID(us, key, group_id);
  for (const auto& l : learningRecords(us, key, uuid)) {
    if (l.Deleted || (l.Status != "proposed" && l.Status != "active")) continue;
    out.push_back({l.Key, l.Text, l.Status, l.Source});
  }
  // Puts proposals waiting for an answer first and keeps the record order within each half: active
  // A, proposed B, active C, proposed D become B, D, A, C.
  std::stable_sort(out.begin(), out.end(), [](const LumbetLearning& a, const LumbetLearning& b) {
    return a.Status == "proposed" && b.Status != "proposed";
  });
  return out;
}

// Counts live proposals only; a group without a uuid has none waiting.
int HubAI::memoryWaiting(const AIUser& us, std::string_view key, int64_t group_id) {
  const std::string uuid = deviceGroupUUID(us, key, group_id);
  if (uuid.empty()) return 0;
  int n = 0;
  for (const auto& l : learningRecords(us, key, uuid)) {
    if (!l.Deleted && l.Status == "proposed") ++n;
  }
  return n;
}

// Tells apart three cases: an error when the records cannot be read, false when the key is absent
// or its record is deleted, and true when the record stands.
Result<bool> HubAI::liveRecord(const std::string& user, const std::string& ns, const std::string& key) {
  auto list = host_->Records(user, ns);
  if (!list) return Fail(list.error());
  for (const auto& r : *list) {
    if (r.LogicalKey == key) return !r.Deleted;
  }
  return false;
}

// Writes the phone's "remove", "approve" or "dismiss" as a new version of the learning's record,
// then carries out an approved action. The record goes first, so an action is never applied for an
// answer that was not stored.
Error HubAI::answerLearning(const AIUser& us, int64_t group_id, const std::string& learning_key,
                            const std::string& answer) {
  if (!hasGroup(us, group_id)) return Error::New("unknown mailbox");
  const std::string lkey(TrimSpace(learning_key));
  std::vector<uint8_t> dek = us.dek ? us.dek() : std::vector<uint8_t>();
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { std::fill(k.begin(), k.end(), uint8_t{0}); }
  } w{dek};
  // An answer that cannot be written is no success: the phone would show
  // a memory as approved that no device ever sees.
  if (dek.size() != 32) return Error::New("the sync server cannot open this mailbox's memory now");
  const std::string key = keyText(dek);
  const std::string uuid = deviceGroupUUID(us, key, group_id);
  // The key comes from the phone, so it must carry this group's uuid; a key of another mailbox is
  // refused even if such a record exists.
  if (uuid.empty() || !lkey.starts_with(uuid + "|")) return Error::New("that memory is not in this mailbox");
  std::optional<hubLearning> found;
  for (auto& l : learningRecords(us, key, uuid)) {
    if (l.Key == lkey) {
      found = std::move(l);
      break;
    }
  }
  if (!found || found->Deleted) return Error::New("that memory is gone");
  bool deleted = false;
  // Stays as it is for "remove", which works on a learning of any status and only sets the deleted
  // flag.
  std::string status = found->Status;
  if (answer == "remove") {
    deleted = true;
  } else if (answer == "approve") {
    // Approving twice succeeds without writing again or repeating the effect, so a phone may
    // resend its answer.
    if (found->Status == "active") return {};
    if (found->Status != "proposed") return Error::New("that memory is not waiting for an answer");
    status = "active";
  } else if (answer == "dismiss") {
    if (found->Status != "proposed") return Error::New("that memory is not waiting for an answer");
    status = "dismissed";
  } else {
    return Error::New("unknown answer " + Quote(answer));
  }
  // Text, source and action are sealed again unchanged, also for a removal, which leaves
  // distillUser able to recognise the removed text.
  auto sealed = keys::EncryptString(key, learningSyncPayload(found->Text, found->Source, status, found->Action));
  if (!sealed) return sealed.error();
  metasync::SyncRecord r;
  r.Namespace = "ai_learning";
  r.LogicalKey = lkey;
  r.Payload = *sealed;
  r.Deleted = deleted;
  // Built from the stored record's own clock as well as the time now, so the answer is stamped
  // relative to the version it replaces.
  r.HLC = hubClockAfter(found->HLC, hubNow());
  if (Error err = host_->PutRecordsAccepted(us.id, {r})) return err;
  if (answer == "approve") {
    // A failed effect is only logged: the approval is already stored, so the phone still gets a
    // success.
    if (Error err = applyLearningEffect(us, key, uuid, found->Action)) {
      loopLogf("learning loop: action for %s: %s", lkey.c_str(), err.Message().c_str());
    }
  }
  host_->Activity(us.id);
  host_->KickSnapshot(us.id);
  return {};
}

// Turns an approved action into synced records and applies the same change on this server. An
// action with neither a VIP address nor a rule query does nothing; if it has both, the VIP branch
// returns first and the rule is not written. A failed write stops the work, but records already
// written stay.
Error HubAI::applyLearningEffect(const AIUser& us, std::string_view key, const std::string& uuid,
                                 const std::string& action) {
  auto effect = services::learning::ResolveLearningEffect(action);
  if (!effect) return effect.error();
  if (effect->VIPAddress.empty() && effect->RuleQuery.empty()) return {};
  const TimePoint now = hubNow();
  // Stamps each write from the clock of the record now under that key, or from an empty one when
  // there is none.
  auto write = [&](const std::string& ns, const std::string& k, const std::string& payload, bool deleted) -> Error {
    auto prev = host_->RecordHLC(us.id, ns, k);
    metasync::SyncRecord r;
    r.Namespace = ns;
    r.LogicalKey = k;
    r.Payload = payload;
    r.Deleted = deleted;
    r.HLC = hubClockAfter(prev && *prev ? **prev : std::string(), now);
    return host_->PutRecordsAccepted(us.id, {r});
  };
  if (!effect->VIPAddress.empty()) {
    // The payload is an empty object because the key already names both the account and the
    // sender.
    auto sealed = keys::EncryptString(key, "{}");
    if (!sealed) return sealed.error();
    // One uuid can stand for several local groups, and the VIP mark is written for each account in
    // each of them.
    for (int64_t group : host_->LocalGroupIDsForUUID(us.id, key, uuid)) {
      auto accounts = db::ListAccountsInGroup(*us.db, group);
      if (!accounts) return accounts.error();
      for (const auto& a : *accounts) {
        const std::string k = logicalKey(a.Email, effect->VIPAddress);
        // Earlier decisions about this sender are deleted before the VIP mark is written, so the
        // sender does not end up both blocked and VIP. Only live records get a deletion; one that
        // is absent or cannot be read is passed over.
        for (const auto& [ns, decision] : std::vector<std::pair<std::string, std::string>>{
                 {"sender_block", "block"}, {"sender_allow", "allow"}, {"sender_feed", "feed"}}) {
          auto live = liveRecord(us.id, ns, k);
          if (!live || !*live) continue;
          if (Error err = write(ns, k, *sealed, true)) return err;
          host_->ApplySenderDecision(us.id, k, decision, true);
        }
        if (Error err = write("sender_vip", k, *sealed, false)) return err;
        host_->ApplySenderDecision(us.id, k, "vip", false);
      }
    }
    return {};
  }
  const std::string k = uuid + "|" + effect->TabID;
  // Stays empty when the tab has no readable rule, so the merge then starts from nothing.
  std::string current;
  if (auto p = recordPayload(us.id, key, "split_inbox_rule", k)) {
    if (auto j = ParseJSON(*p); j && j->is_object()) current = j->value("query", "");
  }
  auto [merged, changed] = services::learning::MergeSplitRuleQuery(current, effect->RuleQuery);
  // When the merge reports no change, nothing is written and no device has to sync the same rule
  // again.
  if (!changed) return {};
  Json payload = Json::object();
  payload["query"] = merged;
  auto sealed = keys::EncryptString(key, DumpJSON(payload));
  if (!sealed) return sealed.error();
  if (Error err = write("split_inbox_rule", k, *sealed, false)) return err;
  metasync::SyncRecord r;
  r.Namespace = "split_inbox_rule";
  r.LogicalKey = k;
  r.Payload = *sealed;
  host_->ApplySplitInboxRecord(us.id, key, r);
  return {};
}

// The phone command types handled by this code. "agent_action" is among them, though
// execLearningCommand declines it, so a true answer here does not mean that method will reply.
bool IsHubAIPhoneKind(std::string_view type) {
  return type == "agent_action" || type == "memory" || type == "memory_answer" || type == "feedback" ||
         type == "caught_feedback";
}

// Runs a memory or feedback command and returns the JSON reply. No value means the command is not
// one for this method, so the caller can tell that apart from a failure, which comes back as a
// reply with ok false.
std::optional<std::string> HubAI::execLearningCommand(const AIUser& us, const std::string& command) {
  auto j = ParseJSON(command);
  if (!j || !j->is_object()) return std::nullopt;
  const std::string type = j->value("type", "");
  if (type == "agent_action" || !IsHubAIPhoneKind(type)) return std::nullopt;
  // These two readers never fail: a missing or wrongly typed member becomes 0 or an empty string,
  // which later checks refuse. A groupId sent as text, for example, becomes 0 and ends as an
  // unknown mailbox.
  auto num = [&](const char* k) -> int64_t {
    auto it = j->find(k);
    return it != j->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto text = [&](const char* k) -> std::string {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const int64_t group = num("groupId");
  if (type == "memory") {
    auto list = lumbetMemory(us, group);
    if (!list) return okJSON(false, "Kestiva could not read the memory.");
    OrderedJson out;
    out["ok"] = true;
    out["memory"] = OrderedJson::array();
    for (const auto& l : *list) {
      OrderedJson m;
      m["key"] = l.Key;
      m["text"] = l.Text;
      m["status"] = l.Status;
      m["source"] = l.Source;
      out["memory"].push_back(std::move(m));
    }
    return DumpJSON(out);
  }
  if (type == "feedback") {
    Error err = recordLumbetSignal(us, group, text("emailId"), text("action"), text("detail"));
    return err ? okJSON(false, "Kestiva could not save that.") : okJSON(true);
  }
  if (type == "memory_answer") {
    Error err = answerLearning(us, group, text("key"), text("answer"));
    if (!err) return okJSON(true);
    std::string msg = err.Message();
    // Makes the internal error a sentence of its own: "that memory is gone" is sent as "Kestiva
    // could not save that. That memory is gone."
    if (!msg.empty() && msg[0] >= 'a' && msg[0] <= 'z') msg[0] = static_cast<char>(msg[0] - 'a' + 'A');
    return okJSON(false, "Kestiva could not save that. " + msg + ".");
  }
  if (type == "caught_feedback") {
    // Anything but a boolean true, a missing member included, counts as not helpful.
    const bool helpful = j->contains("helpful") && (*j)["helpful"].is_boolean() && (*j)["helpful"].get<bool>();
    Error err = caughtFeedback(us, group, num("promptId"), text("threadKey"), helpful);
    return err ? okJSON(false, "Kestiva could not save that.") : okJSON(true);
  }
  return std::nullopt;
}

// ---- Watch sweeps.

bool HubAI::loopHasAI(const std::string& user, int64_t group_id) {
  // A set hasAI callback decides alone; the agent settings are then not consulted.
  if (hasAI) return hasAI(user, group_id);
  if (!AgentEnabled()) return false;
  return resolveAgentConfig(user, group_id).second;
}

// Hands out one mutex per user and account, made on first use. loopMu_ guards only the lookup, so
// a long sweep holds its own account's mutex and does not block the others.
std::shared_ptr<std::mutex> HubAI::watchSweepLock(const std::string& user, int64_t account_id) {
  std::lock_guard lk(loopMu_);
  auto& m = sweepLocks_[user + "|" + std::to_string(account_id)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void HubAI::noteWatchSweep(const std::string& user, int64_t account_id) {
  std::lock_guard lk(loopMu_);
  lastSweep_[user + "|" + std::to_string(account_id)] = hubNow();
}

bool HubAI::sweptRecently(const std::string& user, int64_t account_id) {
  std::lock_guard lk(loopMu_);
  auto it = lastSweep_.find(user + "|" + std::to_string(account_id));
  // An account never swept is not recent. After a sweep at 12:00 this is true at 12:04 and false
  // from 12:05 on.
  return it != lastSweep_.end() && hubNow() - it->second < kSweepSpacing;
}

void HubAI::dropWatchCache(const std::string& user, int64_t group_id) {
  // The closing separator keeps group 1 from also matching group 12; the account id after it is
  // left open, so the entries of all the group's accounts go.
  const std::string prefix = user + "|" + std::to_string(group_id) + "|";
  std::lock_guard lk(summaryMu_);
  for (auto it = watchCache_.begin(); it != watchCache_.end();) {
    it = it->first.starts_with(prefix) ? watchCache_.erase(it) : ++it;
  }
}

// Evaluates one account's watches with the model, or answers from cache. The caller must hold that
// account's watchSweepLock, or two sweeps could evaluate the same mail at once.
Result<std::vector<services::hubagent::ServerWatchFinding>> HubAI::sweepWatchesHeld(
    const std::shared_ptr<AIUser>& us, const std::string& user, const db::Account& account,
    const CompleterPtr& completer) {
  // Taken before the evaluation on purpose: mail that arrives while the model runs changes the
  // signature, so the next call misses the cache and looks again.
  const std::string sig = inboxSig(*us, account.GroupID);
  const std::string ck = user + "|" + std::to_string(account.GroupID) + "|" + std::to_string(account.ID);
  {
    std::lock_guard lk(summaryMu_);
    auto it = watchCache_.find(ck);
    // A cached answer costs no model call and leaves the last sweep time as it was.
    if (it != watchCache_.end() && it->second.sig == sig) return it->second.findings;
  }
  services::watch::WatchService svc;
  svc.DB = us->db;
  svc.Override = completer;
  CancelFunc cancel;
  Context ctx = deadline(kWatchDeadline, root_, &cancel);
  auto made = svc.EvaluateWatchesWithModel(ctx, account.GroupID, account.ID, 0);
  cancel();
  if (!made) return Fail(made.error());
  // The findings are read back for the whole group, 50 at most, not just those made by this run.
  auto findings = svc.Findings(account.GroupID, 50);
  if (!findings) return Fail(findings.error());
  if (reportWatchImportant) reportWatchImportant(user, account.GroupID, *findings);
  std::vector<services::hubagent::ServerWatchFinding> out;
  for (const auto& f : *findings) {
    // Stays empty when the email or its message id is missing; the finding is still reported.
    std::string mid;
    if (auto e = db::GetEmail(*us->db, f.EmailID); e && e->MessageID) mid = *e->MessageID;
    out.push_back({f.Scope, f.ScopeKey, f.Prompt, mid, f.ThreadKey, f.Said});
  }
  {
    std::lock_guard lk(summaryMu_);
    // Reached only after success, so a failed or timed-out evaluation is not cached and the next
    // call tries again.
    watchCache_[ck] = watchEntry{sig, out};
  }
  noteWatchSweep(user, account.ID);
  return out;
}

Result<OrderedJson> HubAI::SweepWatches(const std::string& user, const std::string& account) {
  auto a = agentAccountCompleter(user, account);
  if (!a) return Fail(a.error());
  auto m = watchSweepLock(user, a->account.ID);
  // Waits for a sweep already running on this account instead of giving up; if the inbox has not
  // changed since, the answer then comes from that sweep's cache entry.
  std::lock_guard held(*m);
  auto list = sweepWatchesHeld(a->us, user, a->account, a->completer);
  if (!list) return Fail(list.error());
  return services::hubagent::ToJSON(*list);
}

// The timer's sweep of one account; sweepUserWatches holds the account's lock around it.
Error HubAI::timerSweep(const std::shared_ptr<AIUser>& us, const std::string& user, const db::Account& account) {
  if (sweep) {
    Error err = sweep(us, user, account);
    // The callback bypasses sweepWatchesHeld, which would otherwise note the time, so it is noted
    // here, and only on success: a failed account is tried again on the next pass.
    if (!err) noteWatchSweep(user, account.ID);
    return err;
  }
  auto a = agentAccountCompleter(user, account.Email);
  if (!a) return a.error();
  auto list = sweepWatchesHeld(a->us, user, a->account, a->completer);
  return list ? Error{} : list.error();
}

int HubAI::sweepUserWatches(const std::string& user) {
  auto us = host_->LoadedUser(user);
  if (!us || !us->db) return 0;
  auto groups = db::ListAccountGroups(*us->db);
  if (!groups) return 0;
  int count = 0;
  for (const auto& g : *groups) {
    auto watches = db::ListWatchPrompts(*us->db, g.ID, true);
    // Groups without watches or without a usable AI are dropped before their accounts are even
    // listed.
    if (!watches || watches->empty() || !loopHasAI(user, g.ID)) continue;
    auto accounts = db::ListAccountsInGroup(*us->db, g.ID);
    if (!accounts) continue;
    for (const auto& a : *accounts) {
      if (!a.IsActive || sweptRecently(user, a.ID)) continue;
      auto m = watchSweepLock(user, a.ID);
      // A busy account is skipped, not waited for, so a device's long sweep cannot hold up the
      // whole pass.
      std::unique_lock held(*m, std::try_to_lock);
      if (!held.owns_lock()) continue;
      Error err = timerSweep(us, user, a);
      held.unlock();
      if (err) {
        loopLogf("watch timer: %s %s: %s", user.c_str(), a.Email.c_str(), err.Message().c_str());
      } else {
        ++count;
      }
    }
  }
  return count;
}

int HubAI::sweepWatchesOnce() {
  {
    std::lock_guard lk(loopMu_);
    // Only one pass runs at a time; a call that overlaps it returns 0 at once.
    if (passRunning_) return 0;
    passRunning_ = true;
  }
  int n = 0;
  for (const auto& id : host_->LoadedUserIDs()) n += sweepUserWatches(id);
  std::lock_guard lk(loopMu_);
  passRunning_ = false;
  return n;
}

// Collects the recent catches to show for a group: at most 8, chosen from up to 40 findings in the
// order the service returns them. A read failure gives an empty list.
std::vector<HubAI::LumbetCaught> HubAI::lumbetCaught(const AIUser& us, int64_t group_id, TimePoint now) {
  std::vector<LumbetCaught> out;
  services::watch::WatchService svc;
  svc.DB = us.db;
  auto findings = svc.Findings(group_id, 40);
  if (!findings) return out;
  for (const auto& f : *findings) {
    if (out.size() >= 8) break;
    // Skips findings more than 14 days old; one whose time cannot be parsed is kept.
    if (auto at = ParseRFC3339(f.CreatedAt); at && *at < now - std::chrono::hours(24 * 14)) continue;
    LumbetCaught c{f.PromptID, f.ThreadKey, f.EmailID, f.Prompt, f.Said, "", ""};
    // Without the email the catch is still listed, with sender and subject blank. A blank sender
    // name falls back to the address.
    if (auto e = db::GetEmail(*us.db, f.EmailID)) {
      c.Sender = std::string(TrimSpace(e->SenderName));
      if (c.Sender.empty()) c.Sender = e->SenderEmail;
      c.Subject = e->Subject;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Error HubAI::caughtFeedback(const AIUser& us, int64_t group_id, int64_t prompt_id, const std::string& thread_key,
                            bool helpful) {
  if (!hasGroup(us, group_id)) return Error::New("unknown mailbox");
  auto p = db::GetWatchPrompt(*us.db, prompt_id);
  // The prompt id comes from the phone, so it must belong to the group named with it before
  // feedback is recorded.
  if (!p || !*p || (*p)->GroupID != group_id) return Error::New("that watch is not in this mailbox");
  services::watch::WatchService svc;
  svc.DB = us.db;
  if (Error err = svc.RecordFindingFeedback(prompt_id, thread_key, helpful)) return err;
  // Feedback need not change the inbox signature, so without this the next sweep could still serve
  // the findings from before it.
  dropWatchCache(us.id, group_id);
  nudgeDistill(us.id);
  host_->KickSnapshot(us.id);
  return {};
}

}  // namespace kestiva::server::hubai
