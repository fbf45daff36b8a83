// The calendar services' tests: the calendar store's fixture (two accounts
// of one group, message rows by SQL), iCalendar objects built from a few
// lines, and messages that carry them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/calendar/fixture_test.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/events/emitter.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/calendar/fake_hub_calendar.h"

namespace kestiva::services::calendar::testing {

// A VCALENDAR with one VEVENT of the given lines (CRLF line ends).
inline std::string Ics(const std::string& method, const std::vector<std::string>& event_lines) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
  if (!method.empty()) s += "METHOD:" + method + "\r\n";
  s += "BEGIN:VEVENT\r\n";
  for (const auto& l : event_lines) s += l + "\r\n";
  s += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return s;
}

// An invitation from the organiser to the attendee.
inline std::string Invite(const std::string& uid, const std::string& start, const std::string& end,
                          const std::string& organiser = "boss@corp.example",
                          const std::string& attendee = "me@example.com", int sequence = 0,
                          const std::string& method = "REQUEST") {
  return Ics(method, {"UID:" + uid, "DTSTAMP:20250101T000000Z", "SEQUENCE:" + std::to_string(sequence),
                      "DTSTART:" + start, "DTEND:" + end, "SUMMARY:Meeting " + uid,
                      "ORGANIZER;CN=The Boss:mailto:" + organiser,
                      "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + attendee});
}

// Keeps the names of the events sent to the page.
class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json&) override {
    std::lock_guard lk(mu_);
    names_.push_back(name);
  }
  bool IsAppFocused() const override { return false; }
  // The names since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mu_;  // guards names_
  std::vector<std::string> names_;
};

class CalendarTest : public db::CalendarStoreTest {
 protected:
  // A message row with calendar attachments listed in its metadata.
  void Message(const std::string& id, const std::string& sender, const std::vector<std::string>& parts,
               const std::string& timestamp = "2025-03-01T10:00:00Z", int64_t account = 0,
               const std::string& to = "[\"me@example.com\"]") {
    std::string meta = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) meta += ",";
      meta += R"({"filename":"invite)" + std::to_string(i) + R"(.ics","mime_type":"text/calendar","size":)" +
              std::to_string(parts[i].size()) + R"(,"part_num":")" + std::to_string(i + 2) + R"("})";
      files_[id + "/" + std::to_string(i + 2)] = parts[i];
    }
    meta += "]";
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, attachment_metadata, to_addrs, has_attachment) VALUES (?, ?, ?, ?, ?, '', ?, ?, '', ?, ?, ?, 1)",
        {id, account ? account : account_, inbox_, ++next_uid_, "<" + id + "@mail.example>", sender,
         "Invitation " + id, timestamp, meta, to});
    ASSERT_OK(r);
  }
  // A plain message (no calendar part) with a subject and preview.
  void Note(const std::string& id, const std::string& subject, const std::string& timestamp,
            const std::string& preview = "") {
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, timestamp) "
        "VALUES (?, ?, ?, ?, 'Ann', 'ann@example.com', ?, ?, ?)",
        {id, account_, inbox_, ++next_uid_, subject, preview, timestamp});
    ASSERT_OK(r);
  }
  // The part files the attachment reader hands out.
  std::string FileFor(const std::string& email_id, const std::string& part) {
    auto it = files_.find(email_id + "/" + part);
    if (it == files_.end()) return "";
    std::string path = dir_.path() + "/part-" + std::to_string(++file_seq_);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(it->second.data(), 1, it->second.size(), f);
    std::fclose(f);
    return path;
  }
  void Calendars(int64_t account, const std::vector<std::pair<std::string, std::string>>& id_role,
                 bool write_granted = true) {
    std::vector<db::CalendarListEntry> list;
    for (size_t i = 0; i < id_role.size(); ++i) {
      db::CalendarListEntry e;
      e.AccountID = account;
      e.CalendarID = id_role[i].first;
      e.AccessRole = id_role[i].second;
      e.Provider = "google";
      e.Name = id_role[i].first;
      e.Primary = i == 0;
      e.Position = static_cast<int>(i);
      list.push_back(e);
    }
    ASSERT_OK(db::ReplaceCalendarList(db(), account, list));
    db::CalendarListAccount la;
    la.AccountID = account;
    la.Provider = "google";
    la.State = "ok";
    la.WriteGranted = write_granted;
    ASSERT_OK(db::PutCalendarListAccount(db(), la));
  }

  std::map<std::string, std::string> files_;
  int file_seq_ = 0;
};

// The store with a fake hub beside it that holds the same account, and the
// hub client the services call it through.
class HubCalendarTest : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    auto hub = kestiva::testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    auto store = db::OpenMailDatabase(hub_dir_.path());
    ASSERT_OK(store);
    routes_ = kestiva::testing::FakeHubCalendar::Attach(*hub_, *store);
    hub_account_ = routes_->AddAccount("me@example.com");
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), false));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    session_ = std::make_shared<hubclient::SettingsHubSession>(db_, nullptr);
    client_ = std::make_shared<hubclient::HubCalendarClient>(std::make_shared<hubclient::HubRequester>(session_));
  }
  // A route of an old hub, and one answering the hub's error body.
  static kestiva::testing::FakeHub::RouteMode Missing() {
    kestiva::testing::FakeHub::RouteMode m;
    m.missing = true;
    return m;
  }
  static kestiva::testing::FakeHub::RouteMode Refusing(const std::string& code, const std::string& message,
                                                       int status) {
    kestiva::testing::FakeHub::RouteMode m;
    m.error = code;
    m.message = message;
    m.error_status = status;
    return m;
  }
  // The hub's calendars of its account: the first is primary.
  void HubCalendars(const std::vector<std::pair<std::string, std::string>>& id_role) {
    std::vector<db::CalendarListEntry> list;
    for (size_t i = 0; i < id_role.size(); ++i) {
      db::CalendarListEntry e;
      e.CalendarID = id_role[i].first;
      e.AccessRole = id_role[i].second;
      e.Provider = "google";
      e.Name = id_role[i].first;
      e.Primary = i == 0;
      list.push_back(e);
    }
    routes_->SetCalendars(hub_account_, list);
  }

  std::unique_ptr<kestiva::testing::FakeHub> hub_;
  db::TestDir hub_dir_;
  std::shared_ptr<kestiva::testing::FakeHubCalendar> routes_;
  int64_t hub_account_ = 0;
  std::shared_ptr<hubclient::SettingsHubSession> session_;
  std::shared_ptr<hubclient::HubCalendarClient> client_;
};

}  // namespace kestiva::services::calendar::testing
