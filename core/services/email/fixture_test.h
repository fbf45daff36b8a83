// A mail database with one account group (two accounts) and a second group
// (one account) for the mail service's tests, the service wired to a
// recording emitter and a recording outbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/testing/lists_fixture_test.h"
#include "core/services/email/email_service.h"
#include "core/services/tabs/manage/fixture_test.h"

namespace kestiva::services::email {

using tabs::RecordingEmitter;
using tabs::RecordingOutbox;

class EmailServiceTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    account2_ = AddAccount("second@example.com");
    inbox2_ = AddFolder(account2_, "INBOX", "inbox");
    db::NewAccountGroup ng;
    ng.Name = "Work";
    auto g = db::CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    group2_ = g->ID;
    account3_ = AddAccount("work@corp.example", group2_);
    inbox3_ = AddFolder(account3_, "INBOX", "inbox");
    svc_.DB = db_;
    svc_.Events = emitter_;
    svc_.Metasync = outbox_;
  }

  void Note(const std::string& id, const std::string& note) {
    Exec(nullptr, "INSERT INTO email_notes (email_id, note, updated_at) VALUES (?, ?, '2024-01-01')", {id, note});
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingOutbox> outbox_ = std::make_shared<RecordingOutbox>();
  EmailService svc_;
  int64_t account2_ = 0, inbox2_ = 0, group2_ = 0, account3_ = 0, inbox3_ = 0;
};

}  // namespace kestiva::services::email
