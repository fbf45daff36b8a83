// Reader commands through the real executor: the engine on a fake clock,
// the in-memory phone store as the user's record store, one loaded user
// with an account, its sign-in and the data key escrowed, and helpers to
// add mail and read back what a command stored and published.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync::reader_fixture {

inline const std::string kKey(32, 'k');
inline constexpr char kOwn[] = "me@example.com";

// A record as the store holds it, its payload opened.
struct Stored {
  std::string hlc;
  bool deleted = false;
  nlohmann::json payload;  // null when it does not open
};

// One record as a command handed it to the store.
struct Written {
  std::string ns, key;
  bool deleted = false;
  nlohmann::json payload;
  bool operator==(const Written&) const = default;
};
inline void PrintTo(const Written& w, std::ostream* os) {
  *os << w.ns << " " << w.key << (w.deleted ? " deleted " : " live ") << w.payload.dump();
}

class ReaderTest : public EngineTest {
 protected:
  // Reads that refresh sender features write in the background, and such
  // a write waits for foreground writes on the engine's clock: tests of
  // those reads run on the real one.
  virtual bool UseFakeClock() const { return true; }
  TimePoint Now() const { return engine_->clock().Now(); }

  void SetUp() override {
    MakeEngine(UseFakeClock());
    AttachPhone(*engine_, &records_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    UserWithAccount("u1", kOwn, &us_, &account_);
    // The hub makes the account's changes and sends while it holds its
    // sign-in.
    StandinCredential c;
    c.AccountEmail = kOwn;
    c.Provider = "imap";
    c.AuthType = "password";
    Deposit("u1", c, "secret");
    group_ = db::GetAccount(*us_->db, account_)->GroupID;
    PhoneOf(*engine_)->EnableExecute([this](const std::string& line) {
      std::lock_guard lk(logMu_);
      log_.push_back(line);
    });
  }

  // One command through the direct call, its answer opened.
  nlohmann::json Call(const nlohmann::json& cmd) {
    auto sealed = keys::EncryptWithKey(kKey, cmd.dump());
    EXPECT_OK(sealed);
    auto out = engine_->LumbetRPC(Context::Background(), "u1", *sealed);
    EXPECT_OK(out);
    if (!out) return nullptr;
    auto plain = keys::DecryptWithKey(kKey, *out);
    EXPECT_OK(plain);
    return nlohmann::json::parse(plain ? *plain : "null", nullptr, false);
  }
  static nlohmann::json Refusal(const std::string& text) { return {{"ok", false}, {"error", text}}; }

  std::optional<Stored> Record(const std::string& ns, const std::string& key) {
    auto r = records_.Record("u1", ns, key);
    if (!r) return std::nullopt;
    Stored s;
    s.hlc = r->HLC;
    s.deleted = r->Deleted;
    if (auto p = metasync::OpenPayload(kKey, *r)) s.payload = nlohmann::json::parse(*p, nullptr, false);
    return s;
  }
  size_t RecordCalls() { return records_.RecordCalls().size(); }
  // The store calls made since `calls` of them, each as its records with
  // their payloads opened.
  std::vector<std::vector<Written>> CallsSince(size_t calls) {
    std::vector<std::vector<Written>> out;
    auto all = records_.RecordCalls();
    for (size_t i = calls; i < all.size(); ++i) {
      std::vector<Written> batch;
      for (const auto& r : all[i]) {
        Written w{r.Namespace, r.LogicalKey, r.Deleted, nullptr};
        if (auto p = metasync::OpenPayload(kKey, r)) w.payload = nlohmann::json::parse(*p, nullptr, false);
        batch.push_back(std::move(w));
      }
      out.push_back(std::move(batch));
    }
    return out;
  }
  // The devices know the own account's group by `uuid`: records keyed by
  // group (to-dos, tabs) are published.
  void PlaceInGroup(const std::string& uuid) {
    metasync::SyncRecord r;
    r.Namespace = "cloud_account";
    r.LogicalKey = kOwn;
    r.HLC = "1-0-desk";
    auto p = metasync::SealPayload(kKey, r, nlohmann::json{{"email", kOwn}, {"group_uuid", uuid}}.dump());
    ASSERT_OK(p);
    r.Payload = *p;
    store_.AddRecord("u1", r);
  }
  // The cross-device key of a message added by AddMail.
  static std::string MailKey(const std::string& id) { return std::string(kOwn) + "|<" + id + "@x>"; }

  int64_t AddFolder(const std::string& name, const std::string& type) {
    auto r = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                           {account_, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }
  int64_t Inbox() {
    if (inbox_ == 0) inbox_ = AddFolder("INBOX", "inbox");
    return inbox_;
  }
  // A stored message of the own account; `message_id` "-" stores none.
  void AddMail(const std::string& id, const std::string& sender = "ann@example.org", const std::string& thread = "",
               int64_t folder = 0, const std::string& message_id = "") {
    const std::string mid = message_id.empty() ? "<" + id + "@x>" : message_id;
    auto r = us_->db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, 'Ann', ?, 'Hello', '', "
        "?, ?, ?, 'imbox')",
        {id, account_, folder ? folder : Inbox(), ++uid_, mid == "-" ? db::Value() : db::Value(mid), sender,
         FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now() - std::chrono::hours(1))),
         thread.empty() ? db::Value() : db::Value(thread), "1:" + std::to_string(uid_)});
    ASSERT_OK(r);
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  // The real clock bounds the records: a fake clock lies far behind it.
  cloudsync::testing::MemoryLumbetStore records_;
  std::shared_ptr<userSync> us_;
  int64_t account_ = 0;
  int64_t group_ = 0;
  int64_t inbox_ = 0;
  int64_t uid_ = 100;
  std::mutex logMu_;  // guards log_
  std::vector<std::string> log_;
};

}  // namespace kestiva::server::cloudsync::reader_fixture
