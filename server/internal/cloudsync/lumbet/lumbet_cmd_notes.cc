// The user's own annotations from the phone: a message set aside, a
// private note, the set-aside list of a mailbox, and a calendar day's
// label. Set-aside marks and notes change the hub's database first and
// publish afterwards (a failed publication is only logged); a day label is
// published first and applied only once its record is stored.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/messages/notes.h"
#include "core/db/triage/triage.h"
#include "core/services/calendar/settings.h"
#include "core/services/lumbet/pages.h"
#include "core/services/operations/synced_changes.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"

namespace kestiva::server::cloudsync {

namespace {

// The limit counts code points, as codePoints() does, so a note in a script that needs several
// bytes per character gets the same room as an English one.
constexpr size_t kMaxNoteChars = 4000;

// Counts each byte except UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts and A9 does
// not, so the result is 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<int64_t> millisOf(const std::string& rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  return UnixMillis(*t);
}

// Sets or clears the mark. The database write decides the outcome: when it fails, nothing is
// published and the phone gets a refusal.
Result<std::optional<OrderedJson>> setAside(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  const bool on = cmd.on;
  if (on) {
    // Only setting the mark looks at the folder, so a mark can still be cleared after the message
    // has moved to Trash or Spam.
    if (auto f = db::GetFolderByID(*env.db(), m->FolderID); f && f->FolderType) {
      if (*f->FolderType == "spam" || *f->FolderType == "trash") {
        return Fail(readerError("You cannot set aside mail in Trash or Spam."));
      }
    }
  }
  // The time is read once, so the database, the published record and the answer carry the same
  // instant. Clearing uses an empty text.
  const std::string at = on ? env.nowText() : "";
  if (Error e = db::SetEmailSetAsideAt(*env.db(), m->ID, on, at)) {
    env.logf("lumbet-reader: set aside %s: %s", m->ID.c_str(), e.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // The last argument marks the record as a deletion, hence `!on`.
  env.publishEmailRecord(*m, "email_set_aside", services::operations::setAsideChangePayload(at), !on);
  env.afterChange(m->AccountID);

  OrderedJson out;
  out["setAside"] = on;
  if (on) {
    if (auto ms = millisOf(at)) out["setAsideAt"] = *ms;
  }
  auto [account, group] = env.emailGroup(*m);
  (void)account;
  // The count is an extra: without a group, or when counting fails, the field is left out and the
  // change still succeeds.
  if (group > 0) {
    if (auto n = db::CountSetAsideByGroup(*env.db(), group)) out["setAsideCount"] = *n;
  }
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> noteSet(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  // The length is checked on the raw text before the blank test, so 4001 spaces are refused
  // instead of clearing the note.
  if (codePoints(cmd.note) > kMaxNoteChars) {
    return Fail(readerError("This note is too long. Make it shorter than 4000 characters."));
  }
  // Stored exactly as sent; only a blank note clears it.
  const std::string note = TrimUnicodeSpace(cmd.note).empty() ? std::string() : cmd.note;
  if (Error e = db::SetEmailNote(*env.db(), m->ID, note)) {
    env.logf("lumbet-reader: note %s: %s", m->ID.c_str(), e.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // Built from `note`, not `cmd.note`, so a note of spaces is published as the same empty text the
  // database now holds.
  auto [payload, deleted] = services::operations::noteChangePayload(note);
  env.publishEmailRecord(*m, "email_notes", payload, deleted);
  env.afterChange(m->AccountID);
  OrderedJson out;
  out["note"] = note;
  out["hasNote"] = !note.empty();
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> setAsideList(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  auto items = services::lumbet::LumbetSetAsidePage(env.user().DB, cmd.groupId, services::lumbet::kMaxSetAsidePage);
  if (!items) {
    env.logf("lumbet-reader: set aside list %lld: %s", static_cast<long long>(cmd.groupId),
             items.error().Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  OrderedJson out;
  out["items"] = OrderedJson::array();
  for (const auto& it : *items) out["items"].push_back(it);
  out["total"] = items->size();
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> dayLabel(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  const std::string day(TrimSpace(cmd.day));
  if (!services::calendar::validDayKey(day)) return Fail(readerError("Kestiva does not know that day."));
  const std::string label = services::calendar::NormalizeDayLabel(cmd.label);
  // An empty label means removal: the record goes out with "{}" and its deleted flag set, and the
  // same pair is passed to the local applier.
  std::string payload = "{}";
  if (!label.empty()) {
    OrderedJson p;
    p["label"] = label;
    payload = DumpJSON(p);
  }
  // Two results are kept apart: `ran` says whether the callback got the key, `failed` carries an
  // error from inside it. Both must be checked before answering success.
  Error failed;
  const bool ran = env.withDEK([&](std::string_view key) {
    auto got = env.putRecords(key, {{"calendar_day_label", day, label.empty(), payload}}, env.now());
    if (!got) {
      failed = got.error();
      return;
    }
    // Reached only when the record is stored. An error here still refuses the command, although
    // the record stays in the store.
    auto applied = services::calendar::ApplySyncedDayLabel(env.db(), day, payload, label.empty());
    if (!applied) failed = applied.error();
  });
  if (!ran) return Fail(readerError(kReaderNotNow));
  if (failed) {
    Logf("cloudsync: lumbet day label %s: %s", day.c_str(), failed.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  // A day label belongs to no mail account, so there is no account ID to hand to afterChange().
  env.activity();
  env.kickSnapshot();
  OrderedJson out;
  out["day"] = day;
  out["label"] = label;
  return std::optional<OrderedJson>(std::move(out));
}

}  // namespace

// Adds to an answer that is being built and never fails it: a value that cannot be read is simply
// left out. `setAside` is written even when false, while `note` and `setAsideAt` appear only when
// there is something to show.
void readerNoteAndSetAside(const ReaderEnv& env, const std::string& email_id, OrderedJson& answer) {
  if (auto note = db::GetEmailNote(*env.db(), email_id); note && !TrimUnicodeSpace(*note).empty()) {
    answer["note"] = *note;
  }
  auto aside = db::GetEmailSetAsideAt(*env.db(), email_id);
  if (!aside) return;
  answer["setAside"] = aside->second;
  if (aside->second) {
    if (auto ms = millisOf(aside->first)) answer["setAsideAt"] = *ms;
  }
}

void routeNoteCommands(LumbetReader& reader) {
  reader.route("set_aside", setAside);
  reader.route("note_set", noteSet);
  reader.route("set_aside_list", setAsideList);
  reader.route("day_label", dayLabel);
}

}  // namespace kestiva::server::cloudsync
