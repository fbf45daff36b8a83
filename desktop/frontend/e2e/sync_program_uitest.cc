// Cross-device sync as a user sets it up, with every program real: the
// relay (`kestiva-relay`, serving TLS with a certificate of a CA this test
// makes), the hub (`kestiva-sync`, started as the README says and
// registered at the relay), a throwaway Dovecot and SMTP server standing
// for the mail provider, and two desktop programs, each with its own HOME,
// X server and session bus, driven through their automation doors.
//
// Desktop A connects in its first-run screen with the link `kestiva-sync
// connect-link` prints and then adds the account, which follows the hub;
// desktop B adds the same account and finds the hub by its address in
// Settings › Cross Device Sync. Then each sees the other's changes of eight
// kinds (read, archive, snooze, tab move, sender rule, signature, setting,
// to-do), conflicting edits made at once end equal on both, and a hub
// killed with SIGKILL during a burst of 200 changes loses and doubles none.
// Everything the relay carries passes a tap in front of it: no bearer token
// of a device and no text of a change may appear there. A second test adds
// the phone, the phone app in Debian's Chromium paired with the link a
// desktop shows: its moves and the desktops' end with one copy of the
// message everywhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/phone_driver.h"
#include "desktop/frontend/e2e/program_db.h"
#include "testing/process.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using e2e::Desk;
using e2e::kSyncWait;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "pw-4Tz9-kept-secret";
constexpr int kMessages = 12;
constexpr int kBurst = 200;

std::string StoredID(int i) { return "seam-" + std::to_string(i) + "@kestiva.test"; }
// The Message-ID as the mail carries it, and as the store keeps it.
std::string MessageID(int i) { return "<" + StoredID(i) + ">"; }
std::string Subject(int i) { return "Seam note " + std::to_string(i) + " about the quarterly plan"; }

std::string Mail(int i) {
  const time_t at = time(nullptr) - 3600 * (kMessages - i);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Friend " + std::to_string(i) + " <friend" + std::to_string(i) + "@kestiva.test>\r\nTo: " + kUser +
         "\r\nSubject: " + Subject(i) + "\r\nDate: " + date + "\r\nMessage-ID: " + MessageID(i) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of note " + std::to_string(i) +
         ".\r\n";
}

class SyncProgramTest : public e2e::HubDesksTest {
 protected:
  SyncProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
  }

  // The account in cloud mode, with the hub's copy of every test message.
  bool Mirrored(const Desk& d) const { return HubDesksTest::Mirrored(d, "seam-", kMessages); }

  // What a desktop's engine holds: its account's flags, the records it has
  // not sent and those it holds back.
  std::string Records(const Desk& d) const {
    return "account " +
           d.One("SELECT group_concat(email || ' cloud=' || cloud_mode || ' xdevice=' || xdevice_sync_enabled || "
                 "' group=' || group_id, '; ') FROM accounts") +
           "; copies synced from the mail server itself " +
           d.One("SELECT COUNT(*) FROM emails WHERE uid > 0 AND message_id LIKE 'seam-%'") +
           "; its rows of the test mail (message:folder:uid:deleted) " +
           d.One("SELECT group_concat(m, ' ') FROM (SELECT substr(e.message_id, 6, instr(e.message_id, '@') - 6) || ':' "
                 "|| ifnull(f.remote_name, '?') || ':' || e.uid || ':' || e.is_deleted AS m FROM emails e LEFT JOIN "
                 "folders f ON f.id = e.folder_id WHERE e.message_id LIKE 'seam-%' ORDER BY e.message_id, e.uid)") +
           "; groups " + d.One("SELECT group_concat(id || '=' || ifnull(group_uuid, ''), ', ') FROM account_groups") +
           "; outbox " +
           d.One("SELECT group_concat(namespace || ':' || state, ', ') FROM (SELECT namespace, state FROM "
                 "metasync_outbox ORDER BY created_at DESC LIMIT 30)") +
           "; held " + d.One("SELECT group_concat(namespace || ':' || logical_key, ', ') FROM pending_config") +
           "; retried " + d.One("SELECT group_concat(namespace || ':' || attempts, ', ') FROM pending_retry") +
           "; mail operations " +
           d.One("SELECT group_concat(kind || ':' || state || ':' || attempts || ':' || last_error, ', ') FROM "
                 "(SELECT kind, state, attempts, last_error FROM operations ORDER BY rowid DESC LIMIT 10)");
  }
  // A connects in its first-run screen with the link `kestiva-sync
  // connect-link` prints and then adds the account, which follows the hub;
  // B adds the same account and finds the hub by its address in Settings ›
  // Cross Device Sync. Both end mirroring the hub's copy of the mail.
  void LinkBoth() {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_); })) << "A never mirrored the hub's mail: " << State(a_)
                                                                 << "\n" << a_.Logs();
    JoinSecondDesk(b_, "desktop-b");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_); })) << "B never mirrored the hub's mail: " << State(b_)
                                                                 << "\n" << b_.Logs();
  }

  // Every live copy of the test message i in a program's database, as
  // "folder, tab, read state", sorted and joined by " | ".
  static std::string Copies(const std::string& db, int i) {
    return e2e::QueryOne(db,
                 "SELECT group_concat(x, ' | ') FROM (SELECT f.remote_name || ', tab ' || "
                 "COALESCE(NULLIF(e.split_inbox_id, ''), 'none') || ', ' || CASE e.is_read WHEN 1 THEN 'read' ELSE "
                 "'unread' END AS x FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.is_deleted = 0 AND "
                 "e.message_id = " + Quoted(StoredID(i)) + " ORDER BY x)");
  }
  // The mail server's copies of message i, as "mailbox, read state".
  std::string ServerCopies(int i) const {
    auto got = dovecot_->Doveadm({"fetch", "-u", kUser, "mailbox flags", "header", "Message-ID", MessageID(i)});
    if (!got) return "?";
    std::vector<std::string> out;
    std::string box;
    for (std::string_view line : SplitLines(*got)) {
      if (line.starts_with("mailbox: ")) box = std::string(line.substr(9));
      if (line.starts_with("flags:")) {
        out.push_back(box + (line.find("\\Seen") != std::string_view::npos ? ", read" : ", unread"));
      }
    }
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& o : out) joined += (joined.empty() ? "" : " | ") + o;
    return joined;
  }
  static std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      out.push_back(TrimSpace(text.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return out;
  }
  // Waits until both desktops, the hub and the mail server hold each of
  // `messages` once, in `folder`, with the same tab (one in the inbox) and
  // read state, and all still do a moment later; prints when each got
  // there. "" once settled, else what each holds.
  std::string Settle(const char* what, const std::vector<int>& messages, const std::string& folder) {
    const auto started = std::chrono::steady_clock::now();
    struct Place {
      int message;
      const char* name;
      std::function<std::string()> copies;
      std::optional<double> at;
    };
    std::vector<Place> places;
    for (int i : messages) {
      places.push_back({i, "hub", [this, i] { return Copies(HubMailDB(), i); }, {}});
      places.push_back({i, "server", [this, i] { return ServerCopies(i); }, {}});
      places.push_back({i, "desktop A", [this, i] { return Copies(a_.db, i); }, {}});
      places.push_back({i, "desktop B", [this, i] { return Copies(b_.db, i); }, {}});
    }
    auto one_in_folder = [&](const std::string& copies) {
      return copies.find(" | ") == std::string::npos && copies.rfind(folder + ", ", 0) == 0;
    };
    // Whether the four places of the message at places[first] agree.
    auto agreed = [&](size_t first) {
      std::vector<std::string> now;
      bool all = true;
      for (size_t k = first; k < first + 4; ++k) {
        Place& p = places[k];
        now.push_back(p.copies());
        if (one_in_folder(now.back())) {
          if (!p.at) p.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        } else {
          all = false;
        }
      }
      if (!all) return false;
      // The same tab and read state on the hub and both desktops (the
      // server keeps no tab), the read state on the server too.
      const std::string& hub = now[0];
      const auto read = [](const std::string& c) { return c.substr(c.rfind(", ") + 2); };
      return now[2] == hub && now[3] == hub && read(now[1]) == read(hub) &&
             (folder != "INBOX" || hub.find(", tab none,") == std::string::npos);
    };
    auto all_agreed = [&] {
      bool all = true;
      for (size_t first = 0; first < places.size(); first += 4) all = agreed(first) && all;
      return all;
    };
    // The hub showing one server message twice (two live rows of it in one
    // folder under one server address) stays so: nothing folds them, and
    // the wait ends with what it saw.
    std::string in;
    for (int i : messages) in += (in.empty() ? "" : ", ") + Quoted(StoredID(i));
    const std::string twice =
        "SELECT group_concat(message_id, ', ') FROM (SELECT message_id FROM emails WHERE is_deleted = 0 AND "
        "message_id IN (" + in + ") AND COALESCE(provider_message_id, '') <> '' GROUP BY message_id, folder_id, "
        "provider_message_id HAVING COUNT(*) > 1)";
    std::string doubled;
    auto stuck = [&] {
      doubled = e2e::QueryOne(HubMailDB(), twice);
      return !doubled.empty();
    };
    // One look a moment later for all of them: a state that only passed by
    // would differ again.
    const bool settled = Within(kSyncWait, [&] {
      if (!all_agreed()) return stuck();
      std::this_thread::sleep_for(seconds(3));
      return all_agreed() || stuck();
    }) && doubled.empty();
    std::string held;
    if (!doubled.empty()) held += "the hub holds one server message twice: " + doubled + "\n";
    for (size_t first = 0; first < places.size(); first += 4) {
      std::string report = std::string(what) + " (" + std::to_string(places[first].message) + "):";
      for (size_t k = first; k < first + 4; ++k) {
        char at[32];
        std::snprintf(at, sizeof at, "%.2f s", places[k].at.value_or(-1));
        report += std::string(" ") + places[k].name + " " + (places[k].at ? at : "never") + ";";
      }
      std::fprintf(stderr, "%s\n", report.c_str());
      if (settled) continue;
      held += report;
      for (size_t k = first; k < first + 4; ++k) held += std::string("\n  ") + places[k].name + ": " + places[k].copies();
      held += "\n";
    }
    return held;
  }

  // Where the mail server keeps each test message now.
  std::string ServerFolders() const {
    std::string out;
    for (const char* box : {"INBOX", "Archive"}) {
      auto got = dovecot_->Doveadm({"search", "-u", kUser, "mailbox", box, "all"});
      out += std::string(box) + ": " + (got ? std::to_string(std::count(got->begin(), got->end(), '\n')) : "?") +
             " message(s); ";
    }
    return out;
  }
};

// What the relay carried, with what it wraps decoded: every frame's body
// (base64 in the tunnel's JSON) beside the bytes as they went.
std::string Readable(const std::string& captured) {
  std::string out = captured;
  const std::string key = "\"body\":\"";
  for (size_t at = captured.find(key); at != std::string::npos; at = captured.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t to = captured.find('"', from);
    if (to == std::string::npos) break;
    if (auto raw = encryption::Base64Decode(captured.substr(from, to - from))) out += "\n" + *raw;
  }
  return out;
}

TEST_F(SyncProgramTest, TwoDesktopsThroughTheRelayShareEveryKindOfChangeAndLoseNothingWhenTheHubDies) {
  LinkBoth();
  if (HasFatalFailure()) return;

  // ---- Changes of eight kinds, made on both sides (an archive each way).
  const std::string group_a = a_.One("SELECT group_id FROM accounts WHERE email = " + Quoted(kUser));
  const std::string group_b = b_.One("SELECT group_id FROM accounts WHERE email = " + Quoted(kUser));
  const std::string account_b = b_.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
  const std::string account_a = a_.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
  // A tab made on A: its definition reaches B, where a message is moved
  // into it.
  Json made = a_.Run(a_.Call("SplitInboxService.CreateSplitInbox",
                             Json::array({{{"groupId", std::stoll(group_a)}, {"name", "Plans"},
                                           {"description", nullptr}, {"query", "from:nobody@kestiva.test"},
                                           {"icon", nullptr}, {"color", nullptr}, {"hideWhenEmpty", false},
                                           {"showInOther", false}}})));
  ASSERT_TRUE(made.is_object() && made.contains("id")) << made.dump();
  const std::string tab = made["id"].get<std::string>();
  ASSERT_TRUE(Within(kSyncWait, [&] {
    return b_.One("SELECT COUNT(*) FROM split_inboxes WHERE id = " + Quoted(tab)) == "1";
  })) << "the tab never reached B\n" << b_.Logs();
  const std::string signature = "Sent between desks, signature 7Q2";
  const std::string todo = "Water the office plants 5K8";
  const std::string rule_sender = "ruled-9X4@kestiva.test";
  const auto in_days = [](int days) {
    const time_t at = time(nullptr) + days * 86400;
    char text[32];
    struct tm tm;
    gmtime_r(&at, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  a_.Run(a_.Call("EmailService.MarkEmailRead", Json::array({a_.Email(StoredID(1))})));
  b_.Run(b_.Call("EmailService.ArchiveEmail", Json::array({b_.Email(StoredID(2))})));
  // B holds its own copies (it synced the account itself before it joined):
  // a move made elsewhere reaches those too.
  a_.Run(a_.Call("EmailService.ArchiveEmail", Json::array({a_.Email(StoredID(6))})));
  a_.Run(a_.Call("EmailService.Snooze", Json::array({{{"emailId", a_.Email(StoredID(3))}, {"snoozeUntil", in_days(3)},
                                                       {"condition", "always"}}})));
  b_.Run(b_.Call("EmailService.MoveEmailToSplitInbox",
                 Json::array({{{"emailId", b_.Email(StoredID(4))}, {"splitInboxId", tab}, {"scope", ""}}})));
  a_.Run(a_.Call("SenderPreferenceService.SetSenderPreference",
                 Json::array({{{"accountId", std::stoll(account_a)}, {"senderEmail", rule_sender}, {"decision", "vip"}}})));
  b_.Run(b_.Call("AccountService.SetAccountSignature", Json::array({std::stoll(account_b), signature, true, true})));
  a_.Run("const h = await kestiva.callByName('services.CalendarService.GetWorkingHours', []);"
         "h.meetingMinutes = 45; return await kestiva.callByName('services.CalendarService.SetWorkingHours', [h]);");
  b_.Run(b_.Call("CalendarService.AddTask", Json::array({std::stoll(group_b), todo, ""})));

  // The folder of every copy a desktop shows of the test message i.
  const auto folders_of = [](int i) {
    return "SELECT group_concat(f.folder_type, ', ') FROM emails e JOIN folders f ON f.id = e.folder_id WHERE "
           "e.is_deleted = 0 AND e.message_id = " + Quoted(StoredID(i));
  };
  struct Seen {
    const char* what;
    const Desk& on;
    std::string sql, want;
  };
  const std::vector<Seen> seen = {
      {"read, from A", b_, "SELECT is_read FROM emails WHERE message_id = " + Quoted(StoredID(1)), "1"},
      // In the archive only: a copy left in the inbox shows it there still.
      {"archive, from B", a_, folders_of(2), "archive"},
      {"archive, from A", b_, folders_of(6), "archive"},
      {"snooze, from A", b_,
       "SELECT COUNT(*) FROM email_snooze s JOIN emails e ON e.id = s.email_id WHERE e.message_id = " +
           Quoted(StoredID(3)),
       "1"},
      {"tab move, from B", a_, "SELECT split_inbox_id FROM emails WHERE message_id = " + Quoted(StoredID(4)), tab},
      {"sender rule, from A", b_,
       "SELECT decision FROM sender_preferences WHERE sender_email = lower(" + Quoted(rule_sender) + ")", "vip"},
      {"signature, from B", a_, "SELECT text FROM account_signatures WHERE account_id = " + account_a, signature},
      {"setting, from A", b_, "", "45"},
      {"to-do, from B", a_, "SELECT COUNT(*) FROM checklist_items WHERE text = " + Quoted(todo), "1"},
  };
  auto value = [&](const Seen& s) {
    if (!s.sql.empty()) return s.on.One(s.sql);
    auto h = s.on.driver->Eval("return (await kestiva.callByName('services.CalendarService.GetWorkingHours', [])).meetingMinutes;");
    return h ? h->dump() : std::string();
  };
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(Within(kSyncWait, [&] { return value(s) == s.want; }))
        << s.what << ": " << value(s) << " instead of " << s.want << "\nA: " << Records(a_) << "\nB: " << Records(b_)
        << "\nserver: " << ServerFolders() << "\n" << s.on.Logs() << "\nhub:\n" << testing::ReadFileTail(HubLog(), 6000);
  }

  // ---- Conflicting edits made at once end the same on both.
  {
    auto at_a = std::async(std::launch::async, [&] {
      return a_.driver->Eval("const h = await kestiva.callByName('services.CalendarService.GetWorkingHours', []);"
                             "h.meetingMinutes = 60; await kestiva.callByName('services.CalendarService.SetWorkingHours', [h]);"
                             "await kestiva.callByName('services.EmailService.MarkEmailRead', [" +
                             Json(a_.Email(StoredID(5))).dump() + "]); return true;",
                             seconds(60));
    });
    auto at_b = std::async(std::launch::async, [&] {
      return b_.driver->Eval("const h = await kestiva.callByName('services.CalendarService.GetWorkingHours', []);"
                             "h.meetingMinutes = 90; await kestiva.callByName('services.CalendarService.SetWorkingHours', [h]);"
                             "await kestiva.callByName('services.EmailService.MarkEmailUnread', [" +
                             Json(b_.Email(StoredID(5))).dump() + "]); return true;",
                             seconds(60));
    });
    for (auto* edit : {&at_a, &at_b}) {
      auto done = edit->get();
      ASSERT_TRUE(done) << done.error().Message();
    }
    const Seen minutes{"meeting minutes", a_, "", ""};
    const Seen minutes_b{"meeting minutes", b_, "", ""};
    const std::string read5 = "SELECT is_read FROM emails WHERE message_id = " + Quoted(StoredID(5));
    // Equal on both, and still equal a little later (a value that only
    // passed by would differ again).
    auto settled = [&] {
      const std::string ha = value(minutes), hb = value(minutes_b);
      const std::string ra = a_.One(read5), rb = b_.One(read5);
      return !ha.empty() && ha == hb && (ha == "60" || ha == "90") && !ra.empty() && ra == rb;
    };
    EXPECT_TRUE(Within(kSyncWait, [&] {
      if (!settled()) return false;
      std::this_thread::sleep_for(seconds(5));
      return settled();
    })) << value(minutes) << " / " << value(minutes_b) << "; " << a_.One(read5) << " / " << b_.One(read5);
  }

  // ---- A burst of 200 to-dos on A, the hub killed with SIGKILL in its
  // middle and started again: each to-do exactly once on both.
  // At a user's quick pace (one every 40 ms); the second half waits for
  // the hub's death, so that it dies with part of the burst taken, part on
  // its way and part not made yet, however loaded the machine.
  a_.Run("window.__burst = { done: 0, failed: [] };"
         "(async () => { for (let i = 0; i < " + std::to_string(kBurst) + "; i++) {"
         "  if (i === " + std::to_string(kBurst / 2) + ") await new Promise((r) => { window.__burst.resume = r; });"
         "  try { await kestiva.callByName('services.CalendarService.AddTask', [" + group_a +
         ", 'Burst item ' + i, '']); window.__burst.done++; }"
         "  catch (e) { window.__burst.failed.push(String(e)); }"
         "  await new Promise((r) => setTimeout(r, 40)); } })(); return true;");
  const std::string burst_count = "SELECT COUNT(*) FROM checklist_items WHERE text LIKE 'Burst item %'";
  const std::string burst_distinct = "SELECT COUNT(DISTINCT text) FROM checklist_items WHERE text LIKE 'Burst item %'";
  auto count = [&](const Desk& d) {
    const std::string n = d.One(burst_count);
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(Within(kSyncWait, [&] { return count(b_) >= 20; }))
      << "the burst never started reaching B: " << count(a_) << " to-dos made on A, " << count(b_) << " on B";
  ASSERT_EQ(::kill(hub_->pid(), SIGKILL), 0);
  const int made_at_kill = count(a_), seen_at_kill = count(b_);
  std::fprintf(stderr, "hub killed with %d of %d to-dos made on A and %d on B\n", made_at_kill, kBurst, seen_at_kill);
  ASSERT_TRUE(Within(kSyncWait, [&] {
    auto paused = a_.driver->Eval("if (!window.__burst.resume) return false; window.__burst.resume(); return true;");
    return paused && *paused == true;
  })) << "the burst's first half never ended: " << a_.Run("return window.__burst;").dump();
  hub_->Stop(seconds(5));
  hub_.reset();
  // The second half at the same pace while the hub is away, however slowly
  // a loaded machine runs the page's calls.
  ASSERT_TRUE(Within(kSyncWait, [&] {
    auto done = a_.driver->Eval("return window.__burst.done + window.__burst.failed.length;");
    return done && done->is_number() && done->get<int>() == kBurst;
  })) << "the burst's second half never ended on A while the hub was away: " << a_.Run("return window.__burst;").dump();
  EXPECT_EQ(a_.Run("return window.__burst.failed;"), Json::array());
  StartHub();
  for (const Desk* d : {&a_, &b_}) {
    SCOPED_TRACE(d->name);
    EXPECT_TRUE(Within(kSyncWait, [&] { return d->One(burst_distinct) == std::to_string(kBurst); }))
        << d->One(burst_distinct) << " of " << kBurst << "\n" << d->Logs();
    EXPECT_EQ(d->One(burst_count), std::to_string(kBurst)) << "a to-do came twice";
  }

  // ---- What the relay carried: no device's bearer token and no text of
  // a change or of the mail.
  std::set<std::string> relay_tokens;
  for (const std::string& f : {HubDir() + "/relay-hub.json", a_.data + "/relay-push.json", b_.data + "/relay-push.json"}) {
    if (auto j = ParseJSON(e2e::ReadWholeFile(f)); j && j->is_object() && j->contains("token")) {
      relay_tokens.insert((*j)["token"].get<std::string>());
    }
  }
  const std::string carried = Readable(tap_->Captured());
  std::fprintf(stderr, "the relay carried %zu bytes over %zu connections\n", carried.size(), tap_->Connections());
  ASSERT_GT(carried.size(), 10000u) << "the tap saw almost nothing: " << tap_->Connections() << " connections";
  int bearers = 0;
  for (size_t at = carried.find("Bearer "); at != std::string::npos; at = carried.find("Bearer ", at + 1)) {
    size_t end = at + 7;
    while (end < carried.size() && carried[end] != '\r' && carried[end] != '\n' && carried[end] != '"') ++end;
    const std::string token = carried.substr(at + 7, end - at - 7);
    ++bearers;
    EXPECT_TRUE(relay_tokens.count(token)) << "a bearer token that is no relay credential crossed the relay: "
                                           << token.substr(0, 6) << "…";
  }
  // The hub's own relay credential is seen: the tap reads what it should.
  EXPECT_GT(bearers, 0);
  for (const std::string& text : {signature, todo, rule_sender, std::string("Burst item 1"), Subject(1), Subject(7),
                                  std::string(kPassword), std::string("Body of note 3")}) {
    EXPECT_EQ(carried.find(text), std::string::npos) << "\"" << text << "\" crossed the relay in the clear";
  }
}

// The moves the phone and the desktops make, each through the real programs:
// a sender blocked on desktop A, the phone's Block sender and Delete in its
// app in Chromium (reaching the hub through the relay), a snooze on A, and a
// message archived and put back in the Inbox on A. After each, both
// desktops, the hub and the mail server hold the message once, in the same
// folder, the desktops and the hub with the same tab (one in the Inbox) and
// read state. Then the phone's reply and new mail each reach the mail server
// once.
TEST_F(SyncProgramTest, ThePhonesBlockAndDeleteASnoozeAndARestoreEndTheSameEverywhere) {
  LinkBoth();
  if (HasFatalFailure()) return;
  std::vector<int> all(kMessages);
  for (int i = 0; i < kMessages; ++i) all[i] = i;
  ASSERT_EQ(Settle("mirrored", all, "INBOX"), "");

  // The phone pairs with the link Settings › Phone shows on A: the hub's
  // address on the relay.
  e2e::Phone phone;
  e2e::PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog());
  if (HasFatalFailure()) return;

  struct Step {
    const char* what;
    int message;
    std::string folder;
    std::function<void()> act;
  };
  const auto in_days = [](int days) { return FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(24 * days)); };
  const std::vector<Step> steps = {
      // First, while neither the hub nor the mail server has a Blocked folder.
      {"a sender blocked on A", 11, "Kestiva/Blocked",
       [&] {
         const std::string account = a_.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
         a_.Run(a_.Call("SenderPreferenceService.SetSenderPreference",
                        Json::array({{{"accountId", std::stoll(account)}, {"senderEmail", "friend11@kestiva.test"},
                                      {"decision", "block"}}})));
       }},
      {"the phone's Block sender", 7, "Kestiva/Blocked",
       [&] {
         auto got = phone.Do({{"cmd", "block"}, {"subject", Subject(7)}});
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_EQ((*got)["ok"], true) << got->dump(2);
         EXPECT_NE((*got)["asked"].get<std::string>().find("Mail from this sender goes to Blocked on all your devices"),
                   std::string::npos)
             << got->dump(2);
       }},
      {"the phone's Delete", 8, "Trash",
       [&] {
         auto got = phone.Do({{"cmd", "delete"}, {"subject", Subject(8)}});
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_EQ((*got)["ok"], true) << got->dump(2);
       }},
      {"a snooze on A", 9, "Kestiva/Snoozed",
       [&] {
         a_.Run(a_.Call("EmailService.Snooze", Json::array({{{"emailId", a_.Email(StoredID(9))}, {"snoozeUntil", in_days(3)},
                                                             {"condition", "always"}}})));
       }},
      {"an archive on A", 10, "Archive", [&] { a_.Run(a_.Call("EmailService.ArchiveEmail", Json::array({a_.Email(StoredID(10))}))); }},
      {"the archived message put back in the Inbox on A", 10, "INBOX",
       [&] { a_.Run(a_.Call("EmailService.RestoreToInbox", Json::array({a_.Email(StoredID(10))}))); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    if (HasFatalFailure()) return;
    const std::string held = Settle(s.what, {s.message}, s.folder);
    EXPECT_EQ(held, "") << "\nA: " << Records(a_) << "\nB: " << Records(b_) << "\nhub:\n"
                        << testing::ReadFileTail(HubLog(), 6000);
  }
  // The rest of the mail is where it was, once everywhere.
  EXPECT_EQ(Settle("untouched", {0, 1}, "INBOX"), "");

  // The phone's sends, through the relay to the hub's send route: a reply
  // from the composer and a new mail, each at the mail server once, to the
  // people it names.
  struct Sent {
    const char* what;
    Json command;
    std::string words, to;
  };
  const std::vector<Sent> sends = {
      {"the phone's reply", {{"cmd", "reply"}, {"subject", Subject(2)}, {"text", "Replied from the phone."}},
       "Replied from the phone.", "friend2@kestiva.test"},
      {"the phone's new mail",
       {{"cmd", "compose"}, {"to", "Zoe <zoe@kestiva.test>"}, {"subject", "Sent from the phone"},
        {"text", "A new mail from the phone."}},
       "A new mail from the phone.", "zoe@kestiva.test"},
  };
  const auto copies = [&](const std::string& words) {
    std::vector<testing::ReceivedMail> out;
    for (auto& m : smtp_->Received()) {
      if (m.data.find(words) != std::string::npos) out.push_back(m);
    }
    return out;
  };
  for (const Sent& s : sends) {
    SCOPED_TRACE(s.what);
    auto got = phone.Do(s.command);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ((*got)["ok"], true) << got->dump(2);
    EXPECT_EQ((*got)["toast"], "Queued — sending…") << got->dump(2);
    ASSERT_TRUE(Within(kSyncWait, [&] { return !copies(s.words).empty(); }))
        << "no copy at the mail server\nhub:\n" << testing::ReadFileTail(HubLog(), 6000);
  }
  // Nothing of them waits at the hub to go again, and each went once.
  const std::string hub_db = HubMailDB();
  ASSERT_TRUE(Within(kSyncWait, [&] {
    return e2e::QueryOne(hub_db, "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight')") == "0";
  })) << testing::ReadFileTail(HubLog(), 6000);
  for (const Sent& s : sends) {
    auto got = copies(s.words);
    ASSERT_EQ(got.size(), 1u) << s.what;
    EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{s.to}) << s.what;
  }
}

}  // namespace
}  // namespace kestiva
