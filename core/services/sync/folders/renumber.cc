// Folders whose ids changed under them: a new UIDVALIDITY (the mailbox was
// recreated, restored or rebuilt on the server, and every stored UID may
// name another message now), and messages given new UIDs under the same
// UIDVALIDITY (moved out and back, or re-imported).
//
// Either way the user's rows are found again by Message-ID and take the new
// ids in one write: what hangs on a row (notes, marks, snoozes, the tab it
// was moved to, set-asides, the stored body) stays with it, the folder is
// never shown empty and no message twice, and queued operations follow
// their message instead of acting on whatever holds the old UID now.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/message_state.h"
#include "core/db/operations/operations.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/internal.h"

namespace kestiva::services::sync::folders {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRelistIndexBound = 120s;
constexpr Duration kRelistFetchBound = 90s;
constexpr Duration kOlderCopiesBound = 60s;
// Messages of the stored window that no row held (new mail, or messages
// without a Message-ID that could not be told apart), fetched at once.
constexpr size_t kRefetchMost = 1000;
constexpr size_t kRefetchChunk = 200;
// Envelopes read to tell messages without a Message-ID apart.
constexpr size_t kEnvelopesMost = 2000;
// How far below the oldest stored row a message still counts as inside the
// window the folder had stored.
constexpr Duration kRelistWindowMargin = 24h;

// Messages of the folder by id (their envelopes only, or whole) under the
// fetch bound; what arrived counts when the fetch failed part-way.
Result<Messages> FetchBounded(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                              std::vector<std::string> ids, bool envelopes, const char* what) {
  return runIMAPWithDeadline<Messages>(
      ctx, provider, kRelistFetchBound, "folder " + Quote(folder) + " " + what,
      [provider, ctx, folder, ids = std::move(ids), envelopes]() -> Result<Messages> {
        Error e;
        Messages m = envelopes ? provider->FetchRecipientsByMessageIDs(ctx, folder, ids, &e)
                               : provider->FetchByMessageIDs(ctx, folder, ids, &e);
        if (e && m.empty()) return Fail(e);
        return m;
      },
      errSyncStalled);
}

// The validity part of a "validity:uid" id; "" for any other shape.
std::string ValidityOf(const std::string& provider_id) {
  size_t colon = provider_id.find(':');
  if (colon == std::string::npos) return "";
  return provider_id.substr(0, colon);
}

// What tells a message without a Message-ID apart: its received time, its
// sender and its subject, as the row stores them.
std::string EnvelopeKey(const std::string& timestamp, const std::string& sender, const std::string& subject) {
  return timestamp + '\x1f' + ToLowerASCII(TrimSpace(sender)) + '\x1f' + subject;
}

// Pairs rows with index entries that carry the same key, in UID order on
// both sides (duplicates of one message in one folder keep their order).
// Paired rows and entries leave their lists.
template <class RowKey, class EntryKey>
void PairByKey(std::vector<const db::EmailDB*>& rows, std::vector<const mailprovider::IndexedMessage*>& entries,
               const RowKey& row_key, const EntryKey& entry_key, std::vector<db::RowReaddress>& found) {
  std::map<std::string, std::vector<const mailprovider::IndexedMessage*>> by_key;
  for (const auto* e : entries) {
    std::string k = entry_key(e);
    if (!k.empty()) by_key[k].push_back(e);
  }
  std::map<std::string, std::vector<const db::EmailDB*>> rows_by_key;
  for (const auto* r : rows) {
    std::string k = row_key(r);
    if (!k.empty()) rows_by_key[k].push_back(r);
  }
  std::set<const db::EmailDB*> paired_rows;
  std::set<const mailprovider::IndexedMessage*> paired_entries;
  for (auto& [k, rs] : rows_by_key) {
    auto it = by_key.find(k);
    if (it == by_key.end()) continue;
    auto& es = it->second;
    std::sort(rs.begin(), rs.end(), [](auto* a, auto* b) { return a->UID < b->UID; });
    std::sort(es.begin(), es.end(),
              [](auto* a, auto* b) { return parseUIDFromProviderID(a->ID) < parseUIDFromProviderID(b->ID); });
    for (size_t i = 0; i < rs.size() && i < es.size(); ++i) {
      found.push_back(db::RowReaddress{rs[i]->ID, rs[i]->ProviderMessageID, es[i]->ID, parseUIDFromProviderID(es[i]->ID)});
      paired_rows.insert(rs[i]);
      paired_entries.insert(es[i]);
    }
  }
  std::erase_if(rows, [&](const db::EmailDB* r) { return paired_rows.count(r) > 0; });
  std::erase_if(entries, [&](const mailprovider::IndexedMessage* e) { return paired_entries.count(e) > 0; });
}

}  // namespace

// ---------------------------------------------------------------- a new UIDVALIDITY

FolderOutcome FolderSync::resetFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                      const db::Folder& folder, const std::string& identity, const char* what) {
  FolderOutcome out;
  out.reset = true;
  Debugf("sync[%lld]: %sidentity changed for %s (%lld → %s); resetting folder", ll(account.ID), what,
         Quote(folder.RemoteName).c_str(), ll(folder.UIDValidity.value_or(0)), identity.c_str());
  auto* lister = dynamic_cast<mailprovider::folderIndexLister*>(provider.get());
  if (!lister) {
    // A provider that cannot list the folder whole cannot tell its rows
    // apart: they go, except those whose queued change the server has not
    // confirmed, and the folder is fetched anew.
    auto rows = db::ListEmailDBsByFolder(*env_.db, folder.ID);
    if (!rows) {
      out.err = Wrap("list folder rows before reset", rows.error());
      return out;
    }
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& r : *rows) ids.push_back(r.ID);
    rows->clear();
    auto open = env_.open_ops->OpenOpsForEmails(ids);
    if (!open) {
      out.err = Wrap("open-op lookup before reset", open.error());
      return out;
    }
    std::vector<std::string> keep;
    for (const auto& [id, mask] : *open) keep.push_back(id);
    auto deleted = db::DeleteFolderEmailsForReset(*env_.db, folder.ID, keep);
    if (!deleted) {
      out.err = Wrap(std::string("delete ") + (*what ? "sent " : "") + "emails after identity change", deleted.error());
      return out;
    }
    if (Error err = db::UpdateFolderSyncState(*env_.db, folder.ID, 0, identityNumber(identity).value_or(0))) {
      out.err = err;
      return out;
    }
    if (Error err = db::ClearFolderSeedWindow(*env_.db, folder.ID)) {
      Logf("sync[%lld]: clear seed window for %s: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
           err.Message().c_str());
    }
    Emit(env_, "sync:folder_reset", Json{{"account_id", account.ID}, {"folder_name", folder.RemoteName}});
    return out;
  }

  // The new numbering, read whole before anything is written: until it is
  // in, the old rows stay as they are (nothing is done by their UIDs: the
  // provider refuses an id of another UIDVALIDITY).
  const std::string name = folder.RemoteName;
  auto index = runIMAPWithDeadline<mailprovider::FolderIndex>(
      ctx, provider, kRelistIndexBound, "folder " + Quote(name) + " index",
      [provider, lister, ctx, name] { return lister->ListFolderIndex(ctx, name); }, errSyncStalled);
  if (!index) {
    out.err = Wrap("list " + Quote(name) + " afresh after its UIDVALIDITY changed", index.error());
    return out;
  }
  auto validity = identityNumber(index->Identity);
  if (!validity || *validity == 0) {
    out.err = Errorf("list %s afresh: the server gave no UIDVALIDITY", Quote(name).c_str());
    return out;
  }

  auto rows = db::ListEmailDBsByFolder(*env_.db, folder.ID);
  if (!rows) {
    out.err = Wrap("list folder rows before reset", rows.error());
    return out;
  }
  // The rows numbered by the folder's old UIDVALIDITY; rows filed here
  // ahead of a queued move keep another folder's numbering and are left
  // to their move, and placeholders (below 0) to their send.
  const std::string old_validity = std::to_string(folder.UIDValidity.value_or(0));
  std::vector<const db::EmailDB*> candidates;
  std::vector<const db::EmailDB*> without_id;
  TimePoint oldest{};
  for (const auto& r : *rows) {
    if (r.UID <= 0 || ValidityOf(r.ProviderMessageID) != old_validity) continue;
    candidates.push_back(&r);
    if (!r.IsDeleted) {
      if (auto t = ParseRFC3339(r.Timestamp); t && (oldest == TimePoint{} || *t < oldest)) oldest = *t;
    }
  }
  std::vector<const mailprovider::IndexedMessage*> entries;
  entries.reserve(index->Messages.size());
  for (const auto& m : index->Messages) entries.push_back(&m);

  std::vector<db::RowReaddress> found;
  PairByKey(
      candidates, entries,
      [](const db::EmailDB* r) { return r->MessageID ? NormalizedMessageID(*r->MessageID) : std::string(); },
      [](const mailprovider::IndexedMessage* e) { return e->RFCMessageID; }, found);

  // Messages without a Message-ID: by what their envelope says, where that
  // names one row and one message only.
  std::vector<const db::EmailDB*> idless_rows;
  for (const auto* r : candidates) {
    if (!r->MessageID || NormalizedMessageID(*r->MessageID).empty()) idless_rows.push_back(r);
  }
  std::vector<std::string> idless_ids;
  for (const auto* e : entries) {
    if (e->RFCMessageID.empty()) idless_ids.push_back(e->ID);
  }
  // The newest ones when there are very many: beyond them a row without a
  // Message-ID goes and its message is fetched again inside the window.
  if (idless_ids.size() > kEnvelopesMost) {
    std::sort(idless_ids.begin(), idless_ids.end(),
              [](const std::string& a, const std::string& b) { return parseUIDFromProviderID(a) > parseUIDFromProviderID(b); });
    idless_ids.resize(kEnvelopesMost);
  }
  if (!idless_rows.empty() && !idless_ids.empty()) {
    auto got = FetchBounded(ctx, provider, name, idless_ids, true, "envelopes without Message-ID");
    if (!got) {
      Logf("sync[%lld]: %s: envelopes of messages without a Message-ID: %s", ll(account.ID), Quote(name).c_str(),
           got.error().Message().c_str());
    } else {
      const TimePoint now = env_.clock->Now();
      std::map<std::string, std::string> key_of;
      for (const auto& m : *got) {
        db::EmailDB built = BuildEmailDB(account.ID, folder, m, now);
        key_of[m.MessageID] = EnvelopeKey(built.Timestamp, built.SenderEmail, built.Subject);
      }
      std::map<std::string, int> entry_keys, row_keys;
      for (const auto& [id, k] : key_of) ++entry_keys[k];
      for (const auto* r : idless_rows) ++row_keys[EnvelopeKey(r->Timestamp, r->SenderEmail, r->Subject)];
      auto unique = [&](const std::string& k) { return entry_keys[k] == 1 && row_keys[k] == 1; };
      std::vector<const mailprovider::IndexedMessage*> idless_entries;
      for (const auto* e : entries) {
        if (e->RFCMessageID.empty()) idless_entries.push_back(e);
      }
      std::vector<db::RowReaddress> by_envelope;
      PairByKey(
          idless_rows, idless_entries,
          [&](const db::EmailDB* r) {
            std::string k = EnvelopeKey(r->Timestamp, r->SenderEmail, r->Subject);
            return unique(k) ? k : std::string();
          },
          [&](const mailprovider::IndexedMessage* e) {
            auto it = key_of.find(e->ID);
            return it != key_of.end() && unique(it->second) ? it->second : std::string();
          },
          by_envelope);
      std::set<std::string> taken_rows, taken_entries;
      for (const auto& f : by_envelope) {
        taken_rows.insert(f.EmailID);
        taken_entries.insert(f.ProviderMessageID);
        found.push_back(f);
      }
      std::erase_if(candidates, [&](const db::EmailDB* r) { return taken_rows.count(r->ID) > 0; });
      std::erase_if(entries, [&](const mailprovider::IndexedMessage* e) { return taken_entries.count(e->ID) > 0; });
    }
  }

  // Rows already filed elsewhere whose queued move or delete still names
  // their old UID here: the operation and the row's id follow the message.
  auto moved_out = db::ListOpenOperationsFromFolder(*env_.db, account.ID, name);
  if (!moved_out) {
    Logf("sync[%lld]: %s: queued operations from the folder: %s (they find their message when they run)",
         ll(account.ID), Quote(name).c_str(), moved_out.error().Message().c_str());
  } else {
    std::set<std::string> in_folder;
    for (const auto& r : *rows) in_folder.insert(r.ID);
    std::map<std::string, const mailprovider::IndexedMessage*> any_by_id;
    for (const auto& m : index->Messages) {
      if (!m.RFCMessageID.empty()) any_by_id.emplace(m.RFCMessageID, &m);
    }
    std::set<std::string> done;
    for (const auto& op : *moved_out) {
      if (in_folder.count(op.EmailID) || !done.insert(op.EmailID).second) continue;
      if (ValidityOf(op.ProviderMsgID) != old_validity) continue;
      auto it = any_by_id.find(NormalizedMessageID(op.RFCMessageID));
      if (it == any_by_id.end()) continue;
      found.push_back(db::RowReaddress{op.EmailID, op.ProviderMsgID, it->second->ID, std::nullopt});
      std::erase(entries, it->second);
    }
  }

  db::FolderRenumbering change;
  change.FolderID = folder.ID;
  change.Found = std::move(found);
  for (const auto* r : candidates) change.Gone.push_back(r->ID);
  int64_t last = 0;
  for (const auto& m : index->Messages) last = std::max(last, parseUIDFromProviderID(m.ID));
  change.Cursor = std::make_pair(last, *validity);
  auto done = db::RenumberFolderRows(*env_.db, change);
  if (!done) {
    out.err = Wrap("renumber " + Quote(name), done.error());
    return out;
  }
  Logf(
      "sync[%lld]: %s%s was renumbered on the server (UIDVALIDITY %s → %lld): %lld row(s) found again, %lld gone, "
      "%lld kept for their queued changes, %lld queued change(s) re-targeted",
      ll(account.ID), what, Quote(name).c_str(), old_validity.c_str(), ll(*validity), ll(done->Readdressed),
      ll(done->Deleted), ll(done->Kept), ll(done->OpsRetargeted));

  // What the folder holds in the window it had stored and no row held.
  std::vector<std::string> fetch;
  if (oldest != TimePoint{}) {
    const TimePoint floor = oldest - kRelistWindowMargin;
    std::vector<const mailprovider::IndexedMessage*> inside;
    for (const auto* e : entries) {
      auto t = ParseRFC3339(e->ReceivedAt);
      if (!t || *t >= floor) inside.push_back(e);
    }
    std::sort(inside.begin(), inside.end(),
              [](auto* a, auto* b) { return parseUIDFromProviderID(a->ID) > parseUIDFromProviderID(b->ID); });
    if (inside.size() > kRefetchMost) inside.resize(kRefetchMost);
    std::sort(inside.begin(), inside.end(),
              [](auto* a, auto* b) { return parseUIDFromProviderID(a->ID) < parseUIDFromProviderID(b->ID); });
    for (const auto* e : inside) fetch.push_back(e->ID);
  }
  auto moved = db::GetFolderByID(*env_.db, folder.ID);
  const db::Folder& now_folder = moved ? *moved : folder;
  for (size_t at = 0; at < fetch.size(); at += kRefetchChunk) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      break;
    }
    std::vector<std::string> chunk(fetch.begin() + static_cast<ptrdiff_t>(at),
                                   fetch.begin() + static_cast<ptrdiff_t>(std::min(fetch.size(), at + kRefetchChunk)));
    auto got = FetchBounded(ctx, provider, name, chunk, false, "messages no row held");
    if (!got) {
      out.err = got.error();
      break;
    }
    // Sent mail is stored as the Sent forward sync stores it.
    const IngestKind kind = now_folder.FolderType.value_or("") == "sent" ? IngestKind::kMailboxBatch : IngestKind::kReconcile;
    IngestOutcome ing = processFetchedBatch(ctx, provider, account, std::move(*got), now_folder, kind);
    out.stored += ing.stored;
    if (ing.err) {
      out.err = ing.err;
      break;
    }
  }
  if (out.stored == 0 && done->Deleted > 0) {
    Emit(env_, "emails:new", Json{{"account_id", account.ID}, {"reason", "reconcile"}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account.ID);
  }
  Emit(env_, "sync:folder_reset", Json{{"account_id", account.ID}, {"folder_name", folder.RemoteName}});
  return out;
}

// ---------------------------------------------------------------- new UIDs, same UIDVALIDITY

void FolderSync::findRenumbered(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                const db::Folder& folder, FetchedBatch& batch) {
  batch.renumbered.clear();
  std::map<std::string, std::vector<const mailprovider::ProviderMessage*>> by_id;
  for (const auto& m : batch.messages) {
    if (!m.RFCMessageID.empty()) by_id[m.RFCMessageID].push_back(&m);
  }
  if (by_id.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(by_id.size());
  for (const auto& [id, ms] : by_id) ids.push_back(id);
  auto copies = db::FolderRowsWithMessageIDs(*env_.db, account.ID, folder.ID, ids);
  if (!copies) {
    Logf("sync[%lld]: %s: stored copies of the batch: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
         copies.error().Message().c_str());
    return;
  }
  // A stored copy under another UID of the same numbering: the message was
  // given a new UID, or the folder holds it twice. The server tells.
  std::set<std::string> batch_ids;
  for (const auto& m : batch.messages) batch_ids.insert(m.MessageID);
  std::vector<const db::FolderCopy*> older;
  std::vector<std::string> older_ids;
  for (const auto& c : *copies) {
    if (batch_ids.count(c.ProviderMessageID)) continue;
    // Only ids numbered within the folder ("validity:uid") are renumbered;
    // a provider's own global ids never are.
    const auto& ms = by_id[c.MessageID];
    const std::string validity = ValidityOf(c.ProviderMessageID);
    if (ms.empty() || validity.empty() || validity != ValidityOf(ms.front()->MessageID)) continue;
    older.push_back(&c);
    older_ids.push_back(c.ProviderMessageID);
  }
  if (older.empty()) return;
  const std::string name = folder.RemoteName;
  auto still = runIMAPWithDeadline<std::map<std::string, mailprovider::MessageFlags>>(
      ctx, provider, kOlderCopiesBound, "folder " + Quote(name) + " older copies",
      [provider, ctx, name, older_ids] { return provider->FetchFlags(ctx, name, older_ids); }, errSyncStalled);
  if (!still) {
    // Not knowing keeps both: the reconcile finds the old one gone later.
    Logf("sync[%lld]: %s: are the older copies still there: %s", ll(account.ID), Quote(name).c_str(),
         still.error().Message().c_str());
    return;
  }
  std::map<std::string, std::vector<const db::FolderCopy*>> gone_by_id;
  for (const auto* c : older) {
    if (!still->count(c->ProviderMessageID)) gone_by_id[c->MessageID].push_back(c);
  }
  for (auto& [id, cs] : gone_by_id) {
    auto ms = by_id[id];
    std::sort(cs.begin(), cs.end(), [](auto* a, auto* b) { return a->UID < b->UID; });
    std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) {
      return parseUIDFromProviderID(a->MessageID) < parseUIDFromProviderID(b->MessageID);
    });
    for (size_t i = 0; i < cs.size() && i < ms.size(); ++i) {
      batch.renumbered.push_back(db::RowReaddress{cs[i]->ID, cs[i]->ProviderMessageID, ms[i]->MessageID,
                                                  parseUIDFromProviderID(ms[i]->MessageID)});
    }
  }
}

void FolderSync::adoptRenumbered(const db::Account& account, const db::Folder& folder, FetchedBatch& batch) {
  if (batch.renumbered.empty()) return;
  db::FolderRenumbering change;
  change.FolderID = folder.ID;
  change.Found = std::move(batch.renumbered);
  batch.renumbered.clear();
  auto done = db::RenumberFolderRows(*env_.db, change);
  if (!done) {
    Logf("sync[%lld]: %s: give renumbered rows their new UIDs: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
         done.error().Message().c_str());
    return;
  }
  // Only the messages whose row really took the new id leave the batch: a
  // row changed in between gets its message stored as usual.
  std::set<std::string> adopted;
  for (const auto& f : change.Found) {
    auto row = db::FindEmailIDByLocation(*env_.db, account.ID, folder.ID, f.UID.value_or(0));
    if (row && *row == f.EmailID) adopted.insert(f.ProviderMessageID);
  }
  if (adopted.empty()) return;
  Logf("sync[%lld]: %s: %zu message(s) came back under new UIDs; their rows keep everything on them", ll(account.ID),
       Quote(folder.RemoteName).c_str(), adopted.size());
  if (!batch.rows.empty() && batch.rows.size() == batch.messages.size()) {
    size_t keep = 0;
    for (size_t i = 0; i < batch.messages.size(); ++i) {
      if (adopted.count(batch.messages[i].MessageID)) continue;
      if (keep != i) {
        batch.messages[keep] = std::move(batch.messages[i]);
        batch.rows[keep] = std::move(batch.rows[i]);
      }
      ++keep;
    }
    batch.messages.resize(keep);
    batch.rows.resize(keep);
    return;
  }
  std::erase_if(batch.rows, [&](const db::EmailDB& r) { return adopted.count(r.ProviderMessageID) > 0; });
  std::erase_if(batch.messages,
                [&](const mailprovider::ProviderMessage& m) { return adopted.count(m.MessageID) > 0; });
}

}  // namespace kestiva::services::sync::folders
