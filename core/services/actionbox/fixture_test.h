// A mail store for the action box's tests: one group whose first account is
// the user's, message rows with the columns the rules read, sender
// decisions and features, calendar rows and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/db/senders/features.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/actionbox/service.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::actionbox {

// A Wednesday, noon UTC.
inline const TimePoint kNow = *ParseRFC3339("2024-06-05T12:00:00Z");

// Both return text relative to kNow, in the form the store's time columns take: Ago(days(1)) is
// noon on 4 June 2024, the same moment as Mail's default time.
inline std::string Ago(Duration d) { return FormatRFC3339(kNow - d); }
inline std::string In(Duration d) { return FormatRFC3339(kNow + d); }
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// The recording outbox with accounts named by their stored address, as the
// program's engine names them.
class AddressOutbox final : public outbox::RecordOutbox {
 public:
  bool SyncEnabled() override { return rec.SyncEnabled(); }
  std::optional<std::string> GroupUUID(int64_t g) override { return rec.GroupUUID(g); }
  bool GroupConfigSyncs(int64_t g) override { return rec.GroupConfigSyncs(g); }
  std::optional<std::string> AccountRecordKey(int64_t a, const std::string& item) override {
    return rec.AccountRecordKey(a, item);
  }
  // The recorder decides whether the account has a key, and the address is then replaced by the
  // stored one, trimmed and lower-cased. Without a database the recorder's key passes through
  // unchanged; an account that cannot be read gives no key.
  std::optional<outbox::AccountKey> AccountSyncKey(int64_t account_id) override {
    auto k = rec.AccountSyncKey(account_id);
    if (!k || !db) return k;
    auto a = db::GetAccount(*db, account_id);
    if (!a) return std::nullopt;
    k->address = ToLowerASCII(TrimSpace(a->Email));
    return k;
  }
  void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload, bool deleted) override {
    rec.EnqueueChange(ns, key, payload, deleted);
  }
  std::vector<outbox::OutboxRecord> Records() const { return rec.Records(); }
  void Clear() { rec.Clear(); }
  void SetEnabled(bool on) { rec.SetEnabled(on); }
  void SetAccountSyncs(int64_t a, bool on) { rec.SetAccountSyncs(a, on); }

  outbox::RecordingOutbox rec;
  // Not owned. SetUp points it at the fixture's store, which has to stay alive while the outbox is
  // in use.
  db::Database* db = nullptr;
};

class ActionBoxTest : public db::MailStoreTest {
 protected:
  struct Mail {
    std::string id{};
    std::string thread{};
    std::string from = "ann@example.com";
    std::string name{};
    std::string subject = "Hello";
    std::string preview{};
    std::string at = "2024-06-04T12:00:00Z";
    std::vector<std::string> to = {"me@example.com"};
    std::vector<std::string> cc{};
    bool bulk = false;
    // Put takes 0 to mean the inbox.
    int64_t folder = 0;
    std::string tab = "imbox";
    std::string message_id{};  // default: "<id@test>"
  };

  // The base class runs first because it prepares the store and the account used below. The
  // service gets a pointer to the fixture's clock, so the time it reads there starts at kNow.
  void SetUp() override {
    db::MailStoreTest::SetUp();
    ASSERT_TRUE(db().Exec("UPDATE accounts SET display_name = 'Mia Park' WHERE id = ?", {account_}));
    sent_ = AddFolder(account_, "Sent", "sent");
    outbox_->db = db_.get();
    box_.DB = db_;
    box_.Metasync = outbox_;
    box_.clock = &clock_;
  }

  // Writes a JSON array by hand, so {"a", "b"} becomes ["a","b"]. Values are not escaped and must
  // contain no quotes or backslashes.
  static std::string List(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + v[i] + "\"";
    return s + "]";
  }

  void Put(const Mail& m) { PutIn(db(), account_, m.folder ? m.folder : inbox_, m); }

  // The same message row in any store (the second device's too).
  static void PutIn(db::Database& d, int64_t account, int64_t folder, const Mail& m) {
    // The counter is shared by all calls, whichever store they write to, so no two rows get the
    // same uid.
    static int64_t uid = 5000;
    // The one time fills both timestamp and effective_ts. An empty thread or tab is stored as
    // NULL, not as an empty string.
    auto r = d.Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, effective_ts, thread_id, split_inbox_id, to_addrs, cc_addrs, list_unsubscribe, is_read) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {m.id, account, folder, ++uid, m.message_id.empty() ? "<" + m.id + "@test>" : m.message_id, m.name, m.from,
         m.subject, m.preview, m.at, m.at, m.thread.empty() ? db::Value() : db::Value(m.thread),
         m.tab.empty() ? db::Value() : db::Value(m.tab), List(m.to), List(m.cc),
         m.bulk ? db::Value(std::string("<https://x.example/unsub>")) : db::Value()});
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(r) << m.id << ": " << r.error().Message();
  }

  void VIP(const std::string& sender) {
    ASSERT_TRUE(db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
                          "VALUES (?, ?, 'vip', 'user', '2024-01-01T00:00:00Z')",
                          {account_, sender}));
  }

  // Overwrites the group and both times, so values a test sets for them are lost.
  void Features(db::SenderFeatures f) {
    f.GroupID = group_;
    f.ComputedAt = FormatRFC3339(kNow);
    f.LastSeen = Ago(days(1));
    ASSERT_OK(db::UpsertSenderFeatures(db(), {f}));
  }

  // The time is taken as text, which lets a test store one that cannot be parsed. For a message
  // without a thread, the key is its id.
  void State(const std::string& thread, const std::string& state, const std::string& decided) {
    ASSERT_TRUE(db().Exec("INSERT INTO thread_ask_state (account_id, thread_key, state, decided_at) VALUES (?, ?, ?, ?)",
                          {account_, thread, state, decided}));
  }

  // Only builds the event; Events stores it. The uid doubles as the summary, and the organizer is
  // given as a bare address because "mailto:" is added here.
  db::CalendarEvent Event(const std::string& uid, TimePoint start, Duration length, const std::string& organizer,
                          const std::string& source) {
    db::CalendarEvent e;
    e.AccountID = account_;
    e.ICalUID = uid;
    e.Summary = uid;
    e.OrganizerEmail = "mailto:" + organizer;
    e.StartUTC = FormatRFC3339(start);
    e.EndUTC = FormatRFC3339(start + length);
    e.StartKind = "utc";
    // The first 19 characters are the date and time without the zone, such as 2024-06-05T12:00:00.
    e.StartLocal = FormatRFC3339(start).substr(0, 19);
    e.MyPartStat = "ACCEPTED";
    e.SourceEmailID = source;
    return e;
  }

  void Events(const std::vector<db::CalendarEvent>& events) { ASSERT_OK(db::UpsertCalendarEvents(db(), events)); }

  // Goes through the service, so a test covers reading the stored rows as well as the rules.
  Result<std::vector<ActionAsk>> List() { return box_.ListActionBox(group_, 0, {}); }

  // Declared before box_, as is the outbox, so both are destroyed after the service that uses
  // them.
  FakeClock clock_{kNow};
  std::shared_ptr<AddressOutbox> outbox_ = std::make_shared<AddressOutbox>();
  ActionBoxService box_;
  int64_t sent_ = 0;
};

}  // namespace kestiva::services::actionbox
