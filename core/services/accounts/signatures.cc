// Signatures, each group's default sender, and the cross-device records that
// carry them and the aliases to the user's other devices.
//
// Records are keyed by the account's address (trimmed, lower-cased), the
// one name an account has on every device; its local id means nothing
// elsewhere. A record is published only for an account that takes part in
// cross-device sync.
#include <optional>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/html/entities.h"
#include "core/services/accounts/account_service.h"
#include "core/services/outbox/resend.h"

namespace kestiva::services::accounts {

namespace {

// The limit counts bytes of the normalized text, not of the HTML built from it, which can be
// longer because one '\n' there becomes the four bytes of "<br>".
constexpr size_t kMaxSignatureBytes = 4000;

bool IsBlank(std::string_view line) { return TrimSpace(line).empty(); }

// The flag travels beside the address so that a missing account (nullopt) stays distinct from an
// account that exists but does not sync. The Enqueue methods treat both the same way and publish
// nothing.
struct SyncKey {
  std::string address;  // trimmed, lower-cased
  bool enabled = false;
};

// The account's address and cross-device flag; nullopt when the account
// does not exist or cannot be read.
std::optional<SyncKey> AccountSyncKey(db::Database& d, int64_t account_id) {
  db::Row r = d.QueryRow("SELECT email, xdevice_sync_enabled FROM accounts WHERE id = ?", {account_id});
  if (!r.ok()) return std::nullopt;
  return SyncKey{ToLowerASCII(TrimSpace(r.Text(0))), r.Bool(1)};
}

}  // namespace

// Brings typed or received text to one form: '\n' line ends, no trailing blanks on a line, no
// blank lines at either end and no leading "--" line. For example "--\r\nAnn  \r\n\r\n" splits
// into "--", "Ann  " and "", and comes out as "Ann". Both the local setter and the sync path run
// through here, so they store text of the same shape.
std::string NormalizeSignatureText(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skipping the '\n' of a "\r\n" pair makes it one break; otherwise "a\r\nb" would gain an
      // empty line in the middle. A lone '\r' also ends a line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // The last line has no terminator, so it is added after the loop. This also gives empty input
  // one empty line.
  lines.push_back(std::move(cur));
  // Trailing blanks must go before the delimiter test below, which compares with "--" exactly;
  // this is how "-- " is recognised too.
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
  }
  size_t begin = 0, end = lines.size();
  while (begin < end && IsBlank(lines[begin])) ++begin;
  // One delimiter is removed, and only when it is the first line that is not blank. A second "--"
  // line stays as text. Blank lines are skipped on both sides of it.
  if (begin < end && lines[begin] == "--") ++begin;
  while (begin < end && IsBlank(lines[begin])) ++begin;
  while (end > begin && IsBlank(lines[end - 1])) --end;
  std::string out;
  // Newlines go between lines, so the result has none at its end, and text made up of blank lines
  // gives "".
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back('\n');
    out += lines[i];
  }
  // The cut comes last, so the delimiter and the blanks removed above do not count towards the
  // limit.
  return std::string(CutUTF8(out, kMaxSignatureBytes));
}

// Expects '\n' line ends, as NormalizeSignatureText leaves them. Each line is escaped separately
// and "<br>" is added afterwards, so the tag itself is not escaped: "Ann\nSales" becomes
// "Ann<br>Sales".
std::string SignatureHTMLFromText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string_view::npos; from = nl + 1) {
    out += html::EscapeString(text.substr(from, nl - from));
    out += "<br>";
  }
  // Whatever follows the last newline, or the whole text when there is none, gets no "<br>" after
  // it.
  out += html::EscapeString(text.substr(from));
  return out;
}

// ---- Publishing ------------------------------------------------------------------------------

void AccountService::EnqueueAliasSync(int64_t account_id, const std::string& alias, bool deleted) {
  if (!Metasync || alias.empty() || alias == "@") return;
  auto key = AccountSyncKey(db(), account_id);
  if (!key || key->address.empty() || !key->enabled) return;
  // The alias is part of the key, address and alias joined by '|', so one account can have many
  // alias records and the payload can stay an empty object. The handlers for signatures and
  // default senders refuse keys containing '|'.
  Metasync->EnqueueConfigChange("account_alias", key->address + "|" + alias, "{}", deleted);
}

void AccountService::EnqueueSignatureSync(int64_t account_id, const std::string& text, bool on_new, bool on_reply) {
  if (!Metasync) return;
  auto key = AccountSyncKey(db(), account_id);
  // An account that is missing, has no address or does not sync is skipped silently, so callers
  // can call this without checking first.
  if (!key || key->address.empty() || !key->enabled) return;
  // These field names are the ones ApplySyncedSignature looks up. The HTML is left out because the
  // receiver builds its own from the text.
  OrderedJson payload{{"text", text}, {"on_new", on_new}, {"on_reply", on_reply}};
  // The deleted flag is false even for an emptied signature, which travels as a record with empty
  // text.
  Metasync->EnqueueConfigChange("account_signature", key->address, DumpJSON(payload), false);
}

// The record's existence is the message: present means this account is its group's default,
// deleted means it no longer is. The payload therefore carries nothing.
void AccountService::EnqueueDefaultFromSync(int64_t account_id, bool deleted) {
  if (!Metasync) return;
  auto key = AccountSyncKey(db(), account_id);
  if (!key || key->address.empty() || !key->enabled) return;
  Metasync->EnqueueConfigChange("account_default_from", key->address, "{}", deleted);
}

// ---- Signatures ------------------------------------------------------------------------------

Result<db::AccountSignature> AccountService::GetAccountSignature(int64_t account_id) {
  auto s = db::GetAccountSignature(db(), account_id);
  if (!s) return Fail(s.error());
  s->signature.AccountID = account_id;
  return s->signature;
}

Result<std::vector<db::AccountSignature>> AccountService::ListAccountSignatures() {
  return db::ListAccountSignatures(db());
}

// Stores the normalized text with HTML derived from it, publishes the same text, then reads the
// row back so the caller gets what was stored.
Result<db::AccountSignature> AccountService::SetAccountSignature(int64_t account_id, const std::string& text,
                                                                 bool on_new, bool on_reply) {
  db::AccountSignature sig;
  sig.AccountID = account_id;
  sig.Text = NormalizeSignatureText(text);
  sig.HTML = SignatureHTMLFromText(sig.Text);
  sig.OnNew = on_new;
  sig.OnReply = on_reply;
  // Checked before the write so that an unknown id gives a clear error and nothing is stored or
  // published. Other database errors are passed on unchanged.
  db::Row r = db().QueryRow("SELECT 1 FROM accounts WHERE id = ?", {account_id});
  if (!r.ok()) {
    if (Is(r.Err(), db::kErrNoRows)) return Fail(Errorf("account %lld not found", static_cast<long long>(account_id)));
    return Fail(r.Err());
  }
  auto wrote = db::UpsertAccountSignature(db(), sig);
  if (!wrote) return Fail(wrote.error());
  // Published even when nothing changed here: another device may be behind.
  EnqueueSignatureSync(account_id, sig.Text, on_new, on_reply);
  return GetAccountSignature(account_id);
}

// ---- Default sender ----------------------------------------------------------------------------

Result<int64_t> AccountService::GetDefaultFromAccount(int64_t group_id) {
  return db::ResolveDefaultFrom(db(), group_id);
}

// An account_id of 0 clears the group's default and skips the membership check.
Error AccountService::SetDefaultFromAccount(int64_t group_id, int64_t account_id) {
  if (account_id != 0) {
    auto a = db::GetAccount(db(), account_id);
    if (!a) {
      if (Is(a.error(), db::kErrNoRows)) return Errorf("account %lld not found", static_cast<long long>(account_id));
      return a.error();
    }
    if (a->GroupID != group_id) return Error::New("that account is not in this group");
  }
  // Must be read before the write replaces it, because the old default's record has to be
  // withdrawn afterwards.
  auto previous = db::GroupDefaultFrom(db(), group_id);
  if (!previous) return previous.error();
  auto changed = db::SetGroupDefaultFrom(db(), group_id, account_id);
  if (!changed) return changed.error();
  if (!*changed) return {};
  // Records are keyed by account, so a switch takes two. Going from account 3 to 5 withdraws 3 and
  // publishes 5; going from 5 to 0 only withdraws 5.
  if (*previous != 0) EnqueueDefaultFromSync(*previous, true);
  if (account_id != 0) EnqueueDefaultFromSync(account_id, false);
  return {};
}

// Queues the current state again. A failed list read ends the run with its error, but records
// queued before it stay queued. Accounts that do not sync are filtered out by the Enqueue methods.
Error AccountService::BackfillComposeSettings() {
  if (!DB || !Metasync) return {};
  auto sigs = db::ListAccountSignatures(db());
  if (!sigs) return sigs.error();
  for (const auto& s : *sigs) EnqueueSignatureSync(s.AccountID, s.Text, s.OnNew, s.OnReply);
  auto defaults = db::ListGroupDefaultFrom(db());
  if (!defaults) return defaults.error();
  for (const auto& [group_id, account_id] : *defaults) {
    auto a = db::GetAccount(db(), account_id);
    if (!a || a->GroupID != group_id) continue;  // a stale default is not republished
    EnqueueDefaultFromSync(account_id, false);
  }
  return {};
}

Result<bool> AccountService::ResendComposeSettingsOnce() {
  return resendOnce(kComposeResendSetting, [this] { return BackfillComposeSettings(); });
}

Result<bool> AccountService::resendOnce(const char* marker, const std::function<Error()>& republish) {
  // Without an outbox or a way to ask whether sync is on, nothing is sent and false is returned
  // rather than an error.
  if (!Metasync || !CrossDeviceSyncEnabled) return false;
  return outbox::ResendOnce(DB.get(), CrossDeviceSyncEnabled(), marker, republish);
}

// ---- Records from other devices ------------------------------------------------------------------

Result<AccountService::Applied> AccountService::ApplySyncedSignature(const std::string& raw_key,
                                                                     const std::string& payload, bool deleted) {
  Applied out;
  std::string key(TrimSpace(raw_key));
  // A signature key is a bare address. An unusable key counts as resolved with no change, which
  // sets it apart from the unknown address below.
  if (!DB || key.empty() || key.find('|') != std::string::npos) {
    out.resolved = true;
    return out;
  }
  auto id = db::AccountIDByEmail(db(), key);
  if (!id) return Fail(id.error());
  // The address matches no account here, so resolved keeps its initial value and the caller can
  // tell this from a record that was dealt with.
  if (!*id) return out;
  out.id = **id;
  out.resolved = true;
  if (deleted) {
    auto removed = db::DeleteAccountSignature(db(), out.id);
    if (!removed) return Fail(removed.error());
    out.changed = *removed;
  } else {
    auto parsed = ParseJSON(payload);
    if (!parsed || !parsed->is_object()) return out;  // undecodable: dropped
    const Json& p = *parsed;
    auto text = p.find("text");
    auto on_new = p.find("on_new");
    auto on_reply = p.find("on_reply");
    // A missing field is accepted, but one of the wrong type drops the whole record before
    // anything is written.
    if ((text != p.end() && !text->is_string()) || (on_new != p.end() && !on_new->is_boolean()) ||
        (on_reply != p.end() && !on_reply->is_boolean())) {
      return out;
    }
    db::AccountSignature sig;
    sig.AccountID = out.id;
    // The record replaces the signature as a whole: {"text":"Ann"} stores "Ann" with both flags
    // off, whatever they were before.
    sig.Text = NormalizeSignatureText(text != p.end() ? text->get<std::string>() : "");
    sig.HTML = SignatureHTMLFromText(sig.Text);
    sig.OnNew = on_new != p.end() && on_new->get<bool>();
    sig.OnReply = on_reply != p.end() && on_reply->get<bool>();
    auto wrote = db::UpsertAccountSignature(db(), sig);
    if (!wrote) return Fail(wrote.error());
    out.changed = *wrote;
  }
  if (out.changed) Emit("compose:settings-changed", Json{{"accountId", out.id}});
  return out;
}

// The id returned here is the group's, while ApplySyncedSignature returns the account's.
Result<AccountService::Applied> AccountService::ApplySyncedDefaultFrom(const std::string& raw_key, bool present) {
  Applied out;
  std::string key(TrimSpace(raw_key));
  if (!DB || key.empty() || key.find('|') != std::string::npos) {
    out.resolved = true;
    return out;
  }
  auto id = db::AccountIDByEmail(db(), key);
  if (!id) return Fail(id.error());
  if (!*id) return out;
  out.resolved = true;
  auto a = db::GetAccount(db(), **id);
  if (!a) return Fail(a.error());
  if (a->GroupID == 0) return out;
  out.id = a->GroupID;
  if (present) {
    auto changed = db::SetGroupDefaultFrom(db(), a->GroupID, a->ID);
    if (!changed) return Fail(changed.error());
    out.changed = *changed;
  } else {
    auto current = db::GroupDefaultFrom(db(), a->GroupID);
    if (!current) return Fail(current.error());
    // A withdrawal clears the default only while this account still holds it. If the record for a
    // new default was applied first, the late withdrawal of the old one leaves it alone.
    if (*current == a->ID) {
      auto changed = db::SetGroupDefaultFrom(db(), a->GroupID, 0);
      if (!changed) return Fail(changed.error());
      out.changed = *changed;
    }
  }
  if (out.changed) Emit("compose:settings-changed", Json{{"groupId", out.id}});
  return out;
}

}  // namespace kestiva::services::accounts
