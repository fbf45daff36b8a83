// The walk reads each folder's type once per call and stops at 50
// messages; bodies are not read here (BuildForwardBodies loads them in
// quoting order and stops at the budget).
#include "core/services/compose/conversation.h"

#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/thread_sets.h"
#include "core/db/operations/sends.h"
#include "core/db/views/participants.h"
#include "core/services/compose/cid.h"
#include "core/services/searchlang/query.h"

namespace kestiva::services::compose {
namespace {

// Absent and blank values both become "", so callers need only one empty() test.
std::string Trimmed(const std::optional<std::string>& s) { return s ? std::string(TrimSpace(*s)) : std::string(); }

// The message's own thread id goes in first, then the ids the store links to its Message-ID,
// In-Reply-To and References. Blank and repeated ids are dropped without changing that order. If
// the lookup fails, the own id still serves; a message without one then yields an empty list.
std::vector<std::string> ForwardThreadIDs(db::Database& db, const db::Email& m, const std::string& mid) {
  std::vector<std::string> ids;
  auto add = [&](std::string_view id) {
    std::string t(TrimSpace(id));
    if (t.empty()) return;
    for (const auto& have : ids) {
      if (have == t) return;
    }
    ids.push_back(std::move(t));
  };
  add(m.ThreadID);
  std::vector<std::string> candidates;
  for (std::string_view c : {std::string_view(mid), std::string_view(m.InReplyTo)}) {
    if (!TrimSpace(c).empty()) candidates.emplace_back(TrimSpace(c));
  }
  for (const auto& r : m.References) {
    if (!TrimSpace(r).empty()) candidates.emplace_back(TrimSpace(r));
  }
  auto found = db::ConversationThreadIDs(db, m.AccountID, m.ID, candidates);
  if (!found) {
    Logf("send: forward of %s: conversation thread ids: %s", m.ID.c_str(), found.error().Message().c_str());
    return ids;
  }
  for (const auto& id : *found) add(id);
  return ids;
}

std::vector<db::Email> ForwardThreadRows(db::Database& db, const db::Email& m,
                                         const std::vector<std::string>& threads) {
  std::vector<db::Email> rows;
  std::unordered_set<std::string> seen;
  for (const auto& t : threads) {
    auto msgs = db::GetThreadMessages(db, t, {m.AccountID});
    if (!msgs) {
      Logf("send: forward of %s: load conversation %s: %s", m.ID.c_str(), t.c_str(), msgs.error().Message().c_str());
      continue;
    }
    for (auto& r : *msgs) {
      std::string mid = Trimmed(r.MessageID);
      // The "mid:" prefix keeps message ids apart from the row ids that stand in where a message
      // has none. The first copy met wins, so the forwarded message may be represented here by a
      // row other than its own.
      if (!seen.insert(mid.empty() ? r.ID : "mid:" + mid).second) continue;
      rows.push_back(std::move(r));
    }
  }
  // A single thread keeps the order GetThreadMessages gave; only a merge of several needs sorting.
  if (threads.size() > 1) {
    // Oldest first; a pair with an unreadable time counts as equal. An
    // insertion sort stays well defined with such a comparison.
    auto when = [](const db::Email& e) { return searchlang::parseEmailTimestamp(e.Timestamp); };
    std::vector<std::optional<TimePoint>> times;
    for (const auto& r : rows) times.push_back(when(r));
    for (size_t i = 1; i < rows.size(); ++i) {
      // With times 10:00, 12:00, 11:00 the last row swaps once with 12:00 and stops at 10:00. The
      // strict comparison leaves equal times in loaded order. Both vectors are swapped together so
      // that an index means the same message in each.
      for (size_t j = i; j > 0 && times[j] && times[j - 1] && *times[j] < *times[j - 1]; --j) {
        std::swap(rows[j], rows[j - 1]);
        std::swap(times[j], times[j - 1]);
      }
    }
  }
  return rows;
}

}  // namespace

std::vector<std::string> ForwardHeaderLines(const db::EmailDB& row) {
  db::Email m = db::ToEmail(row);
  return ForwardHeader(row.SenderName, row.SenderEmail, row.Timestamp, row.Subject, m.ToAddrs, m.CcAddrs);
}

bool IsUnsentCopy(db::Database& db, const db::Email& m) {
  std::string mid = Trimmed(m.MessageID);
  // Only a row with a negative UID can be a placeholder, and without a Message-ID there is nothing
  // to look its send up by.
  if (m.UID >= 0 || mid.empty()) return false;
  auto unsent = db::HasUnsentSend(db, m.AccountID, mid);
  // A failed lookup counts as "not unsent", so the message stays in the quote.
  return unsent && *unsent;
}

std::vector<ForwardMsg> ForwardConversation(db::Database& db, const db::EmailDB& row) {
  db::Email self = db::ToEmail(row);
  std::vector<ForwardMsg> out;
  // The forwarded message holds slot 0 in every result: the cap below counts it and
  // ForwardEarlierCount subtracts it.
  out.push_back({.id = row.ID, .preview = "", .header = ForwardHeaderLines(row), .attachments = self.Attachments});
  std::string mid = Trimmed(row.MessageID);
  std::vector<std::string> threads = ForwardThreadIDs(db, self, mid);
  if (threads.empty()) return out;
  std::vector<db::Email> rows = ForwardThreadRows(db, self, threads);

  int place = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Matching the Message-ID as well finds the message when the duplicate check kept another copy
    // of it.
    if (rows[i].ID == row.ID || (!mid.empty() && Trimmed(rows[i].MessageID) == mid)) {
      place = static_cast<int>(i);
      break;
    }
  }
  // These point into rows, which must not grow, shrink or be reordered from here on.
  std::vector<const db::Email*> candidates;
  int not_older = 0;
  if (place >= 0) {
    for (int i = 0; i < place; ++i) candidates.push_back(&rows[i]);
    // Counts the message itself too: seven rows with the message at index 5 give 2. The number is
    // only logged.
    not_older = static_cast<int>(rows.size()) - place;
  } else {
    auto own_time = searchlang::parseEmailTimestamp(row.Timestamp);
    for (const auto& r : rows) {
      auto t = searchlang::parseEmailTimestamp(r.Timestamp);
      // Without a place in the list, time decides: an equal time is accepted, but an unreadable
      // one on either side leaves the row out.
      if (r.AccountID == row.AccountID && own_time && t && *t <= *own_time) {
        candidates.push_back(&r);
      } else {
        ++not_older;
      }
    }
  }

  std::unordered_map<int64_t, bool> junk_folder;  // folder id -> trash or spam
  auto is_junk = [&](int64_t folder_id) {
    // The entry starts as false, so a folder that cannot be loaded or has no type is remembered as
    // ordinary and not looked up again in this call.
    auto [it, fresh] = junk_folder.try_emplace(folder_id, false);
    if (fresh) {
      if (auto f = db::GetFolderByID(db, folder_id); f && f->FolderType) {
        std::string type = ToLowerASCII(*f->FolderType);
        it->second = type == "trash" || type == "spam";
      }
    }
    return it->second;
  };
  int other_account = 0, junk = 0, unsent = 0;
  // Candidates run oldest first, so the reverse walk gives newest first. Skipped rows use no slot
  // under the cap, and the skip counters cover only rows reached before it was hit.
  for (auto it = candidates.rbegin(); it != candidates.rend() && out.size() < kForwardConversationCap; ++it) {
    const db::Email& r = **it;
    if (r.AccountID != row.AccountID) {
      ++other_account;
      continue;
    }
    if (r.ID == row.ID) continue;
    if (is_junk(r.FolderID)) {
      ++junk;
      continue;
    }
    if (IsUnsentCopy(db, r)) {
      ++unsent;
      continue;
    }
    out.push_back({.id = r.ID,
                   .preview = r.Preview,
                   .header = ForwardHeader(r.Sender.Name, r.Sender.Email, r.Timestamp, r.Subject, r.ToAddrs, r.CcAddrs),
                   .attachments = r.Attachments});
  }
  Logf(
      "send: forward of %s: thread %s (+%d other thread ids): %d thread rows, parent at %d, quoting %d message(s); "
      "skipped %d other-account, %d trash/spam, %d unsent, %d not older than the parent",
      row.ID.c_str(), threads[0].c_str(), static_cast<int>(threads.size()) - 1, static_cast<int>(rows.size()), place,
      static_cast<int>(out.size()), other_account, junk, unsent, not_older);
  return out;
}

Result<int> ForwardEarlierCount(db::Database& db, const std::string& id) {
  auto row = db::GetEmail(db, id);
  if (!row) return Fail(Wrap("forward: load email", row.error()));
  return static_cast<int>(ForwardConversation(db, *row).size()) - 1;
}

// Works by elimination: `missing` starts with the content ids the html shows and shrinks as the
// outgoing attachments, the stored part lists and finally re-listed parts account for them. The
// conversation is loaded only if something is left after the attachments.
ResolvedExtras CarryQuotedInlineImages(db::Database& db, const std::optional<db::EmailDB>& parent,
                                       std::string_view html, const std::vector<smtp::Attachment>& attachments,
                                       const std::unordered_set<std::string>& covered, int64_t max_message_bytes,
                                       int64_t size_so_far, const ExtraFetcher& fetch, const RelistParts& relist) {
  if (!parent || TrimSpace(html).empty()) return {};
  // key -> the bare id as the html first wrote it.
  std::unordered_map<std::string, std::string> missing;
  // Used purely to read the ids; the rewritten html is dropped. For "LOGO@x" followed by "logo@x"
  // there is one entry, key "logo@x", holding the first spelling "LOGO@x".
  MapCIDImages(html, [&](const std::string& id) -> CIDMapping {
    std::string key = ToLowerASCII(id);
    if (!key.empty() && !covered.contains(key)) missing.try_emplace(key, id);
    return {};
  });
  for (const auto& a : attachments) {
    // Only inline attachments cover an id; an ordinary one with the same content id leaves it
    // missing.
    if (a.Inline) missing.erase(CIDKey(a.ContentID));
  }
  if (missing.empty()) return {};

  std::vector<ForwardMsg> conversation = ForwardConversation(db, *parent);
  std::vector<ForwardExtra> taken;
  auto take = [&](const std::string& id, const std::vector<mailheader::AttachmentInfo>& entries) {
    for (const auto& e : entries) {
      auto it = missing.find(CIDKey(e.ContentID));
      if (it == missing.end() || TrimSpace(e.PartNum).empty()) continue;
      // The reference carries the html's spelling of the id, not the source message's. Erasing the
      // entry afterwards means an id is taken once, from the first message searched that offers
      // it.
      taken.push_back({.ref = {.SourceEmailID = id,
                               .PartNum = e.PartNum,
                               .Filename = e.Filename,
                               .ContentID = it->second,
                               .Inline = true},
                       .size = e.Size});
      missing.erase(it);
    }
  };
  for (const auto& m : conversation) {
    if (missing.empty()) break;
    take(m.id, m.attachments);
  }
  // Re-listing starts only after all stored lists have been tried, since it may ask the server.
  int relisted = 0;
  for (const auto& m : conversation) {
    if (missing.empty() || relisted >= 3 || !relist) break;
    if (HasContentIDs(m.attachments)) continue;
    auto row = db::GetEmail(db, m.id);
    if (!row) continue;
    // Counted before the call, so a failed re-list uses up one of the three tries; a row that
    // cannot be loaded does not.
    ++relisted;
    auto fresh = relist(*row);
    if (!fresh) {
      Logf("send: inline images of %s: re-list the parts of %s: %s", parent->ID.c_str(), m.id.c_str(),
           fresh.error().Message().c_str());
      continue;
    }
    take(m.id, *fresh);
  }
  if (taken.empty()) return {};
  return ResolveForwardExtraAttachments(taken, max_message_bytes, size_so_far, attachments, fetch);
}

}  // namespace kestiva::services::compose
