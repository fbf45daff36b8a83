// The query plans of the store's hot operations. Each operation runs for real
// on a small mailbox while every statement the connections prepare is
// recorded; each recorded statement that touches `emails` is then explained,
// and a plan that walks the whole table instead of an index fails the test.
// Plans here do not depend on the data (the store keeps no planner
// statistics), so a small fixture shows the plans of a large mailbox.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/actionbox/actionbox.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/agent/agent.h"
#include "core/db/assistant/assistant.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/parts.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/queries.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/resolve.h"
#include "core/db/messages/rethread.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/messages/thread_sets.h"
#include "core/db/messages/threads.h"
#include "core/db/operations/masks.h"
#include "core/db/receipts/receipts.h"
#include "core/db/schema/schema.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/enrichment.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/topics/topics.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/drawer_counts.h"
#include "core/db/views/edition/edition.h"
#include "core/db/views/fts.h"
#include "core/db/views/lists.h"
#include "core/db/views/participants.h"
#include "core/db/views/thread_heads.h"
#include "core/db/watches/watches.h"

namespace kestiva::db {
namespace {

// ---- Recording what the connections run.

std::mutex g_rec_mu;
bool g_recording = false;             // guarded by g_rec_mu
std::vector<std::string> g_recorded;  // guarded by g_rec_mu

int OnTrace(unsigned kind, void*, void*, void* text) {
  if (kind != SQLITE_TRACE_STMT) return 0;
  // The statement's text as prepared, or the comment of a trigger it runs.
  const char* sql = static_cast<const char*>(text);
  // Statements of trigger bodies arrive as comments (see TriggerStatement).
  if (sql == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_rec_mu);
  if (g_recording) g_recorded.emplace_back(sql);
  return 0;
}

int InstallTrace(sqlite3* conn, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, &OnTrace, nullptr);
  return SQLITE_OK;
}

using EntryPoint = void (*)();

// ---- Reading a statement and its plan.

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names under which a statement reads `emails`: the table's own name
// and every alias given to it ("emails e", "emails AS e").
std::set<std::string> TableNames(const std::string& sql, const std::string& table) {
  static const std::set<std::string> kNotAlias = {
      "WHERE", "JOIN",  "LEFT",   "INNER",  "CROSS",     "OUTER",   "ON",     "INDEXED",   "NOT",
      "SET",   "GROUP", "ORDER",  "LIMIT",  "USING",     "UNION",   "EXCEPT", "INTERSECT", "VALUES",
      "AND",   "OR",    "HAVING", "WINDOW", "RETURNING", "NATURAL", "FULL",   "RIGHT",     "DEFAULT"};
  std::set<std::string> names;
  auto word_at = [&](size_t& i) {
    while (i < sql.size() && isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t start = i;
    while (i < sql.size() && IsWordChar(sql[i])) ++i;
    return sql.substr(start, i - start);
  };
  for (size_t at = sql.find(table); at != std::string::npos; at = sql.find(table, at + 1)) {
    if (at > 0 && IsWordChar(sql[at - 1])) continue;
    size_t i = at + table.size();
    if (i < sql.size() && (IsWordChar(sql[i]) || sql[i] == '.')) continue;
    names.insert(table);
    std::string next = word_at(i);
    if (Upper(next) == "AS") next = word_at(i);
    if (!next.empty() && !isdigit(static_cast<unsigned char>(next[0])) && !kNotAlias.count(Upper(next))) {
      names.insert(next);
    }
  }
  return names;
}

// A statement of a trigger's body, as the trace reports it ("-- " and its
// text), made a statement of its own: the row's old and new values become
// parameters, which the planner treats as it treats the values a trigger
// reads. Empty for anything else (the "-- TRIGGER name" line, a statement
// of the caller).
std::string TriggerStatement(const std::string& traced) {
  if (traced.rfind("-- ", 0) != 0 || traced.rfind("-- TRIGGER ", 0) == 0) return "";
  std::string body = traced.substr(3);
  for (const char* row : {"old.", "new."}) {
    for (size_t at = body.find(row); at != std::string::npos; at = body.find(row, at)) {
      if (at > 0 && IsWordChar(body[at - 1])) {
        at += 4;
        continue;
      }
      size_t stop = at + 4;
      while (stop < body.size() && IsWordChar(body[stop])) ++stop;
      body.replace(at, stop - at, "?");
    }
  }
  return body;
}

struct Plan {
  std::string sql;
  std::vector<std::string> steps;  // the detail column, in plan order
  std::string table = "emails";    // the table whose reads are judged
};

// The name a plan line reads after `prefix`, when it starts with it.
std::string NameAfter(const std::string& step, const std::string& prefix) {
  if (step.rfind(prefix, 0) != 0) return "";
  std::string rest = step.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

// The plan lines that read every row of `emails`: a bare "SCAN x" of the
// table or one of its aliases, and the automatic indexes and Bloom filters
// that SQLite builds by reading the whole table first. An ordered walk
// through an index ("SCAN x USING INDEX i") is how the list heads page, and
// stays allowed.
std::vector<std::string> FullScans(const Plan& p) {
  std::vector<std::string> out;
  std::set<std::string> names = TableNames(p.sql, p.table);
  for (const std::string& step : p.steps) {
    bool bare_scan = step.rfind("SCAN ", 0) == 0 && step.find(' ', 5) == std::string::npos;
    bool built = step.find(" USING AUTOMATIC ") != std::string::npos || step.rfind("BLOOM FILTER ON ", 0) == 0;
    if (!bare_scan && !built) continue;
    std::string name = NameAfter(step, "SCAN ");
    if (name.empty()) name = NameAfter(step, "SEARCH ");
    if (name.empty()) name = NameAfter(step, "BLOOM FILTER ON ");
    if (names.count(name)) out.push_back(step);
  }
  return out;
}

// For point lookups, the plan lines that walk `emails` instead of seeking:
// any scan, and any search whose only equalities are on columns that most
// rows share (the account, liveness, folder, tab or read flag). With one
// account, "account_id=?" reads the whole table.
std::vector<std::string> Walks(const Plan& p) {
  static const std::set<std::string> kBroad = {"account_id", "is_deleted", "folder_id", "split_inbox_id", "is_read"};
  std::vector<std::string> out = FullScans(p);
  std::set<std::string> names = TableNames(p.sql, p.table);
  for (const std::string& step : p.steps) {
    if (std::find(out.begin(), out.end(), step) != out.end()) continue;
    if (names.count(NameAfter(step, "SCAN "))) {
      out.push_back(step);
      continue;
    }
    if (!names.count(NameAfter(step, "SEARCH "))) continue;
    size_t open = step.rfind('(');
    // A search with no terms at all is SQLite's MIN/MAX read: one entry at
    // the end of the index. Rows above a rowid the statement was given are
    // the rows just written (a bulk chunk's).
    bool selective = open == std::string::npos || step.find("USING INTEGER PRIMARY KEY (rowid>?)") != std::string::npos;
    if (open != std::string::npos) {
      std::string terms = step.substr(open + 1, step.size() - open - 2);
      for (size_t at = 0; at <= terms.size();) {
        size_t end = terms.find(" AND ", at);
        if (end == std::string::npos) end = terms.size();
        std::string term = terms.substr(at, end - at);
        // "<expr>=?" is an equality on an indexed expression.
        size_t col_end = term.rfind("<expr>", 0) == 0 ? 6 : term.find_first_of("=<>");
        if (col_end != std::string::npos && term.compare(col_end, 1, "=") == 0 &&
            !kBroad.count(term.substr(0, col_end))) {
          selective = true;
        }
        at = end + 5;
      }
    }
    if (!selective) out.push_back(step);
  }
  return out;
}

std::string Describe(const Plan& p) {
  std::string s = p.sql + "\n";
  for (const std::string& step : p.steps) s += "    " + step + "\n";
  return s;
}

template <class T>
Error Ok(const Result<T>& r) {
  return r ? Error() : r.error();
}

class QueryPlanTest : public ListsTest {
 protected:
  static void SetUpTestSuite() { sqlite3_auto_extension(reinterpret_cast<EntryPoint>(&InstallTrace)); }
  static void TearDownTestSuite() { sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(&InstallTrace)); }

  void SetUp() override {
    ListsTest::SetUp();
    // Two conversations in the inbox tab, a newsletter sender with a bundle
    // rule, a snoozed and a done message, a message in Sent, and a body so
    // that search has text to find.
    Put({.id = "a1", .message_id = "<a1@x>", .thread_id = "<a1@x>", .subject = "Quarterly plan"});
    Put({.id = "a2",
         .message_id = "<a2@x>",
         .thread_id = "<a1@x>",
         .sender = "bob@example.com",
         .subject = "Re: Quarterly plan",
         .ts = "2024-01-02T00:00:00Z"});
    Put({.id = "n1",
         .message_id = "<n1@x>",
         .thread_id = "<n1@x>",
         .tab = std::string("feed"),
         .sender = "news@shop.example",
         .subject = "Sale",
         .ts = "2024-01-03T00:00:00Z"});
    Put({.id = "n2",
         .message_id = "<n2@x>",
         .thread_id = "<n2@x>",
         .tab = std::string("feed"),
         .sender = "news@shop.example",
         .subject = "Sale again",
         .ts = "2024-01-04T00:00:00Z",
         .read = true});
    Put({.id = "s1",
         .folder = F("sent"),
         .message_id = "<s1@x>",
         .thread_id = "<a1@x>",
         .tab = std::nullopt,
         .sender = "me@example.com",
         .subject = "Re: Quarterly plan",
         .ts = "2024-01-05T00:00:00Z"});
    Rule(account_, "news@shop.example", "sender");
    Snooze("a2", "2024-02-01T00:00:00Z", "snooze", std::string("2024-02-01T00:00:00Z"));
    Done("n2");
    Exec(nullptr, "UPDATE emails SET provider_message_id = '7:' || uid, gmail_thread_id = 'g1' WHERE id = 'a1'", {});
    Exec(nullptr, "INSERT INTO email_bodies (email_id, content) VALUES ('a1', 'budget numbers for the quarter')", {});
  }

  // One operation of a table-by-table plan check: a walk may read a range
  // of the group's or account's rows; a lookup must seek.
  enum Kind { kWalk, kLookup };
  struct TableOp {
    const char* name;
    const char* table;
    Kind kind;
    std::function<Error(Database&)> run;
  };
  // Each statement an operation runs on its table is explained: none reads
  // every row, and a lookup's never walks.
  void ExpectIndexedPlans(const std::vector<TableOp>& ops) {
    bool dump = std::getenv("KESTIVA_PLAN_DUMP") != nullptr;
    for (const TableOp& op : ops) {
      std::vector<Plan> plans = PlansOf(op.run, op.table);
      EXPECT_FALSE(plans.empty()) << op.name << ": ran no statement on " << op.table;
      for (const Plan& p : plans) {
        if (dump) std::printf("== %s\n%s", op.name, Describe(p).c_str());
        EXPECT_TRUE(FullScans(p).empty()) << op.name << " reads every row:\n" << Describe(p);
        if (op.kind == kLookup) {
          EXPECT_TRUE(Walks(p).empty()) << op.name << " walks instead of seeking:\n" << Describe(p);
        }
      }
    }
  }

  // Runs fn while recording, then explains each distinct statement on
  // `emails` it ran, in the order first seen.
  std::vector<Plan> PlansOf(const std::function<Error(Database&)>& fn, const std::string& table = "emails") {
    {
      std::lock_guard<std::mutex> lock(g_rec_mu);
      g_recorded.clear();
      g_recording = true;
    }
    Error err = fn(db());
    std::vector<std::string> recorded;
    {
      std::lock_guard<std::mutex> lock(g_rec_mu);
      g_recording = false;
      recorded.swap(g_recorded);
    }
    EXPECT_OK(err);
    std::vector<Plan> plans;
    std::set<std::string> seen;
    // The statements of the triggers that ran, in their place.
    std::vector<std::string> statements;
    for (const std::string& sql : recorded) {
      if (sql.rfind("-- ", 0) != 0) {
        statements.push_back(sql);
      } else if (std::string body = TriggerStatement(sql); !body.empty()) {
        statements.push_back(std::move(body));
      }
    }
    for (const std::string& sql : statements) {
      if (TableNames(sql, table).empty() || !seen.insert(sql).second) continue;
      Plan p{sql, {}, table};
      // The write connection: it also holds the bulk upsert's staging table.
      // Explained unbound, as the statement was prepared.
      Error e = db().WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
        sqlite3_stmt* stmt = nullptr;
        std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(c.raw(), explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return c.LastError();
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          p.steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? Error() : c.LastError();
      });
      EXPECT_OK(e) << sql;
      plans.push_back(std::move(p));
    }
    return plans;
  }
};

TEST_F(QueryPlanTest, HotOperationsNeverScanEveryMessage) {
  SqlCond tab = TabScope("imbox");
  SqlCond feed = TabScope("feed");
  std::vector<int64_t> accounts = {account_};
  auto fts = [&](const std::string& match, const std::function<void(FTSQuery&)>& shape) {
    FTSQuery q;
    q.MatchExpr = match;
    shape(q);
    return [q](Database& d) { return Ok(RunFTSSearch(d, q)); };
  };
  EmailDB fetched;
  fetched.ID = "f1";
  fetched.AccountID = account_;
  fetched.FolderID = inbox_;
  fetched.UID = 9001;
  fetched.MessageID = "<f1@x>";
  fetched.SenderName = "Cat";
  fetched.SenderEmail = "cat@example.com";
  fetched.Subject = "New";
  fetched.Timestamp = "2024-03-01T00:00:00Z";
  fetched.ProviderMessageID = "7:9001";
  fetched.ToAddrs = R"(["me@example.com"])";

  // A lookup finds a few rows by what identifies them and must seek to
  // them; the lists, counts and searches may walk an index in order.
  struct Op {
    const char* name;
    Kind kind;
    std::function<Error(Database&)> run;
  };
  const Op kOps[] = {
      // List heads and plain lists.
      {"thread heads", kWalk, [&](Database& d) { return Ok(ListThreadHeads(d, tab.sql, tab.args, accounts, 50, 0)); }},
      {"thread heads, every account", kWalk,
       [&](Database& d) { return Ok(ListThreadHeads(d, tab.sql, tab.args, {}, 50, 0)); }},
      {"thread heads, unread first", kWalk,
       [&](Database& d) { return Ok(ListThreadHeadsUnreadFirst(d, tab.sql, tab.args, accounts, 50, 0)); }},
      {"tab list", kWalk, [&](Database& d) { return Ok(ListEmailsByCategory(d, "imbox", accounts, 50, 0)); }},
      // Bundles.
      {"bundle heads", kWalk,
       [&](Database& d) { return Ok(ListBundleHeads(d, feed.sql, feed.args, accounts, 50, 0)); }},
      {"bundle heads, lazy page", kWalk,
       [&](Database& d) {
         return Ok(ListBundleHeadsLazyCtx(Context::Background(), d, feed.sql, feed.args, false, accounts, 50, 0));
       }},
      {"bundle totals", kWalk,
       [&](Database& d) {
         return Ok(BundleTotalsCtx(Context::Background(), d, feed.sql, feed.args, accounts,
                                   {BundleKey{"news@shop.example", ""}}));
       }},
      {"bundle members", kWalk,
       [&](Database& d) {
         return Ok(ListBundleMembers(d, feed.sql, feed.args, false, accounts, "news@shop.example", "", 50, 0));
       }},
      // Counts.
      {"tab count", kWalk, [&](Database& d) { return Ok(GetEmailCountByCategory(d, "imbox", accounts)); }},
      {"unread counts by account", kWalk, [&](Database& d) { return Ok(UnreadCountsByAccount(d)); }},
      {"open calendar mail count", kWalk, [&](Database& d) { return Ok(CountUnreadCalendarMail(d, group_)); }},
      // The phone glance.
      {"recent unread of a group", kWalk,
       [&](Database& d) { return Ok(RecentUnread(d, group_, 30, 50, *ParseRFC3339("2024-03-02T00:00:00Z"))); }},
      {"set-aside count of a group", kWalk, [&](Database& d) { return Ok(CountSetAsideByGroup(d, group_)); }},
      // Thread reads.
      {"thread messages", kLookup, [&](Database& d) { return Ok(GetThreadMessages(d, "<a1@x>", accounts)); }},
      {"thread participants", kLookup,
       [&](Database& d) {
         return Ok(threadParticipants(d, {"<a1@x>", "<n1@x>"}, accounts));
       }},
      // Lookups by Message-ID.
      {"thread by Message-ID", kLookup, [&](Database& d) { return Ok(LookupThreadID(d, account_, "<a2@x>")); }},
      {"thread by References", kLookup,
       [&](Database& d) { return Ok(LookupThreadIDForReferences(d, account_, {"<a1@x>"})); }},
      {"threads of Message-IDs", kLookup,
       [&](Database& d) {
         std::unordered_map<std::string, std::string> out;
         return LookupThreadIDsForMessageIDs(d, account_, {"<a1@x>", "<n1@x>"}, out);
       }},
      {"thread by subject", kLookup,
       [&](Database& d) { return Ok(LookupThreadIDBySubject(d, account_, "Re: Quarterly plan")); }},
      {"threads by subjects", kLookup,
       [&](Database& d) {
         return Ok(LookupThreadIDsBySubjects(d, account_, {"Re: Quarterly plan", "Fwd: Sale"}));
       }},
      {"thread by Gmail thread", kLookup,
       [&](Database& d) { return Ok(LookupThreadIDByGmailThreadID(d, account_, "g1")); }},
      // Orphan healing runs on every stored batch: it must reach the
      // seeds' replies through the In-Reply-To index and write only them.
      {"heal orphaned descendants", kLookup,
       [&](Database& d) {
         return HealOrphanedDescendantsBatch(Context::Background(), d, account_,
                                             {{"<a1@x>", "T-a1"}, {"<n1@x>", "T-n1"}});
       }},
      {"live server row by Message-ID", kLookup,
       [&](Database& d) { return Ok(LiveServerRowIDForMessageID(d, account_, "<s1@x>")); }},
      // Another device names a message by its account's address and its
      // Message-ID; no index serves the Message-ID alone.
      {"row by account address and Message-ID", kLookup,
       [&](Database& d) { return Ok(ResolveEmailIDByMessage(d, "Me@Example.com", "<a2@x>")); }},
      // Lookups by provider id.
      {"row by provider id", kLookup,
       [&](Database& d) { return Ok(GetEmailDBByProviderMessageID(d, account_, "7:1")); }},
      {"rows of a provider id, every folder", kLookup,
       [&](Database& d) { return Ok(EmailFolderRowsForProviderMessageID(d, account_, "7:1")); }},
      {"provider ids held, any folder", kLookup,
       [&](Database& d) {
         return Ok(HeldProviderMessageIDsAnyFolder(d, account_, {"7:1", "7:2"}));
       }},
      {"provider ids live, any folder", kLookup,
       [&](Database& d) {
         return Ok(ExistingProviderMessageIDsAnyFolder(d, account_, {"7:1", "7:2"}));
       }},
      {"provider ids in a folder", kLookup,
       [&](Database& d) {
         return Ok(ExistingProviderMessageIDs(d, account_, inbox_, {"7:1", "7:2"}));
       }},
      // The write path: outbox mask, validation, placeholders, the upsert
      // and its side rows.
      {"bulk upsert", kLookup, [&](Database& d) { return BulkUpsertEmails(d, {fetched}); }},
      // The fills of the folder name and the provider id that every open
      // runs: they read only the rows still missing one, through their own
      // small indexes (no index covers either column as a whole); and the
      // one-time repair of folder names, through the folder index.
      {"folder name and provider id fills at open", kWalk,
       [&](Database& d) {
         int ran = 0;
         for (const std::string& step : Migrations()) {
           if (step.rfind("UPDATE emails SET folder_name =", 0) != 0 &&
               step.rfind("UPDATE emails SET provider_message_id =", 0) != 0) {
             continue;
           }
           if (auto r = d.Exec(step); !r) return r.error();
           ++ran;
         }
         return ran == 3 ? Error() : Errorf("found %d of the three fills", ran);
       }},
      // Search.
      {"search, ranked", kWalk, fts("budget", [](FTSQuery& q) { q.IncludeRanks = true; })},
      {"search, threaded", kWalk, fts("plan", [](FTSQuery& q) { q.Threaded = q.IncludeRanks = true; })},
      {"search, sender", kWalk, fts("sender_email:news", [](FTSQuery&) {})},
      {"search, field filter", kWalk,
       fts("plan",
           [](FTSQuery& q) {
             q.ExtraWhere = "e.is_read = ?";
             q.ExtraArgs = {0};
           })},
      {"search, in a group", kWalk, fts("plan", [&](FTSQuery& q) { q.GroupID = group_; })},
      // Lookups of one sender's exact address go through the case-folded
      // address index (there is no index on the address as written).
      {"has mail from a sender", kLookup,
       [&](Database& d) { return Ok(HasEmailFromSender(d, account_, "news@shop.example")); }},
      {"VIP senders with their names", kLookup, [&](Database& d) { return Ok(ListVIPSenderDetails(d, account_)); }},
      {"recent mail of senders", kLookup,
       [&](Database& d) { return Ok(SenderRecentMessages(d, group_, {"news@shop.example", "Bob@example.com"}, 5)); }},
      // The desktop's ingest asks these of every row the hub feeds it.
      {"a copy moving outside the hub row's folder", kLookup,
       [&](Database& d) { return Ok(MovingCopyOutside(d, account_, "<f1@x>", inbox_, "inbox", "INBOX")); }},
      {"a copy this device moved outside the hub row's folder", kLookup,
       [&](Database& d) { return Ok(MovedCopyOutside(d, account_, "<f1@x>", inbox_, "inbox", "INBOX")); }},
      // Last, as it takes a message away: a delete that leaves a tombstone
      // unless another copy is still in the folder.
      {"delete keeping a tombstone", kLookup, [&](Database& d) { return DeleteEmailTombstoned(d, "s1"); }},
  };

  // KESTIVA_PLAN_DUMP=1 prints every plan, for reviewing a schema change.
  bool dump = std::getenv("KESTIVA_PLAN_DUMP") != nullptr;
  for (const Op& op : kOps) {
    std::vector<Plan> plans = PlansOf(op.run);
    EXPECT_FALSE(plans.empty()) << op.name << ": ran no statement on emails";
    for (const Plan& p : plans) {
      if (dump) std::printf("== %s\n%s", op.name, Describe(p).c_str());
      EXPECT_TRUE(FullScans(p).empty()) << op.name << " reads every message:\n" << Describe(p);
      if (op.kind == kLookup) {
        EXPECT_TRUE(Walks(p).empty()) << op.name << " walks instead of seeking:\n" << Describe(p);
      }
    }
  }
}

// The agent store and the assistant's stores read their tables through
// their indexes: each statement is judged on the table it is for. Only
// PruneAgentOutputs, which ranks every output, reads the whole table.
TEST_F(QueryPlanTest, AgentAndAssistantQueriesSeekThroughTheirIndexes) {
  const TimePoint now = std::chrono::system_clock::now();
  AgentOutput out;
  out.GroupID = group_;
  out.Kind = "thread.summary";
  out.SubjectKey = "<a1@x>";
  out.Payload = "{}";
  out.ExpiresAt = "2099-01-01T00:00:00Z";
  ASSERT_OK(PutAgentOutput(db(), out));
  AgentRequest req;
  req.RequestID = "r1";
  req.GroupID = group_;
  req.Kind = "thread.summary";
  ASSERT_OK(EnqueueAgentRequest(db(), req));
  ASSERT_OK(AddLearning(db(), group_, "be brief", "", "", ""));
  ASSERT_OK(SetAskFeedback(db(), account_, "<a1@x>", "reply", 2, "bad", "", ""));
  ASSERT_OK(SetThreadAskState(db(), account_, "<a1@x>", "done", ""));
  const std::vector<std::string> kinds = {"edition.summary", "edition.topics"};
  const std::vector<TableOp> kOps = {
      {"newest output of a subject", "agent_outputs", kLookup,
       [&](Database& d) { return Ok(LatestAgentOutput(d, group_, "thread.summary", "<a1@x>", now)); }},
      {"newest outputs of a kind", "agent_outputs", kWalk,
       [&](Database& d) { return Ok(LatestAgentOutputsByKind(d, group_, "ask.rank", now)); }},
      {"newest outputs of subjects", "agent_outputs", kLookup,
       [&](Database& d) {
         return Ok(LatestAgentOutputsForSubjects(Context(), d, group_, "ask.rank", {"a", "b"}, now));
       }},
      {"output feed", "agent_outputs", kWalk,
       [&](Database& d) { return Ok(AgentOutputsAfter(d, group_, kinds, 0, 200)); }},
      {"expired outputs", "agent_outputs", kLookup,
       [&](Database& d) { return Ok(PruneExpiredAgentOutputs(Context(), d, kinds, now, 1000)); }},
      {"claim a request", "agent_requests", kLookup,
       [&](Database& d) { return Ok(ClaimAgentRequest(d, group_, now)); }},
      {"stale requests", "agent_requests", kLookup, [&](Database& d) { return Ok(RecoverStaleAgentRequests(d, now)); }},
      {"events of a kind", "agent_events", kLookup,
       [&](Database& d) { return Ok(CountAgentEventsSince(d, "edition.ai", now)); }},
      {"tokens of a group", "agent_events", kLookup, [&](Database& d) { return Ok(AgentTokensSince(d, group_, now)); }},
      {"last event", "agent_events", kLookup,
       [&](Database& d) { return Ok(LastAgentEventAt(d, group_, "edition.ai", "", now)); }},
      {"signal counts", "agent_signals", kLookup,
       [&](Database& d) { return Ok(AgentSignalCountsSince(d, group_, now)); }},
      {"learnings", "agent_learnings", kLookup, [&](Database& d) { return Ok(ListLearnings(d, group_, "")); }},
      {"active learnings", "agent_learnings", kLookup, [&](Database& d) { return Ok(ListActiveLearnings(d, group_)); }},
      {"learnings of a status", "agent_learnings", kLookup,
       [&](Database& d) { return Ok(ListLearnings(d, group_, "proposed")); }},
      // Every row of the accounts, by design: walks of the account's rows.
      {"bad verdicts", "ask_feedback", kWalk, [&](Database& d) { return Ok(BadAskThreadKeys(d, {account_})); }},
      {"ask states", "thread_ask_state", kWalk, [&](Database& d) { return Ok(ThreadAskStates(d, {account_})); }},
      {"thread key of a message", "emails", kLookup, [&](Database& d) { return Ok(EmailThreadKey(d, "a1")); }},
      {"turns of a conversation", "ask_turns", kLookup, [&](Database& d) { return Ok(GetAskTurns(d, group_, "inbox")); }},
  };
  ExpectIndexedPlans(kOps);
}

// The calendar and checklist stores: windows, series, the feed and the
// attention queries read through the account's own indexes; look-ups by
// UID, event id, message and uid seek.
TEST_F(QueryPlanTest, CalendarAndChecklistQueriesUseTheirIndexes) {
  auto event = [&](const std::string& uid, const std::string& start) {
    CalendarEvent e;
    e.AccountID = account_;
    e.ICalUID = uid;
    e.StartUTC = start;
    e.EndUTC = start.substr(0, 11) + "23:00:00Z";
    e.MyPartStat = "NEEDS-ACTION";
    e.SourceEmailID = "a1";
    return e;
  };
  CalendarEvent series = event("series", "2024-01-01T09:00:00Z");
  series.RRule = "FREQ=WEEKLY";
  ASSERT_OK(UpsertCalendarEvents(db(), {event("one", "2024-03-05T09:00:00Z"), series}));
  APICalendarRow provider;
  provider.Event = event("prov", "2024-03-05T10:00:00Z");
  provider.Event.RecurrenceID = "20240305T100000Z";
  provider.APISource = "google";
  provider.APICalendarID = "primary";
  provider.APIEventID = "ev_1";
  const AccountScope mine = AccountScope::Only({account_});
  const CalendarWindow window{"2024-03-01T00:00:00Z", "2024-06-01T00:00:00Z", tz::Zone::UTC()};
  const std::vector<TableOp> kOps = {
      {"events in a window", "calendar_events", kWalk,
       [&](Database& d) { return Ok(ListCalendarEventsBetween(d, mine, window, false, 0)); }},
      {"events in a window, every account", "calendar_events", kWalk,
       [&](Database& d) { return Ok(ListCalendarEventsBetween(d, AccountScope::All(), window, false, 0)); }},
      {"replies in a window", "calendar_events", kWalk,
       [&](Database& d) { return Ok(ListCalendarRepliesBetween(d, mine, window, 0)); }},
      {"series", "calendar_events", kWalk,
       [&](Database& d) { return Ok(ListRecurringCalendarSeries(d, mine, "2024-06-01T00:00:00Z", false, 0)); }},
      {"overrides of series", "calendar_events", kLookup,
       [&](Database& d) { return Ok(ListCalendarSeriesOverrides(d, mine, {"series", "one"}, 0)); }},
      {"replies of series", "calendar_event_replies", kLookup,
       [&](Database& d) { return Ok(ListCalendarRepliesForUIDs(d, mine, {"series"}, 0)); }},
      {"rows of a message", "calendar_events", kLookup,
       [&](Database& d) { return Ok(ListCalendarEventsBySourceEmails(d, {"a1"})); }},
      {"unanswered invitations", "calendar_events", kWalk,
       [&](Database& d) { return Ok(ListUnansweredInvitations(d, mine, "2024-03-01T00:00:00Z", 0)); }},
      {"conflicts", "calendar_events", kWalk,
       [&](Database& d) { return Ok(FindCalendarConflicts(d, mine, window.from, window.to, 0)); }},
      {"mail upsert", "calendar_events", kLookup,
       [&](Database& d) { return Ok(UpsertCalendarEvents(d, {event("one", "2024-03-05T09:00:00Z")})); }},
      {"provider upsert", "calendar_events", kLookup,
       [&](Database& d) { return Ok(UpsertAPICalendarRows(d, {provider})); }},
      {"provider upsert keeping cancellations", "calendar_events", kWalk,
       [&](Database& d) { return Ok(UpsertAPICalendarRows(d, {provider}, "2024-03-01T00:00:00Z")); }},
      {"provider row by event id", "calendar_events", kLookup,
       [&](Database& d) { return Ok(GetAPICalendarRowByEventID(d, account_, "google", "ev_1")); }},
      {"provider rows of a UID", "calendar_events", kLookup,
       [&](Database& d) { return Ok(ListAPICalendarRowsByUID(d, account_, "prov")); }},
      {"cancel provider events", "calendar_events", kLookup,
       [&](Database& d) { return Ok(CancelAPICalendarEvents(d, account_, "google", {"ev_1", "ev_2"})); }},
      {"feed page", "calendar_events", kWalk, [&](Database& d) { return Ok(ListAPICalendarChanges(d, account_, 0, 2)); }},
      {"feed head", "calendar_events", kWalk, [&](Database& d) { return Ok(APICalendarHead(d, account_)); }},
      {"store revision", "calendar_events", kWalk, [&](Database& d) { return Ok(MaxAPICalendarRev(d)); }},
      {"calendar window ids", "calendar_events", kWalk,
       [&](Database& d) {
         return Ok(ListAPICalendarEventIDs(d, account_, "google", "primary", window.from, window.to));
       }},
      {"superseded provider rows", "calendar_events", kWalk,
       [&](Database& d) { return Ok(CancelSupersededAPICalendarRows(d, account_, "google", "primary")); }},
      {"invitation candidates", "emails", kWalk,
       [&](Database& d) { return Ok(ListCalendarCandidates(d, mine, "", 50)); }},
      {"checklist week", "checklist_items", kWalk,
       [&](Database& d) { return Ok(ListChecklistWeek(d, group_, "2024-03-04", "2024-03-10", "2024-03-05")); }},
      {"open checklist", "checklist_items", kWalk, [&](Database& d) { return Ok(ListOpenChecklist(d, group_, 50)); }},
      {"checklist item by uid", "checklist_items", kLookup,
       [&](Database& d) { return Ok(GetChecklistItemByUID(d, group_, "u1")); }},
      {"email of a Message-ID in a group", "emails", kLookup,
       [&](Database& d) {
         EmailIDForMessageIDInGroup(d, group_, "<a1@x>");
         return Error();
       }},
  };
  ExpectIndexedPlans(kOps);
}

// The highlights and topic list stores: a group's open list, closed index
// and topic lists walk the group's own rows; picks, decisions and look-ups
// by thread, message or id seek.
TEST_F(QueryPlanTest, HighlightAndTopicQueriesUseTheirIndexes) {
  HighlightItem pick;
  pick.ThreadKey = "t1";
  pick.EmailID = "a1";
  pick.MailAt = "2024-01-01T00:00:00Z";
  HighlightItem fresh = pick;
  fresh.ThreadKey = "t2";
  fresh.EmailID = "a2";
  ASSERT_OK(UpsertHighlights(db(), group_, {pick}));
  auto list = CreateTopicList(db(), group_, "School", "", "");
  ASSERT_OK(list);
  const std::vector<TableOp> kOps = {
      {"open highlights", "highlight_items", kWalk, [&](Database& d) { return Ok(ListOpenHighlights(d, group_, 50)); }},
      {"closed highlight index", "highlight_items", kWalk,
       [&](Database& d) {
         Error err;
         ClosedHighlightIndex(d, group_, &err);
         return err;
       }},
      {"closed highlight messages", "highlight_items", kWalk,
       [&](Database& d) { return Ok(ClosedHighlightEmailIDs(d, group_)); }},
      {"highlight picks", "highlight_items", kLookup,
       [&](Database& d) { return UpsertHighlights(d, group_, {pick, fresh}); }},
      {"highlight by id", "highlight_items", kLookup, [&](Database& d) { return Ok(HighlightByID(d, group_, 1)); }},
      {"open highlight of a message", "highlight_items", kLookup,
       [&](Database& d) { return Ok(OpenHighlightByEmail(d, "a1")); }},
      {"user decision", "highlight_items", kLookup,
       [&](Database& d) { return SetHighlightState(d, group_, 1, kHighlightDone); }},
      {"decision from elsewhere", "highlight_items", kLookup,
       [&](Database& d) {
         return SetHighlightStateByThread(d, group_, "t2", kHighlightDone, "2024-02-01T00:00:00Z").err;
       }},
      {"withdrawn decision", "highlight_items", kLookup,
       [&](Database& d) { return ReopenHighlightByThreadIf(d, group_, "t2", kHighlightDone).err; }},
      {"topic lists", "topic_lists", kWalk, [&](Database& d) { return Ok(ListTopicLists(d, group_)); }},
      {"topic list create", "topic_lists", kLookup,
       [&](Database& d) { return Ok(CreateTopicList(d, group_, "School", "", "")); }},
      {"topic list rename", "topic_lists", kLookup,
       [&](Database& d) { return RenameTopicList(d, group_, *list, "Schools", ""); }},
      {"topic list delete", "topic_lists", kLookup, [&](Database& d) { return DeleteTopicList(d, group_, *list); }},
      {"topic list delete unfiles", "checklist_items", kLookup,
       [&](Database& d) { return DeleteTopicList(d, group_, *list); }},
  };
  ExpectIndexedPlans(kOps);
}

// The watches store: a group's watches, findings and verdicts walk the
// group's own rows; content matches, hits, scan marks and dismissals seek;
// a sweep's candidates walk the messages newest first.
TEST_F(QueryPlanTest, WatchQueriesUseTheirIndexes) {
  auto w = AddWatchPrompt(db(), group_, "group", "", "contract signed");
  ASSERT_OK(w);
  ASSERT_OK(RecordWatchHit(db(), *w, "t1", "a1", "mentions contract", ""));
  ASSERT_OK(RecordWatchFeedback(db(), *w, false));
  const std::vector<TableOp> kOps = {
      {"watches of a group", "watch_prompts", kWalk, [&](Database& d) { return Ok(ListWatchPrompts(d, group_, true)); }},
      {"watch by content", "watch_prompts", kLookup,
       [&](Database& d) { return Ok(WatchPromptIDByContent(d, group_, "group", "", "Contract signed")); }},
      {"note watches of a sender", "watch_prompts", kLookup,
       [&](Database& d) { return Ok(ListSenderNoteWatches(d, group_, "ann@x.example")); }},
      {"findings of a group", "watch_hits", kWalk, [&](Database& d) { return Ok(WatchHitsForGroup(d, group_, 20)); }},
      {"finding of a thread", "watch_hits", kLookup, [&](Database& d) { return Ok(HasWatchHit(d, *w, "t1")); }},
      {"finding recorded", "watch_hits", kLookup,
       [&](Database& d) { return RecordWatchHit(d, *w, "t2", "a2", "s", ""); }},
      {"scan marks", "watch_scans", kLookup, [&](Database& d) { return Ok(WatchScannedPrompts(d, "a1")); }},
      {"verdict counts", "watch_feedback", kWalk, [&](Database& d) { return Ok(WatchFeedbackCounts(d, group_)); }},
      {"dismissal", "watch_dismissals", kLookup, [&](Database& d) { return Ok(WatchDismissedAt(d, *w, "t1")); }},
      {"sweep candidates", "emails", kWalk, [&](Database& d) { return Ok(RecentEmailsForWatch(d, account_, 40)); }},
      {"sweep candidates, every account", "emails", kWalk,
       [&](Database& d) { return Ok(RecentEmailsForWatch(d, 0, 40)); }},
      {"thread head", "emails", kLookup, [&](Database& d) { return Ok(ThreadHeadFor(d, "<a1@x>")); }},
  };
  ExpectIndexedPlans(kOps);
}

// The receipts store: the hub pass's candidates walk rowids or the parked
// index, its per-message writes and the month view's message lookups seek,
// the feed and the months read through their indexes.
TEST_F(QueryPlanTest, ReceiptsQueriesUseTheirIndexes) {
  receipts::Result paid;
  paid.Kind = "receipt";
  paid.Status = "paid";
  ReceiptExtractWrite w;
  w.EmailID = "a1";
  w.AccountID = account_;
  w.MessageID = "<a1@x>";
  w.Timestamp = "2024-01-01T00:00:00Z";
  w.Result = paid;
  ASSERT_OK(PutReceiptExtracts(db(), {w}, 1, {{"a1", false}}).err);
  Exec(nullptr, "INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) "
                "VALUES ('n1', 'receipts', 1, 2, '2024-01-01T00:00:00Z')", {});
  const std::vector<int64_t> mine = {account_};
  const std::vector<TableOp> kOps = {
      {"extract writes", "receipt_extracts", kLookup,
       [&](Database& d) { return PutReceiptExtracts(d, {w}, 2, {{"a1", false}}).err; }},
      {"receipt recompute", "receipts", kLookup,
       [&](Database& d) {
         ReceiptExtractWrite gone = w;
         gone.Result.reset();
         return PutReceiptExtracts(d, {gone}, 2, {}).err;
       }},
      {"new mail candidates", "emails", kWalk, [&](Database& d) { return Ok(ReceiptNewMailCandidates(d, 1, 0, 50)); }},
      {"late body candidates", "emails", kLookup, [&](Database& d) { return Ok(ReceiptLateBodyCandidates(d, 0, 50)); }},
      {"restored candidates", "emails", kLookup, [&](Database& d) { return Ok(ReceiptRestoredCandidates(d, 50)); }},
      {"restored candidates, parked rows", "classification_scans", kLookup,
       [&](Database& d) { return Ok(ReceiptRestoredCandidates(d, 50)); }},
      {"reconciliation", "emails", kLookup, [&](Database& d) { return Ok(ReconcileReceiptExtracts(d, 100)); }},
      {"oldest mail", "emails", kWalk, [&](Database& d) { return Ok(OldestMailTimestamp(d, 999)); }},
      {"feed head", "receipts", kWalk, [&](Database& d) { return Ok(ReceiptFeedHead(d, account_)); }},
      {"feed page", "receipts", kWalk, [&](Database& d) { return Ok(ReceiptFeedAfter(d, account_, 0, 100)); }},
      {"month rows", "receipts", kWalk,
       [&](Database& d) { return Ok(ListReceiptsMonth(Context(), d, mine, "2024-01", "")); }},
      {"month rows' messages", "emails", kLookup,
       [&](Database& d) { return Ok(ListReceiptsMonth(Context(), d, mine, "2024-01", "receipt")); }},
      {"month neighbours", "receipts", kWalk,
       [&](Database& d) { return Ok(ReceiptMonthNeighbors(Context(), d, mine, "2024-01")); }},
      {"month spend", "receipts", kWalk,
       [&](Database& d) { return Ok(ReceiptMonthSpent(Context(), d, mine, "2024-01")); }},
  };
  ExpectIndexedPlans(kOps);
}

// The action box's candidates walk the accounts' recent mail by time; its
// messages by id seek.
TEST_F(QueryPlanTest, ActionBoxQueriesWalkTheAccountsRecentMail) {
  const std::vector<TableOp> kOps = {
      {"candidates", "emails", kWalk,
       [&](Database& d) { return Ok(ActionBoxCandidates(d, {account_}, "2024-01-01T00:00:00Z", 6000)); }},
      {"messages by id", "emails", kLookup, [&](Database& d) { return Ok(ActionBoxEmailsByID(d, {"a1", "n2"})); }},
  };
  ExpectIndexedPlans(kOps);
}

TEST_F(QueryPlanTest, EditionQueriesWalkTheTabsTimeIndex) {
  const int64_t other = AddAccount("other@example.com");
  const int64_t other_inbox = AddFolder(other, "INBOX", std::string("inbox"));
  {
    // Enough of another account's rows before the window that the earlier
    // neighbour falls back to the per-account index.
    auto tx = db().Begin();
    ASSERT_OK(tx);
    for (int i = 0; i < 2001; ++i) {
      Msg m;
      m.id = "o" + std::to_string(i);
      m.account = other;
      m.folder = other_inbox;
      m.tab = std::string("feed");
      m.ts = "2024-01-01T05:00:00Z";
      Put(m, &*tx);
    }
    ASSERT_OK(tx->Commit());
  }
  const std::vector<int64_t> mine = {account_};
  const std::string from = "2024-01-02T00:00:00Z", to = "2024-01-03T00:00:00Z";
  const std::vector<TableOp> kOps = {
      {"window rows", "emails", kWalk,
       [&](Database& d) { return Ok(ListEditionRows(Context(), d, "feed", mine, 201, from, to)); }},
      {"window unread rows", "emails", kWalk,
       [&](Database& d) { return Ok(ListEditionUnreadRows(Context(), d, "feed", mine, 201, from, to)); }},
      {"window counts", "emails", kWalk,
       [&](Database& d) { return Ok(EditionWindowCounts(Context(), d, "feed", mine, from, to)); }},
      {"earlier neighbour", "emails", kWalk,
       [&](Database& d) { return Ok(EditionNeighbor(Context(), d, "feed", mine, true, from, "")); }},
      {"later neighbour", "emails", kWalk,
       [&](Database& d) { return Ok(EditionNeighbor(Context(), d, "feed", mine, false, to, "9999")); }},
      {"mark read", "emails", kWalk,
       [&](Database& d) { return Ok(MarkEditionRead(Context(), d, "feed", mine, from, to)); }},
      {"sender open stats", "emails", kLookup,
       [&](Database& d) {
         return Ok(EditionSenderOpenStats(Context(), d, {"ann@example.com", "bob@example.com"}, mine, from,
                                          "2023-07-01T00:00:00Z", 20));
       }},
      {"sender features", "sender_features", kLookup,
       [&](Database& d) { return Ok(SenderOpenFeatures(Context(), d, group_, {"ann@example.com"})); }},
  };
  ExpectIndexedPlans(kOps);
}

// The checks themselves: a lookup by a column no index starts with is
// caught, under an alias too, and so is a seek that only narrows to the
// account; lookups through a selective index pass.
TEST_F(QueryPlanTest, FullScansAndWalksAreCaught) {
  const struct {
    const char* sql;
    bool scans;  // reads every row
    bool walks;  // does not seek to the rows it wants
  } kCases[] = {
      {"SELECT id FROM emails WHERE preview = ?", true, true},
      {"SELECT e.id FROM emails AS e WHERE e.preview = ?", true, true},
      {"SELECT f.id FROM folders f JOIN emails e ON e.folder_id = f.id WHERE e.preview = ? AND f.id = ?", false, true},
      {"SELECT COUNT(*) FROM folders f WHERE EXISTS (SELECT 1 FROM emails x WHERE x.precedence = f.remote_name)", true,
       true},
      // Joining on an unindexed column makes SQLite index the table first.
      {"SELECT f.id FROM folders f JOIN emails e ON e.precedence = f.remote_name", true, true},
      {"SELECT emails.id FROM emails INDEXED BY idx_emails_timestamp ORDER BY timestamp DESC LIMIT 5", false, true},
      {"SELECT id FROM emails WHERE account_id = ? AND preview = ?", false, true},
      {"SELECT id FROM emails WHERE account_id = ? AND thread_id > ? AND preview = ?", false, true},
      {"SELECT id FROM emails WHERE account_id = ? AND message_id = ?", false, false},
      {"SELECT id FROM emails WHERE account_id = ? AND lower(sender_email) = ?", false, false},
      {"SELECT id FROM emails WHERE id = ?", false, false},
  };
  for (const auto& c : kCases) {
    Args args(std::count(c.sql, c.sql + strlen(c.sql), '?'), Value(int64_t{1}));
    std::vector<Plan> plans = PlansOf([&](Database& d) -> Error {
      auto rows = d.Query(c.sql, args);
      if (!rows) return rows.error();
      while (rows->Next()) {
      }
      return rows->Err();
    });
    ASSERT_EQ(plans.size(), 1u) << c.sql;
    EXPECT_EQ(!FullScans(plans[0]).empty(), c.scans) << Describe(plans[0]);
    EXPECT_EQ(!Walks(plans[0]).empty(), c.walks) << Describe(plans[0]);
  }
}

}  // namespace
}  // namespace kestiva::db
