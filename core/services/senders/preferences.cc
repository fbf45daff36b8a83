/*
 * Stores, clears and syncs decisions and mutes per account and sender, then brings the stored tabs
 * of the sender's mail into line. A decision call normalizes the address, writes and enqueues its
 * sync record while holding db::SenderDecisionTurn, and runs hooks and recategorizeSenderEmails
 * once that turn has ended. The re-file goes through refileChunkOf for messages and SettleThreads
 * for their conversations, first on the caller's thread and then, for long lists, in a detached
 * task. Passes over the same sender coordinate through one process-wide table of generations.
 * Mutes take a shorter path: they write, enqueue and emit, but re-file nothing.
 */
#include "core/services/senders/preferences.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/senders/classifications.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/profiles.h"
#include "core/db/tabs/first_contact.h"
#include "core/services/detached/detached.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/internal.h"
#include "core/services/tabs/resolve/resolve.h"
#include "core/services/tabs/resolve/settle.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::senders {

namespace {

// The changed rows of a chunk are written in transactions of at most this
// many, so that a user's click waits behind one of them at most.
constexpr size_t kRefileWriteBatch = 250;

bool ValidDecision(const std::string& d) { return d == "vip" || d == "allow" || d == "block" || d == "feed"; }

// Gives "" both for a sender without a stored decision and for a failed read;
// enqueueDecisionChange takes "" as no earlier decision. Its callers hold the sender's decision
// turn and call it before their own write.
std::string CurrentDecision(db::Database& db, int64_t account_id, const std::string& sender) {
  auto got = db::GetSenderPreference(db, account_id, sender);
  if (!got || !*got) return "";
  return (*got)->Decision;
}

// A newer re-file of the same sender makes an older background pass stop:
// each pass holds the generation it started under.
class RefileGenerations {
 public:
  // Starts a new generation and so outdates earlier passes for the key. A key not seen before
  // starts at 0, so its first pass holds 1; when a second pass takes 2, Current(key, 1) turns
  // false and the first one stops at its next check.
  uint64_t Next(const std::string& key) {
    std::lock_guard lk(mu_);
    return ++gen_[key];
  }
  bool Current(const std::string& key, uint64_t g) {
    std::lock_guard lk(mu_);
    return gen_[key] == g;
  }

 private:
  std::mutex mu_;  // guards gen_
  std::unordered_map<std::string, uint64_t> gen_;
};

// One table serves all service instances in the process, so its keys must name the database as
// well as the account and sender. The local static is built on first use, which C++ makes
// thread-safe.
RefileGenerations& refileGenerations() {
  static RefileGenerations g;
  return g;
}

// One chunk of the re-file: the messages' tabs worked out afresh and the
// changed ones written in short transactions. Touched threads are
// collected.
int64_t refileChunkOf(db::Database& db, const std::vector<std::string>& ids, const tabs::catContext& cat,
                    db::WritePriority prio, const Context& ctx, std::set<std::string>& threads,
                    std::unordered_map<int64_t, std::optional<db::Folder>>& folders) {
  // A failed load gives up this chunk only: it returns 0 moved, and a background pass goes on with
  // its next chunk.
  auto rows = db::EmailsDBByIDs(db, ids);
  if (!rows) {
    Logf("warn: sender_preferences: load emails: %s", rows.error().Message().c_str());
    return 0;
  }
  // The map points into `rows`, so `rows` must stay alive and unmodified while the loop below uses
  // it. Walking `ids` rather than `rows` keeps the requested order and reveals messages that the
  // load did not return.
  std::unordered_map<std::string, const db::EmailDB*> by_id;
  for (const auto& r : *rows) by_id[r.ID] = &r;
  struct Change {
    std::string id;
    std::optional<std::string> tab;
  };
  std::vector<Change> changes;
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      Logf("warn: sender_preferences: load email %s: not found", id.c_str());
      continue;
    }
    const db::EmailDB& e = *it->second;
    // The thread is noted before the tab is compared, so a conversation is settled even when this
    // message already has the right tab.
    if (e.ThreadID && !e.ThreadID->empty()) threads.insert(*e.ThreadID);
    // Folders are read once per id and kept across the chunks of a pass, including an empty
    // optional. A failed read is not kept, so the next message in that folder tries again.
    auto f = folders.find(e.FolderID);
    if (f == folders.end()) {
      auto got = db::GetFolderByID(db, e.FolderID);
      if (!got) {
        Logf("warn: sender_preferences: load folder %lld: %s", ll(e.FolderID), got.error().Message().c_str());
        continue;
      }
      f = folders.emplace(e.FolderID, *got).first;
    }
    std::optional<std::string> tab = cat.resolve(tabs::parseLabelsJSON(e.Labels), e, f->second).tab;
    // An empty string and null both mean no tab here. With "" stored and no tab resolved, both
    // sides become nullopt, compare equal and cost no write.
    std::optional<std::string> stored = e.SplitInboxID;
    if (stored && stored->empty()) stored.reset();
    if (tab && tab->empty()) tab.reset();
    if (tab == stored) continue;
    changes.push_back({id, tab});
  }
  if (changes.empty()) return 0;
  int64_t moved = 0;
  // With 430 changes this makes two transactions, for entries 0 to 249 and 250 to 429. The tabs
  // were worked out beforehand, so no resolving happens while a write transaction is open.
  for (size_t at = 0; at < changes.size(); at += kRefileWriteBatch) {
    const size_t end = std::min(changes.size(), at + kRefileWriteBatch);
    int64_t written = 0;
    Error err = db.WriteTx(ctx, prio, [&](db::Tx& tx) -> Error {
      // Resetting inside the callback keeps the count right should the callback run more than once
      // for one batch.
      written = 0;
      for (size_t i = at; i < end; ++i) {
        const Change& c = changes[i];
        // IS NOT compares null as a value, whereas != with null would match no row. The condition
        // skips a message that already got this tab since it was loaded.
        auto r = tx.Exec("UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?",
                         {c.tab, c.id, c.tab});
        // A failing statement is logged and skipped, and the callback still returns success, so
        // one bad message does not undo the rest of its batch.
        if (!r) {
          Logf("warn: sender_preferences: update split_inbox_id for %s: %s", c.id.c_str(),
               r.error().Message().c_str());
          continue;
        }
        ++written;
      }
      return Error();
    });
    // A failed transaction ends the chunk. Earlier batches stay written and are counted; this
    // batch and the later ones are not.
    if (err) {
      Logf("warn: sender_preferences: update split_inbox_id: %s", err.Message().c_str());
      return moved;
    }
    moved += written;
  }
  return moved;
}

// Works out the conversations' tabs from the same context as the messages' tabs, so it must run
// after the message rows are written. A failure is logged and counts as 0, which leaves the
// re-file itself successful.
int64_t SettleThreads(db::Database& db, int64_t account_id, const std::set<std::string>& threads,
                      const tabs::catContext& cat) {
  if (threads.empty()) return 0;
  auto n = tabs::recomputeThreadTabs(&db, account_id, std::vector<std::string>(threads.begin(), threads.end()), cat);
  if (!n) {
    Logf("warn: sender_preferences: recompute threads: %s", n.error().Message().c_str());
    return 0;
  }
  return *n;
}

}  // namespace

// Each decision has a record kind of its own, so switching from one to another takes two records:
// a deletion of the old kind and a new one. The empty result makes enqueueSenderDecisionSync
// record nothing.
std::string DecisionRecordKind(const std::string& decision) {
  if (decision == "vip") return "sender_vip";
  if (decision == "allow") return "sender_allow";
  if (decision == "block") return "sender_block";
  if (decision == "feed") return "sender_feed";
  return "";
}

void SenderPreferenceService::emitSenderEvent(const std::string& reason, int64_t account_id,
                                              const std::string& sender) {
  EmitTo(Events.get(), "emails:new", Json{{"reason", reason}, {"accountId", account_id}, {"senderEmail", sender}});
}

// Returns "" without recording when the kind or sender is empty, there is no outbox, the account's
// key can't be read, or sync is off for the account or as a whole.
std::string SenderPreferenceService::enqueueSenderDecisionSync(int64_t account_id, const std::string& sender,
                                                               const std::string& decision, bool deleted) {
  std::string kind = DecisionRecordKind(decision);
  std::string s = lowerTrim(sender);
  if (kind.empty() || s.empty() || !Metasync) return "";
  auto acct = Metasync->AccountSyncKey(account_id);
  if (!acct || !acct->syncs) return "";
  if (!Metasync->SyncEnabled()) return "";
  return Metasync->EnqueueChangeClock(kind, lowerTrim(acct->address) + "|" + s, "{}", deleted);
}

// Enqueues present decisions only, with `deleted` false; cleared ones are not listed and so not
// repeated. Records enqueued before a failed listing stay. Without an outbox or a database there
// is nothing to do, which counts as success.
Error SenderPreferenceService::BackfillSync() {
  if (!Metasync || !DB) return {};
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return accounts.error();
  for (const auto& a : *accounts) {
    auto decisions = db::ListSenderDecisions(*DB, a.ID);
    if (!decisions) return decisions.error();
    for (const auto& [sender, decision] : *decisions) enqueueSenderDecisionSync(a.ID, sender, decision, false);
  }
  return {};
}

// Going from "allow" to "vip" enqueues a deleted sender_allow, then a live sender_vip, and returns
// the second clock. Clearing "vip" enqueues only the deletion and returns "", so an empty result
// does not prove that nothing was recorded. Equal decisions enqueue nothing.
std::string SenderPreferenceService::enqueueDecisionChange(int64_t account_id, const std::string& sender,
                                                           const std::string& old_decision,
                                                           const std::string& new_decision) {
  if (old_decision == new_decision) return "";
  if (!old_decision.empty()) enqueueSenderDecisionSync(account_id, sender, old_decision, true);
  if (new_decision.empty()) return "";
  return enqueueSenderDecisionSync(account_id, sender, new_decision, false);
}

// Input is checked before anything is written. Once the upsert succeeds the decision stands: an
// error from the later re-file is returned to the caller, but the stored decision, its record and
// the hook's work are not rolled back, and no event is emitted.
Error SenderPreferenceService::SetSenderPreference(const SetSenderPreferenceRequest* req) {
  if (!req) return Error::New("sender_preferences: nil request");
  std::string sender = lowerTrim(req->SenderEmail);
  if (req->AccountID == 0 || sender.empty()) return Error::New("sender_preferences: missing accountId or senderEmail");
  if (!ValidDecision(req->Decision)) {
    return Errorf("sender_preferences: invalid decision %s", Quote(req->Decision).c_str());
  }
  if (!DB) return Error::New("sender_preferences: no database");
  db::Database& db = *DB;
  const int64_t account = req->AccountID;
  std::string old, clock;
  {
    // The decision and its record's clock as one: another device's
    // decision taken in between would be weighed against a decision here
    // that has no clock yet, and win over it.
    auto turn = db::SenderDecisionTurn(db, account, sender);
    // Must be read before the upsert; afterwards old and new would be equal and no change would be
    // recorded.
    old = CurrentDecision(db, account, sender);
    if (Error err = db::UpsertSenderPreference(db, account, sender, req->Decision, "user")) {
      return Wrap("sender_preferences: upsert", err);
    }
    // Clearing the pending marks is secondary to the decision, so failures here and in the next
    // step are only logged.
    if (Error err = db::ClearSenderDecision(db, account, sender)) {
      Logf("sender_preferences[%lld]: clear needs-decision for %s: %s", ll(account), C(sender), C(err.Message()));
    }
    if (auto n = db::ClearFirstContactPromptsForSender(db, account, sender); !n) {
      Logf("sender_preferences[%lld]: clear first-contact prompt for %s: %s", ll(account), C(sender),
           C(n.error().Message()));
    }
    // The record and the hook belong to the decision, not to the re-file: a
    // re-file that fails below must not lose them, and a repeat of the same
    // decision would record nothing.
    clock = enqueueDecisionChange(account, sender, old, req->Decision);
  }
  // A repeated block still calls OnBlock, but with an empty clock, since enqueueDecisionChange saw
  // no change. OnUnblock runs for block to vip, allow or feed. Both hooks run after the turn's
  // scope has closed and before the re-file lists the sender's mail.
  if (req->Decision == "block") {
    // The block's moves are the block's, made at its moment: a decision
    // another device takes a moment after the block (a VIP) outranks them
    // as it outranks the block, however much later the moves were queued.
    if (OnBlock) OnBlock(account, sender, clock);
  } else if (old == "block") {
    if (OnUnblock) OnUnblock(account, sender);
  }
  auto moved = recategorizeSenderEmails(account, sender, "sender_preference");
  if (!moved) return Wrap("sender_preferences", moved.error());
  Logf("sender_preferences[%lld]: %s -> %s, re-categorized %lld email(s)", ll(account), C(sender), C(req->Decision),
       ll(*moved));
  emitSenderEvent("sender_preference", account, sender);
  return Error();
}

// Deletes whatever decision is stored, not just a block, and calls OnUnblock regardless of what it
// was. RemoveVIP is the narrower call that leaves other decisions alone.
Error SenderPreferenceService::UnblockSender(const UnblockSenderRequest* req) {
  if (!req) return Error::New("unblock: nil request");
  std::string sender = lowerTrim(req->SenderEmail);
  if (req->AccountID == 0 || sender.empty()) return Error::New("unblock: missing accountId or senderEmail");
  if (!DB) return Error::New("unblock: no database");
  db::Database& db = *DB;
  const int64_t account = req->AccountID;
  std::string old;
  {
    auto turn = db::SenderDecisionTurn(db, account, sender);
    old = CurrentDecision(db, account, sender);
    if (Error err = db::DeleteSenderPreference(db, account, sender)) return Wrap("unblock: clear preference", err);
    if (auto n = db::ClearFirstContactPromptsForSender(db, account, sender); !n) {
      Logf("sender_preferences[%lld]: clear first-contact prompt for %s: %s", ll(account), C(sender),
           C(n.error().Message()));
    }
    // The empty new decision leaves just the deletion of the old record; if there was no old
    // decision, nothing is enqueued.
    enqueueDecisionChange(account, sender, old, "");
  }
  if (OnUnblock) OnUnblock(account, sender);
  // Only a cleared VIP is re-filed here. By now the preference is gone, so a failure is logged and
  // the call still succeeds and emits its event.
  if (old == "vip") {
    if (auto moved = recategorizeSenderEmails(account, sender, "unblock"); !moved) {
      Logf("sender_preferences[%lld]: re-file after clearing VIP %s: %s", ll(account), C(sender),
           C(moved.error().Message()));
    }
  }
  Logf("sender_preferences[%lld]: unblocked %s", ll(account), C(sender));
  emitSenderEvent("unblock", account, sender);
  return Error();
}

// Check and delete happen under one decision turn, so the decision tested is the one deleted. When
// the sender is not a VIP the call succeeds early, with no record, re-file or event.
Error SenderPreferenceService::RemoveVIP(int64_t account_id, const std::string& raw) {
  std::string sender = lowerTrim(raw);
  if (account_id == 0 || sender.empty()) return Error::New("sender_preferences: missing accountId or senderEmail");
  if (!DB) return Error::New("sender_preferences: no database");
  db::Database& db = *DB;
  {
    auto turn = db::SenderDecisionTurn(db, account_id, sender);
    // Reads the preference directly instead of through CurrentDecision, because a failed read has
    // to be reported here and not pass for a sender without a decision.
    auto current = db::GetSenderPreference(db, account_id, sender);
    if (!current) return Wrap("sender_preferences: read", current.error());
    // Only a VIP is removed: deleting whatever is stored would unblock a
    // blocked sender here while the other devices keep the block.
    if (!*current || (*current)->Decision != "vip") return Error();
    if (Error err = db::DeleteSenderPreference(db, account_id, sender)) return Wrap("sender_preferences: delete", err);
    enqueueSenderDecisionSync(account_id, sender, "vip", true);
  }
  auto moved = recategorizeSenderEmails(account_id, sender, "sender_preference");
  if (!moved) return Wrap("sender_preferences", moved.error());
  Logf("sender_preferences[%lld]: %s removed from VIP, re-categorized %lld email(s)", ll(account_id), C(sender),
       ll(*moved));
  emitSenderEvent("sender_preference", account_id, sender);
  return Error();
}

// Account 0, a blank sender or no database gives an empty optional, not an error; an error comes
// only from the read itself.
Result<std::optional<db::SenderPreference>> SenderPreferenceService::GetSenderPreference(int64_t account_id,
                                                                                          const std::string& sender) {
  std::string s = lowerTrim(sender);
  if (account_id == 0 || s.empty() || !DB) return std::optional<db::SenderPreference>();
  return db::GetSenderPreference(*DB, account_id, s);
}

Result<std::vector<db::VIPSenderInfo>> SenderPreferenceService::ListVIPSenders(int64_t account_id) {
  if (account_id == 0 || !DB) return std::vector<db::VIPSenderInfo>{};
  return db::ListVIPSenderDetails(*DB, account_id);
}

Result<std::vector<db::AutoVIPSenderInfo>> SenderPreferenceService::ListAutoVIPSenders(int64_t account_id) {
  if (account_id == 0 || !DB) return std::vector<db::AutoVIPSenderInfo>{};
  return db::ListAutoVIPSenders(*DB, account_id);
}

// Needs a non-null DB and a sender already trimmed and lowercased, as its callers ensure, because
// the sender goes unchanged into the query and the generation key. Call it after the decision is
// written: the allowed and VIP lists are read here and decide the tabs.
Result<int64_t> SenderPreferenceService::recategorizeSenderEmails(int64_t account_id, const std::string& sender,
                                                                  const std::string& done_reason) {
  db::Database& db = *DB;
  auto ids = db::ListEmailIDsBySender(db, account_id, sender);
  if (!ids) return Fail(Wrap("list emails by sender", ids.error()));
  if (ids->empty()) return int64_t{0};
  auto allowed = db::ListAllowedSenders(db, account_id);
  if (!allowed) return Fail(Wrap("list allowed senders", allowed.error()));
  auto vip = db::ListVIPSenders(db, account_id);
  if (!vip) return Fail(Wrap("list vip senders", vip.error()));
  db::Account account;
  account.ID = account_id;
  // If the account can't be read, messages are still re-filed with a context built from the id
  // alone, but conversations are not settled, neither here nor in the background.
  bool account_read = false;
  if (auto a = db::GetAccount(db, account_id)) {
    account = *a;
    account_read = true;
  }
  // Shared with the background task, which therefore works from the lists as they were at this
  // moment. It would not notice a later decision by itself; the generation check is what stops it.
  auto cat = std::make_shared<tabs::catContext>(tabs::loadCatContext(db, account));
  cat->allowed = std::move(*allowed);
  cat->vipSenders = std::move(*vip);
  cat->firstContact = tabs::stickyFirstContact(&db, {account_id});

  const std::string key = DatabaseKey(db) + "|" + std::to_string(account_id) + "|" + sender;
  // Taken before the first chunk is written, so an older background pass for this sender gives way
  // at its next check.
  const uint64_t gen = refileGenerations().Next(key);
  // A RefileChunk of 0 falls back to 500; with a step of 0 the background loop would never
  // advance.
  const size_t chunk = RefileChunk ? RefileChunk : 500;
  // With 1200 messages and a chunk of 500, the first 500 are done here and the background gets
  // 700, in parts of 500 and 200. `moved` covers only the first part.
  std::vector<std::string> first(ids->begin(), ids->begin() + std::min(chunk, ids->size()));
  std::set<std::string> threads;
  std::unordered_map<int64_t, std::optional<db::Folder>> folders;
  int64_t moved = refileChunkOf(db, first, *cat, db::WritePriority::kForeground, Context::Background(), threads, folders);
  // Only conversations met in the first chunk are settled now. One that also has messages in the
  // rest is collected again by the background pass and settled once those are written.
  if (account_read) moved += SettleThreads(db, account_id, threads, *cat);
  if (MarkViewsDirty) MarkViewsDirty(account_id);
  if (ids->size() <= chunk) return moved;

  // The rest in the background, in short transactions, so that neither
  // the caller nor other writers wait for a sender with years of mail. The
  // chunks carry the user's own decision, so they are written as the
  // user's writes are: a bulk writer pauses up to a quarter second before
  // each chunk while the user keeps clicking, which stretched a large
  // re-file to several seconds; a click now waits behind one short
  // transaction at most.
  auto rest = std::make_shared<std::vector<std::string>>(ids->begin() + chunk, ids->end());
  auto run = RunDetached ? RunDetached : BackgroundRunner(GoDetached);
  // The task captures copies of these pointers and values, never `this`, so it can outlive the
  // service object and keeps the database open to itself.
  std::shared_ptr<db::Database> held = DB;
  std::shared_ptr<events::Emitter> events = Events;
  auto mark = MarkViewsDirty;
  run(GroupScope(account.GroupID), "refile sender",
      [held, events, mark, cat, rest, key, gen, chunk, account_id, account_read, sender, done_reason](const Context& ctx) {
        std::set<std::string> touched;
        std::unordered_map<int64_t, std::optional<db::Folder>> seen;
        int64_t n = 0;
        for (size_t i = 0; i < rest->size(); i += chunk) {
          // Checked between chunks, so a superseded pass may finish the chunk it is in. It then
          // leaves without settling or emitting, and the chunks it has written stay.
          if (ctx.Done() || !refileGenerations().Current(key, gen)) return;
          std::vector<std::string> part(rest->begin() + i, rest->begin() + std::min(i + chunk, rest->size()));
          n += refileChunkOf(*held, part, *cat, db::WritePriority::kForeground, ctx, touched, seen);
        }
        // Checked once more because a newer decision may have arrived during the last chunk, and
        // settling now would put conversations under outdated tabs.
        if (ctx.Done() || !refileGenerations().Current(key, gen)) return;
        if (account_read) n += SettleThreads(*held, account_id, touched, *cat);
        Logf("sender_preferences[%lld]: re-categorized %lld more email(s) of %s", ll(account_id), ll(n), C(sender));
        if (mark) mark(account_id);
        EmitTo(events.get(), "emails:new",
               Json{{"reason", done_reason}, {"accountId", account_id}, {"senderEmail", sender}});
      });
  return moved;
}

// ---- Mutes.

Error SenderPreferenceService::MuteSender(int64_t account_id, const std::string& sender, bool muted) {
  if (!DB) return Error();
  std::string pattern = db::NormalizeSenderPattern(sender);
  if (account_id == 0 || pattern.empty()) return Error::New("mute sender: missing accountId or senderEmail");
  auto changed = db::SetSenderMuted(*DB, account_id, pattern, muted);
  if (!changed) return Wrap("mute sender", changed.error());
  // The record goes out even when the stored mute did not change, while the event below needs a
  // change. Unmuting is sent as a deleted record, hence `!muted`.
  if (Metasync && Metasync->SyncEnabled()) {
    if (auto acct = Metasync->AccountSyncKey(account_id); acct && acct->syncs) {
      Metasync->EnqueueChange("sender_mute", lowerTrim(acct->address) + "|" + pattern, "{}", !muted);
    }
  }
  if (*changed) {
    EmitTo(Events.get(), "sender_mutes:changed",
           Json{{"accountId", account_id}, {"senderEmail", pattern}, {"muted", muted}});
  }
  return Error();
}

Result<bool> SenderPreferenceService::IsSenderMuted(int64_t account_id, const std::string& sender) {
  if (!DB || account_id == 0 || db::NormalizeSenderPattern(sender).empty()) return false;
  return db::IsSenderMuted(*DB, account_id, sender);
}

Result<std::vector<db::MutedSender>> SenderPreferenceService::ListMutedSenders() {
  if (!DB) return std::vector<db::MutedSender>{};
  return db::ListMutedSenders(*DB).rows;
}

// A failed read is returned as an error, so callers can tell it from an empty list.
Result<std::vector<std::string>> SenderPreferenceService::ListMutedSenderKeys() {
  if (!DB) return std::vector<std::string>{};
  db::MutedSenderList list = db::ListMutedSenders(*DB);
  if (list.err) return Fail(list.err);
  std::vector<std::string> out;
  for (const auto& m : list.rows) out.push_back(std::to_string(m.AccountID) + "|" + m.SenderEmail);
  return out;
}

MuteApplyResult ApplySyncedSenderMute(db::Database& db, const std::string& key, bool muted) {
  MuteApplyResult out;
  size_t bar = key.find('|');
  std::string pattern = bar == std::string::npos ? "" : db::NormalizeSenderPattern(key.substr(bar + 1));
  // A key without a bar or with an empty pattern can never be applied, so it is marked handled
  // with no error and is not tried again.
  if (bar == std::string::npos || pattern.empty()) {
    out.handled = true;
    return out;
  }
  auto id = db::AccountIDByEmail(db, key.substr(0, bar));
  if (!id) {
    out.err = id.error();
    return out;
  }
  // No account has this address here, so `handled` stays false without an error and the record is
  // kept for a later try.
  if (!*id || **id == 0) return out;
  out.account_id = **id;
  out.handled = true;
  auto changed = db::SetSenderMuted(db, out.account_id, pattern, muted);
  if (!changed) {
    out.err = changed.error();
    return out;
  }
  out.changed = *changed;
  return out;
}

// A successful read gives an engaged optional even when the set is empty, so an account without
// mutes differs from a failed read.
std::optional<std::unordered_set<std::string>> mutedSendersFor(db::Database* db, int64_t account_id) {
  if (!db || account_id == 0) return std::nullopt;
  db::PatternSet p = db::MutedSenderSet(*db, account_id);
  if (p.err) return std::nullopt;
  return std::move(p.set);
}

}  // namespace kestiva::services::senders
