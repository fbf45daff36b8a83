#include "core/db/messages/rethread.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/base/clock.h"
#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/threads.h"

namespace kestiva::db {
namespace {

constexpr size_t kHealChunk = 25;
constexpr const char* kUnmergeSetting = "threading_unmerge_overthreaded_v1";

// Chunk statement of the heal: `best` keeps, per seed Message-ID, the seed
// with the highest position; `sub` walks replies down to depth 64 carrying
// the strongest seed position met on the way; each reached row takes the
// thread of its strongest seed. ?1 is the account; the seeds come as two
// bound lists of equal length, Message-IDs (?3) and thread ids (?4), and a
// seed's position is ?2 plus its index in them.
//
// It runs on every stored batch, so its cost must follow the seeds and
// their replies, never the mailbox: both steps of the walk go from the
// seeds into the In-Reply-To index (the planner, which has no statistics,
// would otherwise walk every live row and probe the seeds), and the update
// goes from the reached rows to their primary key (the unary plus keeps it
// off the thread index, which holds every threaded row of the account).
constexpr const char* kHealSQL =
    "WITH RECURSIVE seeds(pos, mid, tid) AS (SELECT ?2 + m.key, m.value, json_extract(?4, '$[' || m.key || ']') "
    "FROM json_each(?3) m), "
    "best(mid, pos, tid) AS MATERIALIZED (SELECT s.mid, s.pos, s.tid FROM seeds s WHERE s.pos = "
    "(SELECT MAX(pos) FROM seeds t WHERE t.mid = s.mid)), "
    "sub(id, mid, pos, depth) AS ("
    " SELECT e.id, e.message_id, b.pos, 1 FROM best b CROSS JOIN emails e INDEXED BY idx_emails_account_in_reply_to"
    " ON e.account_id = ?1 AND e.in_reply_to = b.mid WHERE e.is_deleted = 0"
    " UNION"
    " SELECT e.id, e.message_id, MAX(s.pos, COALESCE((SELECT b.pos FROM best b WHERE b.mid = s.mid), -1)),"
    " s.depth + 1 FROM sub s CROSS JOIN emails e INDEXED BY idx_emails_account_in_reply_to"
    " ON e.account_id = ?1 AND e.in_reply_to = s.mid"
    " WHERE e.is_deleted = 0 AND s.depth < 64"
    " AND (e.message_id IS NULL OR e.message_id != e.in_reply_to)), "
    "win(id, tid) AS MATERIALIZED (SELECT w.id, b.tid FROM (SELECT id, MAX(pos) AS pos FROM sub GROUP BY id) w"
    " JOIN best b ON b.pos = w.pos) "
    "UPDATE emails SET thread_id = win.tid FROM win "
    "WHERE emails.id = win.id AND +emails.account_id = ?1 AND +emails.thread_id IS NOT NULL "
    "AND +emails.thread_id != win.tid";

// Union-find over Message-IDs with path compression.
class threadUF {
 public:
  std::string find(const std::string& x) {
    auto it = parent_.find(x);
    if (it == parent_.end()) {
      parent_.emplace(x, x);
      return x;
    }
    std::string root = x;
    while (parent_[root] != root) root = parent_[root];
    for (std::string cur = x; cur != root;) {
      std::string next = parent_[cur];
      parent_[cur] = root;
      cur = next;
    }
    return root;
  }
  void unite(const std::string& a, const std::string& b) {
    std::string ra = find(a), rb = find(b);
    if (ra != rb) parent_[ra] = rb;
  }

 private:
  std::unordered_map<std::string, std::string> parent_;
};

std::vector<std::string> ParseReferences(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto& v : ParseJSONList(text).value_or(std::vector<JsonScalar>())) {
    if (v.kind != JsonKind::kText) continue;
    std::string ref(TrimUnicodeSpace(v.text));
    if (!ref.empty()) out.push_back(std::move(ref));
  }
  return out;
}

std::string NormalizedSender(const std::string& sender) { return ToLowerASCII(TrimSpace(sender)); }

// Runs (row id, thread id) updates in one transaction with one statement;
// `area` prefixes every error.
Result<int64_t> ApplyThreadUpdates(Database& db, const std::string& area,
                                   const std::vector<std::pair<std::string, std::string>>& updates) {
  auto tx = db.BeginTx(Context::Background());
  if (!tx) return Fail(Wrap(area + ": begin", tx.error()));
  auto stmt = tx->conn().Prepare("UPDATE emails SET thread_id = ? WHERE id = ?");
  if (!stmt) return Fail(Wrap(area + ": prepare", stmt.error()));
  int64_t changed = 0;
  for (const auto& [id, tid] : updates) {
    auto r = stmt->Exec({tid, id});
    if (!r) return Fail(Wrap(area + ": update " + id, r.error()));
    changed += r->rows_affected;
  }
  *stmt = Stmt();
  if (Error err = tx->Commit()) return Fail(Wrap(area + ": commit", err));
  return changed;
}

}  // namespace

Error HealOrphanedDescendantsBatch(const Context& ctx, Database& db, int64_t account_id,
                                   const std::vector<ThreadHealSeed>& seeds) {
  std::vector<const ThreadHealSeed*> kept;
  for (const ThreadHealSeed& s : seeds) {
    if (!s.MessageID.empty() && !s.ThreadID.empty()) kept.push_back(&s);
  }
  for (size_t start = 0; start < kept.size(); start += kHealChunk) {
    if (Error err = ctx.Err()) return err;
    size_t n = std::min(kHealChunk, kept.size() - start);
    std::vector<std::string> mids, tids;
    for (size_t i = 0; i < n; ++i) {
      mids.push_back(kept[start + i]->MessageID);
      tids.push_back(kept[start + i]->ThreadID);
    }
    Args args{account_id, static_cast<int64_t>(start), JSONList(mids), JSONList(tids)};
    if (auto r = db.ExecContext(ctx, kHealSQL, args); !r) {
      if (Error cerr = ctx.Err()) return cerr;
      return Wrap("heal orphaned descendants batch", r.error());
    }
    // Between statements the connection goes to a user's pending write,
    // if there is one; a fixed pause here cost more than the statements
    // themselves on every batch of a long download.
    if (start + n < kept.size()) db.YieldToForegroundWrites();
  }
  return {};
}

Error HealOrphanedDescendants(const Context& ctx, Database& db, int64_t account_id, const std::string& message_id,
                              const std::string& thread_id) {
  return HealOrphanedDescendantsBatch(ctx, db, account_id, {{message_id, thread_id}});
}

Result<int64_t> RethreadAllAccount(Database& db, int64_t account_id) {
  auto r = db.Exec(
      "WITH RECURSIVE live AS (SELECT id, message_id, in_reply_to, thread_id FROM emails"
      " WHERE account_id = ?1 AND is_deleted = 0), "
      "walk(id, mid, tid) AS ("
      " SELECT r.id, r.message_id, r.thread_id FROM live r WHERE r.in_reply_to IS NULL OR r.in_reply_to = ''"
      " OR NOT EXISTS (SELECT 1 FROM live p WHERE p.message_id = r.in_reply_to)"
      " UNION"
      " SELECT c.id, c.message_id, w.tid FROM walk w JOIN live c ON c.in_reply_to = w.mid"
      " WHERE c.message_id IS NULL OR c.message_id != c.in_reply_to), "
      "best(id, tid) AS MATERIALIZED (SELECT id, MIN(tid) FROM walk GROUP BY id) "
      "UPDATE emails SET thread_id = (SELECT tid FROM best WHERE best.id = emails.id) "
      "WHERE account_id = ?1 AND id IN (SELECT id FROM best) "
      "AND thread_id IS NOT (SELECT tid FROM best WHERE best.id = emails.id)",
      {account_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Result<int64_t> RethreadAccountByReferences(Database& db, int64_t account_id) {
  struct RowInfo {
    std::string id, mid, irt, refs, tid, ts, gate;
  };
  std::vector<RowInfo> rows;
  {
    auto q = db.Query(
        "SELECT id, COALESCE(message_id, ''), COALESCE(in_reply_to, ''), COALESCE(email_references, ''), "
        "COALESCE(thread_id, ''), COALESCE(timestamp, ''), COALESCE(subject, '') FROM emails "
        "WHERE account_id = ? AND is_deleted = 0",
        {account_id});
    if (!q) return Fail(Wrap("rethread-refs: load", q.error()));
    while (q->Next()) {
      RowInfo r{q->Text(0), q->Text(1), q->Text(2), q->Text(3), q->Text(4), q->Text(5), {}};
      r.gate = normalizeSubjectForThreadGate(q->Text(6));
      rows.push_back(std::move(r));
    }
    if (Error err = q->Err()) return Fail(Wrap("rethread-refs: rows", err));
  }
  std::unordered_map<std::string, std::string> gate_of;  // Message-ID -> gate subject
  for (const RowInfo& r : rows) {
    if (!r.mid.empty()) gate_of[r.mid] = r.gate;
  }

  threadUF uf;
  std::map<std::pair<std::string, std::string>, std::string> missing_first;  // (parent, gate) -> first referrer
  for (const RowInfo& r : rows) {
    if (r.mid.empty()) continue;
    std::vector<std::string> parents;
    if (std::string irt(TrimUnicodeSpace(r.irt)); !irt.empty()) parents.push_back(std::move(irt));
    for (std::string& ref : ParseReferences(r.refs)) parents.push_back(std::move(ref));
    for (const std::string& p : parents) {
      if (gate_of.count(p)) {
        uf.unite(r.mid, p);
        continue;
      }
      // Sharing only a missing parent is weak evidence (mailing lists,
      // templated notifications): require the same subject too.
      auto [it, inserted] = missing_first.emplace(std::make_pair(p, r.gate), r.mid);
      if (!inserted) uf.unite(r.mid, it->second);
    }
  }

  struct Earliest {
    std::string ts, mid, tid, gate;
  };
  std::unordered_map<std::string, Earliest> earliest;  // representative -> earliest member
  for (const RowInfo& r : rows) {
    if (r.mid.empty()) continue;
    std::string rep = uf.find(r.mid);
    auto it = earliest.find(rep);
    if (it == earliest.end() || r.ts < it->second.ts) earliest[rep] = {r.ts, r.mid, r.tid, r.gate};
  }
  std::unordered_map<std::string, std::string> target_of;  // representative -> target thread
  for (const auto& [rep, e] : earliest) {
    std::string target = e.tid;
    auto g = gate_of.find(e.tid);
    // The earliest member sits in a thread named after another live
    // message on a different subject: that thread is not this conversation.
    if (g != gate_of.end() && g->second != e.gate) target = e.mid;
    target_of[rep] = target;
  }
  std::vector<std::pair<std::string, std::string>> updates;
  for (const RowInfo& r : rows) {
    if (r.mid.empty()) continue;
    const std::string& target = target_of[uf.find(r.mid)];
    if (!target.empty() && target != r.tid) updates.emplace_back(r.id, target);
  }
  if (updates.empty()) return 0;
  return ApplyThreadUpdates(db, "rethread-refs", updates);
}

Result<int64_t> RethreadAccountByGmailThreadID(Database& db, int64_t account_id) {
  std::vector<std::pair<std::string, std::string>> updates;
  auto q = db.Query(
      "SELECT e.id, e.thread_id, (SELECT c.thread_id FROM emails c WHERE c.account_id = e.account_id"
      " AND c.gmail_thread_id = e.gmail_thread_id AND c.is_deleted = 0 AND c.thread_id IS NOT NULL"
      " ORDER BY c.timestamp ASC, c.uid ASC LIMIT 1) FROM emails e"
      " WHERE e.account_id = ? AND e.is_deleted = 0 AND COALESCE(e.gmail_thread_id, '') != '' AND e.thread_id IS NOT NULL",
      {account_id});
  if (!q) return Fail(Wrap("rethread-gmail: load", q.error()));
  while (q->Next()) {
    std::string canonical = q->Text(2);
    if (!canonical.empty() && canonical != q->Text(1)) updates.emplace_back(q->Text(0), canonical);
  }
  if (Error err = q->Err()) return Fail(Wrap("rethread-gmail: rows", err));
  q->Close();
  if (updates.empty()) return 0;
  return ApplyThreadUpdates(db, "rethread-gmail", updates);
}

CountResult MergeOrphanedSubjectReplies(Database& db, int64_t account_id) {
  std::vector<std::pair<std::string, std::string>> pairs;  // (thread id, subject)
  {
    auto q = db.Query(
        "SELECT DISTINCT thread_id, subject FROM emails WHERE account_id = ? AND is_deleted = 0"
        " AND in_reply_to IS NULL AND thread_id IS NOT NULL AND thread_id = message_id",
        {account_id});
    if (!q) return {0, Wrap("merge orphans: scan", q.error())};
    while (q->Next()) pairs.emplace_back(q->Text(0), q->Text(1));
    if (Error err = q->Err()) return {0, err};
  }
  CountResult out;
  for (const auto& [tid, subject] : pairs) {
    auto found = LookupThreadIDBySubject(db, account_id, subject);
    if (!found) {
      out.err = found.error();
      return out;
    }
    if (!found->found || found->thread_id == tid) continue;
    auto r = db.Exec("UPDATE emails SET thread_id = ? WHERE account_id = ? AND thread_id = ?",
                     {found->thread_id, account_id, tid});
    if (!r) {
      out.err = Wrap("merge orphans: update", r.error());
      return out;
    }
    out.count += r->rows_affected;
  }
  return out;
}

namespace {

// A row the subject rule may move: live, no In-Reply-To, a sender who has
// not opted out, and no References naming a live message (the reference
// pass, not the subject, decides where that one goes, so it is neither
// anchor nor member here: moving it alone would split it from what it
// names). CROSS JOIN keeps the references outermost: left to itself the
// planner walks every live row of the account for each candidate.
constexpr const char* kSubjectCandidateColumns =
    "SELECT e.id, e.account_id, e.thread_id, e.subject, e.timestamp, e.uid FROM emails e";
constexpr const char* kSubjectCandidates =
    " WHERE e.is_deleted = 0 AND e.in_reply_to IS NULL AND NOT EXISTS (SELECT 1 FROM sender_preferences sp"
    " WHERE sp.account_id = e.account_id AND sp.sender_email = LOWER(e.sender_email)"
    " AND sp.disable_subject_threading != 0)"
    " AND NOT EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(e.email_references)"
    " THEN e.email_references ELSE '[]' END) r CROSS JOIN emails p ON p.account_id = e.account_id"
    " AND p.message_id = TRIM(r.value) AND p.is_deleted = 0"
    " WHERE r.type = 'text' AND p.id != e.id)";

struct SubjectCand {
  std::string id;
  std::optional<std::string> tid;
  std::string subject, ts;
  int64_t uid = 0;
};
// (account, normalised subject) -> its candidates.
using SubjectGroups = std::map<std::pair<int64_t, std::string>, std::vector<SubjectCand>>;

// Reads candidates into their groups; with `only`, keeps just the rows
// whose normalised subject is one of those.
Error readSubjectCandidates(Result<Rows> q, SubjectGroups& groups, const std::set<std::string>* only) {
  if (!q) return Wrap("scan candidates", q.error());
  while (q->Next()) {
    SubjectCand c{q->Text(0), q->IsNull(2) ? std::nullopt : std::optional<std::string>(q->Text(2)), q->Text(3),
                  q->Text(4), q->Int64(5)};
    std::string key = normalizeSubjectForThreading(c.subject);
    if (key.empty() || (only && !only->count(key))) continue;
    groups[{q->Int64(1), std::move(key)}].push_back(std::move(c));
  }
  return q->Err();
}

// Each group's replies join the thread of its oldest message; the threads
// that took rows are added to `joined` when given.
CountResult mergeSubjectGroups(Database& db, SubjectGroups& groups, std::vector<std::string>* joined = nullptr) {
  CountResult out;
  for (auto& [gkey, members] : groups) {
    if (members.size() < 2) continue;
    const int64_t account = gkey.first;
    std::stable_sort(members.begin(), members.end(), [](const SubjectCand& a, const SubjectCand& b) {
      if (a.ts != b.ts) return a.ts < b.ts;
      return a.uid < b.uid;
    });
    // Candidates have no In-Reply-To, so no other group's move reaches
    // them: the anchor read above is still its thread.
    const std::string anchor = members[0].tid ? *members[0].tid : members[0].id;
    for (size_t i = 1; i < members.size(); ++i) {
      const SubjectCand& c = members[i];
      // Only replies join: a newsletter or weekly report that repeats its
      // subject stays a conversation of its own each time.
      bool reply = gkey.second != ToLowerUnicode(TrimUnicodeSpace(c.subject));
      std::string tid = c.tid.value_or("");
      if (!reply || tid == anchor) continue;
      // The replies hanging under the message (by In-Reply-To, within its
      // thread) come along; anything else that shares its thread id, such as
      // a root of the same subject that ingest put there, keeps it. A row
      // without a thread id has nothing hanging under it by that id.
      Result<ExecResult> r =
          tid.empty()
              ? db.Exec("UPDATE emails SET thread_id = ? WHERE id = ?", {anchor, c.id})
              : db.Exec(
                    "WITH RECURSIVE sub(mid, depth) AS ("
                    " SELECT message_id, 0 FROM emails WHERE id = ? AND COALESCE(message_id, '') != ''"
                    " UNION SELECT d.message_id, sub.depth + 1 FROM emails d JOIN sub ON d.in_reply_to = sub.mid"
                    " WHERE d.account_id = ? AND d.thread_id = ? AND COALESCE(d.message_id, '') != ''"
                    " AND d.message_id != d.in_reply_to AND sub.depth < 64)"
                    " UPDATE emails SET thread_id = ? WHERE id = ? OR (account_id = ? AND thread_id = ?"
                    " AND in_reply_to IN (SELECT mid FROM sub))",
                    {c.id, account, tid, anchor, c.id, account, tid});
      if (!r) {
        out.err = Wrap("update thread_id for " + Quote(c.id), r.error());
        return out;
      }
      out.count += r->rows_affected;
      if (joined && r->rows_affected > 0 &&
          std::find(joined->begin(), joined->end(), anchor) == joined->end()) {
        joined->push_back(anchor);
      }
    }
  }
  return out;
}

// The spellings under which a subject's group is looked up: the
// normalised subject bare and behind the usual reply and forward prefixes.
// (At ingest the row's own spelling is looked up too.)
std::vector<std::string> subjectSpellings(const std::string& key) {
  return {key, "re: " + key, "re:" + key, "fwd: " + key, "fw: " + key, "re: re: " + key};
}

// A subject as SQLite's lower(trim()) writes it: ASCII case, blanks only.
std::string storedSpelling(std::string_view subject) {
  while (!subject.empty() && subject.front() == ' ') subject.remove_prefix(1);
  while (!subject.empty() && subject.back() == ' ') subject.remove_suffix(1);
  return ToLowerASCII(subject);
}

// The start-up pass takes up only the spellings that ingest looks up for
// every message. Others ("Fwd: Fwd: ...", "Fw: Fwd: ...") are filed by
// ingest alone, by the conversations that arrived with them, and a start
// never re-files them: what it would make of them depends on which of
// their conversation's messages happen to be stored.
void keepLookedUpSpellings(SubjectGroups& groups) {
  for (auto& [gkey, members] : groups) {
    const std::vector<std::string> spellings = subjectSpellings(gkey.second);
    std::erase_if(members, [&](const SubjectCand& c) {
      return std::find(spellings.begin(), spellings.end(), storedSpelling(c.subject)) == spellings.end();
    });
  }
}

}  // namespace

CountResult RetroactiveSubjectThreading(Database& db) {
  SubjectGroups groups;
  if (Error err = readSubjectCandidates(db.Query(std::string(kSubjectCandidateColumns) + kSubjectCandidates), groups,
                                        nullptr)) {
    return {0, err};
  }
  keepLookedUpSpellings(groups);
  return mergeSubjectGroups(db, groups);
}

// Rows without a thread id come only from old files (ingest gives every row
// one), and only the start-up pass looks at them: no index holds them.
CountResult SubjectThreadingForSubjects(Database& db, int64_t account_id, const std::vector<std::string>& subjects,
                                        std::vector<std::string>* joined) {
  std::set<std::string> keys;
  std::set<std::string> spellings;
  for (const std::string& s : subjects) {
    std::string key = normalizeSubjectForThreading(s);
    if (key.empty()) continue;
    keys.insert(key);
    // The row's own spelling, so that a row of the same spelling is found
    // whatever its letters.
    spellings.insert(storedSpelling(s));
    for (std::string& v : subjectSpellings(key)) spellings.insert(std::move(v));
  }
  if (keys.empty()) return {};
  constexpr size_t kChunk = 400;
  SubjectGroups groups;
  auto read = [&](const std::vector<std::string>& all, const std::set<std::string>& only) -> Error {
    for (size_t at = 0; at < all.size(); at += kChunk) {
      std::vector<std::string> chunk(all.begin() + at, all.begin() + std::min(all.size(), at + kChunk));
      Error err = readSubjectCandidates(
          db.Query(std::string(kSubjectCandidateColumns) + " INDEXED BY idx_emails_subject_threading" +
                       kSubjectCandidates +
                       " AND e.thread_id IS NOT NULL AND e.account_id = ? AND lower(trim(e.subject)) IN (SELECT "
                       "value FROM json_each(?))",
                   {account_id, JSONList(chunk)}),
          groups, &only);
      if (err) return err;
    }
    return {};
  };
  // Only replies move, so a subject none of whose stored messages is a
  // reply by its subject moves nothing, and its plain messages (every
  // "Quick question" of the mailbox, a number that grows with it) need not
  // be read on each batch. The reply spellings go first; the bare subject
  // is read only for the groups they found, to name their oldest message.
  std::vector<std::string> replies;
  for (const std::string& v : spellings) {
    if (!keys.count(v)) replies.push_back(v);
  }
  if (Error err = read(replies, keys)) return {0, err};
  std::vector<std::string> bare;
  std::set<std::string> with_replies;
  for (const std::string& k : keys) {
    auto g = groups.find({account_id, k});
    if (g == groups.end() || g->second.empty()) continue;
    with_replies.insert(k);
    if (spellings.count(k)) bare.push_back(k);
  }
  if (Error err = read(bare, with_replies)) return {0, err};
  return mergeSubjectGroups(db, groups, joined);
}

Result<int64_t> UnmergeOverThreadedOriginals(Database& db) {
  auto r = db.Exec(
      "UPDATE emails SET thread_id = COALESCE(NULLIF(message_id, ''), id)"
      " WHERE (in_reply_to IS NULL OR in_reply_to = '')"
      " AND (email_references IS NULL OR email_references IN ('', '[]', 'null'))"
      " AND LOWER(TRIM(subject)) NOT LIKE 're:%' AND LOWER(TRIM(subject)) NOT LIKE 'fwd:%'"
      " AND LOWER(TRIM(subject)) NOT LIKE 'fw:%'"
      " AND thread_id IS NOT NULL AND thread_id != COALESCE(NULLIF(message_id, ''), id)");
  if (!r) return Fail(Wrap("unmerge over-threaded originals", r.error()));
  return r->rows_affected;
}

void RunStartupThreadingRepairs(Database& db) {
  CountResult merged = RetroactiveSubjectThreading(db);
  if (merged.err) {
    Logf("=== threading backfill FAILED: %s ===\n", merged.err.Message().c_str());
  } else if (merged.count == 0) {
    Logf("=== threading backfill: nothing to merge (already up to date) ===\n");
  } else {
    Logf("=== threading backfill: merged %lld emails into existing threads ===\n",
         static_cast<long long>(merged.count));
  }
  auto latch = GetAppSetting(db, kUnmergeSetting);
  if (latch && latch->value == "1") return;
  auto released = UnmergeOverThreadedOriginals(db);
  if (!released) {
    Logf("=== threading un-merge FAILED: %s ===\n", released.error().Message().c_str());
    return;
  }
  if (*released > 0) {
    Logf("=== threading un-merge: released %lld over-threaded message(s) to their own threads ===\n",
         static_cast<long long>(*released));
  }
  (void)SetAppSetting(db, kUnmergeSetting, "1", /*seal=*/false);
}

Error SetSenderThreadingDisabled(Database& db, int64_t account_id, const std::string& sender_email, bool disabled) {
  std::string sender = NormalizedSender(sender_email);
  if (sender.empty()) return Errorf("sender_preferences: empty sender_email");
  auto r = db.Exec(
      "INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at, "
      "disable_subject_threading) VALUES (?, ?, 'feed', 'auto_threading', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), ?) "
      "ON CONFLICT(account_id, sender_email) DO UPDATE SET "
      "disable_subject_threading = excluded.disable_subject_threading, decided_at = excluded.decided_at",
      {account_id, sender, disabled});
  if (!r) return Wrap("set sender threading disabled", r.error());
  return {};
}

Result<int64_t> UndoSubjectThreadingForSender(Database& db, int64_t account_id, const std::string& sender_email) {
  std::string sender = NormalizedSender(sender_email);
  if (sender.empty()) return Fail(Errorf("undo subject threading: empty sender_email"));
  auto r = db.Exec(
      "UPDATE emails SET thread_id = COALESCE(NULLIF(message_id, ''), id) WHERE account_id = ?"
      " AND LOWER(sender_email) = ? AND (in_reply_to IS NULL OR in_reply_to = '')"
      " AND thread_id != COALESCE(NULLIF(message_id, ''), id)",
      {account_id, sender});
  if (!r) return Fail(Wrap("undo subject threading", r.error()));
  return r->rows_affected;
}

Result<bool> IsSenderThreadingDisabled(Database& db, int64_t account_id, const std::string& sender_email) {
  std::string sender = NormalizedSender(sender_email);
  if (sender.empty()) return false;
  Row r = db.QueryRow(
      "SELECT disable_subject_threading FROM sender_preferences WHERE account_id = ? AND sender_email = ?",
      {account_id, sender});
  if (!r.ok()) {
    if (Is(r.Err(), kErrNoRows)) return false;
    return Fail(r.Err());
  }
  return r.Int64(0) != 0;
}

}  // namespace kestiva::db
