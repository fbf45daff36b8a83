/*
 * Turns a phone's decrypted JSON command into a handler call and the handler's outcome into the
 * JSON answer, and gives handlers their lookups and record writes. Bytes go from exec() through
 * decodeReaderCommand() to run(), which wraps the call and the loaded user in a ReaderEnv and
 * hands it to the handler routed for the kind. Record writes all pass through putRecords(), which
 * clocks and seals each record before one store call. The route table is read without a lock, so
 * it must be filled before commands run, while the hooks sit behind a mutex and can be replaced at
 * any time.
 */
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"

#include <cstdarg>
#include <set>

#include "core/base/text.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/messages/emails.h"
#include "core/metasync/metasync.h"
#include "core/services/crossdevice/metasync.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// The one table that decides what is a reader command: route() ignores a kind missing here and
// decodeReaderCommand() rejects it. The transparent comparator lets a string_view be looked up
// without building a string.
const std::set<std::string, std::less<>>& kinds() {
  static const std::set<std::string, std::less<>> k = {
      "mail_info",      "snooze",           "unsnooze",     "rsvp",           "unsubscribe",
      "sender",         "fyi_answer",       "fyi_stop",     "fyi_tab",        "fyi_mute",
      "summarize",      "bundle",           "tab_create",   "tab_remove",     "tab_arrive_read",
      "day_label",      "task_add",         "task_state",   "task_schedule",  "task_suggest",
      "task_suggest_dismiss", "event_create", "event_update", "event_delete", "calendar_visible",
      "freebusy",       "images_sender",    "images_global", "trackers_sender", "set_aside",
      "note_set",       "set_aside_list",   "dismiss_ask",
  };
  return k;
}

// Reads one named key into `out`; false when it is there with another
// JSON type. A null counts as absent.
bool take(const nlohmann::json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  // Absence is success and leaves `out` alone, so the default in LumbetReaderCommand stands.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
// branches. 9223372036854775807 is taken, 9223372036854775808 is refused instead of wrapping to a
// negative id, and 5.0 is refused because it is a float.
bool take(const nlohmann::json& j, const char* name, int64_t& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
bool take(const nlohmann::json& j, const char* name, bool& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
// A null counts as absent for the whole list but not inside it: ["a", null] fails. By then "a" is
// already in `out`, which does no harm because the decoder drops the whole command on a false.
bool take(const nlohmann::json& j, const char* name, std::vector<std::string>& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

Error readerError(std::string_view sentence) { return Error::New(std::string(sentence)); }

OrderedJson readerRefusal(std::string_view text) {
  OrderedJson j;
  j["ok"] = false;
  j["error"] = std::string(text);
  return j;
}

bool isReaderKind(std::string_view kind) { return kinds().count(kind) > 0; }

std::optional<LumbetReaderCommand> decodeReaderCommand(std::string_view plain) {
  // With exceptions off, malformed input comes back as a discarded value, so bad bytes end in
  // nullopt and not in a throw.
  nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LumbetReaderCommand c;
  bool ok = take(j, "type", c.type) && take(j, "groupId", c.groupId) && take(j, "emailId", c.emailId) &&
            take(j, "until", c.until) && take(j, "answer", c.answer) && take(j, "decision", c.decision) &&
            take(j, "mode", c.mode) && take(j, "accountId", c.accountId) && take(j, "target", c.target) &&
            take(j, "kind", c.kind) && take(j, "state", c.state) && take(j, "tabId", c.tabId) &&
            take(j, "sender", c.sender) && take(j, "name", c.name) && take(j, "query", c.query) &&
            take(j, "on", c.on) && take(j, "day", c.day) && take(j, "label", c.label) &&
            take(j, "taskId", c.taskId) && take(j, "text", c.text) && take(j, "note", c.note) &&
            take(j, "askGroup", c.askGroup) && take(j, "weekOf", c.weekOf) && take(j, "placement", c.placement) &&
            take(j, "date", c.date) && take(j, "start", c.start) && take(j, "end", c.end) &&
            take(j, "timeZone", c.timeZone) && take(j, "calendarId", c.calendarId) &&
            take(j, "eventId", c.eventId) && take(j, "emails", c.emails) && take(j, "from", c.from) &&
            take(j, "to", c.to);
  // A command without "type" also ends here: the empty string is not in the table.
  if (!ok || !isReaderKind(c.type)) return std::nullopt;
  if (auto it = j.find("event"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    c.event = *it;
  }
  // Comes last because the move empties `j`, which the reads above and the copy of "event" still
  // need.
  c.raw = std::move(j);
  return c;
}

// With `stored` empty and `at` 1500 ms after the epoch the result is "1500-0-kestiva-hub". With a
// readable clock, Receive() merges it with the wall time, so the result passes the stored clock
// even when that one runs ahead of the hub. A time before the epoch counts as 0.
std::string hubClockAfter(const std::string& stored, TimePoint at) {
  const int64_t ms = std::max<int64_t>(0, UnixMillis(at));
  auto prev = metasync::ParseHLC(stored);
  metasync::HLC out;
  if (TrimSpace(stored).empty() || !prev) {
    out.WallMillis = ms;
    out.Counter = 0;
  } else {
    out = metasync::Receive(metasync::HLC{}, *prev, ms, kHubDevice);
  }
  // Set after both branches, so the hub's id is on the clock whichever way it was made.
  out.Device = std::string(kHubDevice);
  return out.String();
}

// ---- The environment.

ReaderEnv::ReaderEnv(Engine& e, const LumbetCall& c, std::shared_ptr<userSync> u)
    : engine(e), call(c), us(std::move(u)) {}

TimePoint ReaderEnv::now() const { return engine.clock().Now(); }

std::string ReaderEnv::nowText() const { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now())); }

// Text beyond 2047 bytes is cut. The finished line is passed on as an argument of "%s", so a
// percent sign in a key or an error message is not read as a format again. Without a phone on the
// engine the line is dropped.
void ReaderEnv::logf(const char* fmt, ...) const {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (EnginePhone* phone = PhoneOf(engine)) phone->lumbet->execLogf("%s", buf);
}

// A blank id, no database and a failed read all give the same refusal, so a handler can return the
// error to the phone as it is.
Result<db::EmailDB> ReaderEnv::email(std::string_view id) const {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty() || db() == nullptr) return Fail(readerError(kReaderNoMessage));
  auto m = db::GetEmail(*db(), trimmed);
  if (!m) return Fail(readerError(kReaderNoMessage));
  return std::move(*m);
}

std::pair<std::optional<db::Account>, int64_t> ReaderEnv::emailGroup(const db::EmailDB& m) const {
  if (db() == nullptr) return {std::nullopt, 0};
  auto a = db::GetAccount(*db(), m.AccountID);
  if (!a) return {std::nullopt, 0};
  // Copied out before `a` is moved into the result.
  const int64_t group = a->GroupID;
  return {std::move(*a), group};
}

// A command without "groupId" decodes to 0 and is refused here before the database is asked.
Error ReaderEnv::checkGroup(int64_t group_id) const {
  if (group_id <= 0 || db() == nullptr) return readerError(kReaderUnknownMailbox);
  if (!db::GetAccountGroup(*db(), group_id)) return readerError(kReaderUnknownMailbox);
  return {};
}

Error ReaderEnv::unserved(int64_t account_id) const {
  // Without the hook, each account counts as served.
  if (!user().Unserved) return {};
  if (Error why = user().Unserved(account_id)) return readerError(why.Message());
  return {};
}

// A call key of any length but 32 is passed over for the user's own hook; false means that `fn`
// did not get a key from either.
bool ReaderEnv::withDEK(const std::function<void(std::string_view key)>& fn) const {
  if (call.key.size() == 32) {
    fn(call.key);
    return true;
  }
  return user().WithDEK && user().WithDEK(fn);
}

// All records are sealed before the store is written, so a sealing failure on the last one leaves
// nothing stored. Clocks are based on what the store holds beforehand: two entries with the same
// namespace and key in one call start from the same stored clock.
Result<LumbetAccepted> ReaderEnv::putRecords(std::string_view key, const std::vector<ReaderRecord>& records,
                                             TimePoint at) const {
  LumbetStore* store = user().Records;
  if (store == nullptr) return Fail(Error::New("no record store"));
  // Nothing to write is a success without a store call; it also keeps records.front() below valid.
  if (records.empty()) return LumbetAccepted{};
  std::vector<metasync::SyncRecord> out;
  out.reserve(records.size());
  for (const ReaderRecord& rec : records) {
    metasync::SyncRecord r;
    r.Namespace = rec.ns;
    r.LogicalKey = rec.key;
    r.Deleted = rec.deleted;
    r.Origin = std::string(kHubDevice);
    std::string stored;
    if (auto h = store->RecordHLC(userID(), rec.ns, rec.key); h && h->has_value()) stored = **h;
    r.HLC = hubClockAfter(stored, at);
    // SealPayload() is given the record itself, so namespace, key, deletion flag and clock are
    // filled in first.
    auto sealed = metasync::SealPayload(key, r, rec.payload.empty() ? "{}" : rec.payload);
    if (!sealed) return Fail(sealed.error());
    r.Payload = std::move(*sealed);
    out.push_back(std::move(r));
  }
  auto got = store->PutRecordsAccepted(userID(), out);
  if (!got) return Fail(Wrap("put " + records.front().ns, got.error()));
  return std::move(*got);
}

Error ReaderEnv::putRecord(std::string_view key, const ReaderRecord& record, TimePoint at) const {
  auto got = putRecords(key, {record}, at);
  return got ? Error() : got.error();
}

// Reads the whole namespace and scans it for the key, so the cost grows with the namespace. A
// record stored as deleted is not live.
bool ReaderEnv::liveRecord(const std::string& ns, const std::string& key) const {
  LumbetStore* store = user().Records;
  if (store == nullptr) return false;
  auto list = store->RecordsInNamespace(userID(), ns);
  if (!list) return false;
  for (const auto& r : *list) {
    if (r.LogicalKey == key) return !r.Deleted;
  }
  return false;
}

std::string ReaderEnv::emailKey(const db::EmailDB& m) const {
  if (!m.MessageID || TrimSpace(*m.MessageID).empty()) return "";
  auto [account, group] = emailGroup(m);
  (void)group;
  if (!account) return "";
  return services::crossdevice::LogicalKey(account->Email, TrimSpace(*m.MessageID));
}

void ReaderEnv::publishEmailRecord(const db::EmailDB& m, const std::string& ns, const std::string& payload,
                                   bool deleted) const {
  if (user().Records == nullptr) return;
  const std::string key = emailKey(m);
  if (key.empty()) return;
  // Retracting what was never published, or is already retracted, would only add a needless
  // deletion record.
  if (deleted && !liveRecord(ns, key)) return;
  withDEK([&](std::string_view dek) {
    auto got = putRecords(dek, {{ns, key, deleted, payload}}, now());
    if (!got) {
      logf("lumbet-reader: publish %s %s: %s", ns.c_str(), key.c_str(), got.error().Message().c_str());
      return;
    }
    // The hub's own replay of this record then finds it applied.
    for (const auto& r : got->Records) {
      // Only the clock of a record the store returned is noted as applied. The payload is not
      // applied to the mail database here.
      if (r.Namespace != ns || r.LogicalKey != key) continue;
      if (Error e = db::RecordAppliedHLC(*db(), ns, key, r.HLC)) {
        logf("lumbet-reader: publish %s %s: %s", ns.c_str(), key.c_str(), e.Message().c_str());
      }
    }
  });
}

// Unlike publishEmailRecord(), this does not note the clock as applied after the write.
void ReaderEnv::publishEmailSnooze(const db::EmailDB& m, const std::string& payload, bool deleted) const {
  static const std::string kNS = "email_snooze";
  const std::string key = emailKey(m);
  if (key.empty()) return;
  if (deleted && !liveRecord(kNS, key)) return;
  withDEK([&](std::string_view dek) {
    if (Error e = putRecord(dek, {kNS, key, deleted, payload}, now())) {
      logf("lumbet-reader: publish snooze %s: %s", key.c_str(), e.Message().c_str());
    }
  });
}

// The post-sync hook takes the place of the activity call; the snapshot is asked for either way.
void ReaderEnv::afterChange(int64_t account_id) const {
  if (user().PostSync) {
    user().PostSync(account_id);
  } else {
    activity();
  }
  kickSnapshot();
}

void ReaderEnv::activity() const {
  if (EnginePhone* phone = PhoneOf(engine)) phone->lumbet->users()->OnActivity(userID());
}

void ReaderEnv::kickSnapshot() const { engine.kickLumbetSnapshotSoon(userID()); }

// ---- The dispatcher.

LumbetReader::LumbetReader(Engine& engine) : engine_(engine) {}

void LumbetReader::setHooks(LumbetReaderHooks hooks) {
  std::lock_guard lk(hooksMu_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so a caller can run a slow hook without holding the mutex, and a later
// setHooks() does not change the hooks it is using.
LumbetReaderHooks LumbetReader::hooks() const {
  std::lock_guard lk(hooksMu_);
  return hooks_;
}

// Routing a kind again replaces its earlier handler.
void LumbetReader::route(std::string_view kind, ReaderHandler handler) {
  if (!isReaderKind(kind)) return;
  routes_[std::string(kind)] = std::move(handler);
}

bool LumbetReader::routed(std::string_view kind) const {
  auto it = routes_.find(kind);
  return it != routes_.end() && it->second;
}

// The environment lives on this stack and refers to `call`, so a handler must not keep a reference
// to it for work that outlasts the command. The kind needs no check against the table, as route()
// admits no other.
Result<std::optional<OrderedJson>> LumbetReader::run(const LumbetCall& call, const LumbetReaderCommand& cmd) {
  if (call.user == nullptr || !call.user->DB) return Fail(readerError(kReaderNotAvailable));
  auto it = routes_.find(cmd.type);
  if (it == routes_.end() || !it->second) return Fail(readerError(kReaderNotAvailable));
  ReaderEnv env(engine_, call, engine_.loadedUser(call.user->ID));
  return it->second(env, cmd);
}

std::optional<std::string> LumbetReader::exec(const LumbetCall& call) {
  auto cmd = decodeReaderCommand(call.plain);
  // nullopt says the bytes are not a reader command at all; a command that fails still gets an
  // answer, with "ok" false.
  if (!cmd) return std::nullopt;
  auto got = run(call, *cmd);
  if (!got) return DumpJSON(readerRefusal(got.error().Message()));
  OrderedJson out;
  out["ok"] = true;
  if (*got) {
    // Copied after "ok" is set, so a handler that returned a key of that name would overwrite it.
    for (auto& el : (*got)->items()) out[el.key()] = el.value();
  }
  return DumpJSON(out);
}

}  // namespace kestiva::server::cloudsync
