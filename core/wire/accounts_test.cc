/*
 * Checks the JSON forms of account records in both directions. Records a caller sends are parsed
 * from literal text into the New* types, which tests defaults, unknown keys and the refusal of
 * inexact numbers. Stored records go the other way, from a struct filled in by the test to
 * OrderedJson, where key order and the handling of absent values are compared. Credentials and
 * folders write null for what they lack, while sync records drop the key. The tests share no state
 * beyond the Keys helper.
 */
#include "core/wire/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace kestiva::wire {
namespace {

using ::testing::ElementsAre;

// Collects the top-level keys in iteration order, so that ElementsAre can check their order as
// well as their presence. Nested objects are not entered.
std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(AccountForms, NewRecordsFromThePage) {
  // One input covers several cases: smtp_host is null, smtp_port is missing, and "ignored" is a
  // key the record does not have. The first two must both end as nullopt, and the third must not
  // make the read fail.
  auto in = Json::parse(R"({"group_id": 7, "email": "ann@example.com", "provider": "imap",
      "imap_host": "imap.example.com", "imap_port": 993, "smtp_host": null, "setup_completed": false,
      "setup_step": "credentials", "ignored": 1})");
  db::NewAccount a = in.get<db::NewAccount>();
  EXPECT_EQ(a.GroupID, 7);
  EXPECT_EQ(a.Email, "ann@example.com");
  EXPECT_EQ(a.IMAPPort, 993);
  EXPECT_EQ(a.SMTPHost, std::nullopt);
  EXPECT_EQ(a.SMTPPort, std::nullopt);
  EXPECT_EQ(a.SetupStep, "credentials");
  auto g = Json::parse(R"({"name": "Work", "color": "#4F46E5", "sort_order": 2})").get<db::NewAccountGroup>();
  EXPECT_EQ(g.Name, "Work");
  EXPECT_EQ(g.Color, "#4F46E5");
  EXPECT_EQ(g.Icon, std::nullopt);
  EXPECT_EQ(g.SortOrder, 2);
  // A number inside a string is not converted: "993" throws although its digits would fit the
  // field.
  EXPECT_THROW(Json::parse(R"({"imap_port": "993"})").get<db::NewAccount>(), Json::type_error);
}

// A record's numbers from the page are taken as exactly as a bound
// method's integer arguments: whole and in range, or the record is refused
// (never 993.9 read as port 993, never -1e19 as INT64_MIN).
TEST(AccountForms, RecordNumbersAreTakenOnlyWhenExact) {
  // The accepted rows show that the value counts and not its spelling: 993.0 and 9.93e2 are parsed
  // as floating point, yet are whole and give 993. 18446744073709551615 is a whole number too, but
  // exceeds the int64_t maximum of 9223372036854775807, so it is refused.
  struct Case {
    const char* json;
    std::optional<int64_t> port;  // nullopt: refused
  } cases[] = {
      {R"({"imap_port": 993})", 993},
      {R"({"imap_port": 993.0})", 993},
      {R"({"imap_port": 9.93e2})", 993},
      {R"({"imap_port": 993.9})", std::nullopt},
      {R"({"imap_port": -1e19})", std::nullopt},
      {R"({"imap_port": 1e19})", std::nullopt},
      {R"({"imap_port": 18446744073709551615})", std::nullopt},
      {R"({"imap_port": true})", std::nullopt},
      {R"({"smtp_port": 587.5})", std::nullopt},
      {R"({"group_id": -1e19})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json in = Json::parse(c.json);
    // Refused rows may use any integer key, so they check only the exception. Accepted rows must
    // use imap_port, because the comparison below reads IMAPPort.
    if (!c.port) {
      EXPECT_THROW(in.get<db::NewAccount>(), Json::type_error);
      continue;
    }
    EXPECT_EQ(in.get<db::NewAccount>().IMAPPort, *c.port);
  }
  // Group records follow the same rule through their own from_json, so it is checked separately.
  EXPECT_THROW(Json::parse(R"({"sort_order": 2.5})").get<db::NewAccountGroup>(), Json::type_error);
}

TEST(AccountForms, CredentialKeepsKeyOrderAndNulls) {
  db::AccountCredential c;
  c.ID = 1;
  c.AccountID = 2;
  c.AuthType = "password";
  c.PasswordEncrypted = "sealed-pw";
  OrderedJson j = c;
  // ElementsAre fails on a missing, added or moved key, so a change to the credential's form has
  // to be made here too.
  EXPECT_THAT(Keys(j), ElementsAre("id", "account_id", "auth_type", "password_encrypted", "access_token_encrypted",
                                   "refresh_token_encrypted", "token_expiry", "oauth_provider", "oauth_scope",
                                   "created_at", "updated_at"));
  EXPECT_EQ(j["password_encrypted"], "sealed-pw");
  // The key must exist and hold null. A reader can then rely on the full key set whatever the
  // AuthType.
  EXPECT_TRUE(j["access_token_encrypted"].is_null());
  EXPECT_TRUE(j["token_expiry"].is_null());
  // CreatedAt is not set above, so its default time is written as the Unix epoch and not as null.
  EXPECT_EQ(j["created_at"], "1970-01-01T00:00:00Z");
}

TEST(AccountForms, SyncRecordsLeaveOutWhatTheyLack) {
  db::AccountSyncSummary s;
  s.AccountID = 5;
  // Comparing the whole text shows both halves of the rule: counts of zero are written, while the
  // unset last_reconcile_at has no key at all.
  EXPECT_EQ(JSONText(s),
            R"({"account_id":5,"events_last_24h":0,"added_last_24h":0,"failed_last_24h":0,"retried_last_24h":0})");
  s.LastReconcileAt = "2024-01-02T03:04:05Z";
  EXPECT_EQ(OrderedJson(s)["last_reconcile_at"], "2024-01-02T03:04:05Z");

  db::SyncEvent ev;
  ev.OpType = "connect";
  OrderedJson j = ev;
  EXPECT_FALSE(j.contains("folder_id"));
  EXPECT_FALSE(j.contains("error_code"));
  EXPECT_FALSE(j.contains("snapshot_last_uid"));
  ev.FolderID = 9;
  ev.ErrorMessage = "read timed out";
  ev.SnapshotLastUID = 41;
  // Assigning again replaces the earlier object, so the keys checked below come from the updated
  // event alone.
  j = ev;
  EXPECT_EQ(j["folder_id"], 9);
  EXPECT_EQ(j["error_message"], "read timed out");
  EXPECT_EQ(j["snapshot_last_uid"], 41);
  // The optional keys appear at their fixed places between the others, not at the end. ErrorCode
  // is still unset, so error_code stays out even though error_message is present: each optional
  // key is decided by its own field.
  EXPECT_THAT(Keys(j), ElementsAre("id", "account_id", "folder_id", "op_type", "started_at", "duration_ms", "status",
                                   "count_added", "count_flags_changed", "count_deleted", "count_recovered",
                                   "count_skipped", "attempts", "error_message", "snapshot_last_uid"));
}

TEST(AccountForms, FolderNullsItsUnknownState) {
  db::Folder f;
  f.ID = 3;
  f.AccountID = 1;
  f.RemoteName = "INBOX";
  f.FolderType = "inbox";
  f.LastModSeq = 18446744073709551615u;  // CONDSTORE values use the whole unsigned range
  // Unlike the sync records, a folder keeps its unknown fields as null keys. last_mod_seq must
  // come out with all its digits: as a signed integer it would turn into -1, and as a double it
  // would be rounded.
  EXPECT_EQ(JSONText(f),
            R"({"id":3,"account_id":1,"remote_name":"INBOX","folder_type":"inbox","split_inbox_id":null,)"
            R"("last_uid":null,"oldest_uid":null,"uid_validity":null,"uid_next_watermark":null,)"
            R"("total_messages":null,"last_mod_seq":18446744073709551615,"is_excluded":false,"last_sync_at":null,)"
            R"("last_sync_op":null,"last_sync_status":null,"last_sync_error_code":null,"is_idle_watched":false,)"
            R"("history_complete":false,"seed_window_days":0})");
}

}  // namespace
}  // namespace kestiva::wire
