// A mail store for the sender features' tests: the recording emitter and
// outbox, and message rows with the columns these features read.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/mailtext/markdown.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::senders {

// Keeps each event as its name, a space and the payload's JSON text, so tests can compare plain
// strings. Emitting and taking lock the same mutex and may happen on different threads; code that
// reads the list directly has to take the lock itself.
class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard l(mu);
    events.push_back(name + " " + payload.dump());
  }
  bool IsAppFocused() const override { return focused; }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    auto out = std::move(events);
    // A moved-from vector has no specified content, so it is cleared before new events arrive.
    events.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::string> events;
  bool focused = false;
};

// "kind key" or "kind key deleted", in order.
inline std::vector<std::string> RecordLines(outbox::RecordingOutbox& out) {
  std::vector<std::string> lines;
  for (const auto& r : out.Records()) lines.push_back(r.ns + " " + r.key + (r.deleted ? " deleted" : ""));
  // Emptying the outbox makes each call return only what was recorded since the previous one.
  out.Clear();
  return lines;
}

class SendersStoreTest : public db::MailStoreTest {
 protected:
  // One message to store. The id has no default and must be set, and the recipients are a JSON
  // array in text form.
  struct Mail {
    std::string id;
    std::string sender = "ann@example.com";
    std::string sender_name;
    std::string subject = "Hello";
    std::string timestamp = "2024-01-01T00:00:00Z";
    std::string tab;
    std::string thread;
    std::string preview;
    std::string to = "[\"me@example.com\"]";
    int64_t account = 0;
    int64_t folder = 0;
    bool read = false;
    std::string list_unsubscribe;
    std::string body;
    std::string html;
  };

  // The assertions return from this method only; after a failed write the calling test goes on,
  // with the failure recorded.
  void Put(const Mail& m) {
    db::TestMsg t;
    t.id = m.id;
    t.account = m.account;
    t.folder = m.folder;
    t.sender = m.sender;
    t.subject = m.subject;
    t.timestamp = m.timestamp;
    t.read = m.read;
    // Derived from the id, so "a1" becomes "<a1@test>" and distinct ids give distinct message ids.
    t.message_id = "<" + m.id + "@test>";
    if (!m.tab.empty()) t.split_inbox_id = m.tab;
    if (!m.thread.empty()) t.thread_id = m.thread;
    // The row must exist before the update below, which fills in the columns that are not set
    // through the test message.
    Insert(t);
    ASSERT_TRUE(db().Exec("UPDATE emails SET sender_name = ?, preview = ?, to_addrs = ?, list_unsubscribe = ? "
                          "WHERE id = ?",
                          {m.sender_name, m.preview, m.to,
                           m.list_unsubscribe.empty() ? db::Value() : db::Value(m.list_unsubscribe), m.id}));
    // Without text and HTML no body row is made, so a test can also have a message that lacks one.
    if (!m.body.empty() || !m.html.empty()) {
      // The canonical text as a body write stores it.
      ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content, content_html, content_md) VALUES (?, ?, ?, ?)",
                            {m.id, m.body, m.html, mailtext::Canonical(m.body, m.html)}));
    }
  }

  std::string Tab(const std::string& id) { return Col(id, "split_inbox_id"); }

  RecordingEmitter events_;
  std::shared_ptr<outbox::RecordingOutbox> outbox_ = std::make_shared<outbox::RecordingOutbox>();
};

}  // namespace kestiva::services::senders
