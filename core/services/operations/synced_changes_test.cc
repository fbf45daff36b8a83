// Synced per-message changes: when a change is recorded, under which key,
// and the payload forms that other devices read back.
#include "core/services/operations/synced_changes.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base/assert_ok.h"

namespace kestiva::services::operations {
namespace {

// Field order matters: the tests and EnqueueChange build this by position. The defaulted
// comparison covers all four fields, so a wrong deleted flag fails a match as surely as a wrong
// payload.
struct Recorded {
  std::string kind, key, payload;
  bool deleted;
  bool operator==(const Recorded&) const = default;
};

class RecordingSink : public ChangeSink {
 public:
  Result<std::string> EnqueueChange(const std::string& kind, const std::string& key, const std::string& payload,
                                    bool deleted, const std::string&) override {
    // Stored before the failure check, so a refused call still adds a record; the tests count on
    // that to see that the sink was reached.
    records.push_back({kind, key, payload, deleted});
    if (fail_next) return Fail(Error::New("outbox full"));
    // The clock is the record count after the push, so the first change returns "1-0-sink".
    return std::to_string(records.size()) + "-0-sink";
  }
  std::vector<Recorded> records;
  bool fail_next = false;
};

class FakeReader : public SyncedStateReader {
 public:
  Result<SyncKey> EmailSyncKey(const std::string& id) override {
    // A read error, as distinct from an id that isn't in the map, which succeeds with a default
    // SyncKey.
    if (id == "broken") return Fail(Error::New("disk I/O error"));
    auto it = keys.find(id);
    if (it == keys.end()) return SyncKey{};
    return it->second;
  }
  std::optional<std::string> GetUserSetting(const std::string& scope, const std::string& key) override {
    // Answers for this one scope and key; a lookup of any other setting gets nullopt, the same as
    // an unset one.
    if (scope != "global" || key != "crossdevice_sync.enabled") return std::nullopt;
    return enabled;
  }
  Result<std::vector<SetAsideRow>> AllSetAsideRows() override { return set_aside; }
  Result<std::vector<NoteRow>> AllEmailNotes() override {
    if (notes_fail) return Fail(Error::New("notes: read failed"));
    return notes;
  }
  Result<std::vector<SnoozeRow>> AllUnfiredSnoozes() override { return snoozes; }
  Result<std::vector<OverrideRow>> AllManualSplitOverrides() override { return overrides; }

  std::map<std::string, SyncKey> keys;
  std::optional<std::string> enabled = "1";
  std::vector<SetAsideRow> set_aside;
  std::vector<NoteRow> notes;
  bool notes_fail = false;
  std::vector<SnoozeRow> snoozes;
  std::vector<OverrideRow> overrides;
};

class SyncedChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_.keys["m1"] = {" Me@Example.COM ", " <a1@example.com> ", true, true};
    // The third value, false, is what keeps this message from being recorded; its address and
    // Message-ID are usable.
    reader_.keys["off"] = {"me@example.com", "<off@example.com>", false, true};
    reader_.keys["noid"] = {"me@example.com", "", true, true};
  }
  RecordingSink sink_;
  FakeReader reader_;
  // Declared last because it holds pointers to the two fakes: they are built before it and
  // destroyed after it.
  SyncedChanges changes_{&sink_, &reader_};
};

TEST_F(SyncedChangesTest, RecordsOnlyWhenSyncIsOnAndTheMessageCanBeNamed) {
  // The record's clock comes back for the operation of the same change.
  EXPECT_EQ(changes_.enqueueSyncedChange("m1", kChangeEmailRead, boolValuePayload(true), false), "1-0-sink");
  ASSERT_EQ(sink_.records.size(), 1u);
  EXPECT_EQ(sink_.records[0], (Recorded{"email_read", "me@example.com|<a1@example.com>", R"({"value":true})", false}));

  for (const char* id : {"off", "noid", "unknown", "broken"}) {
    EXPECT_EQ(changes_.enqueueSyncedChange(id, kChangeEmailRead, boolValuePayload(true), false), "") << id;
  }
  EXPECT_EQ(sink_.records.size(), 1u) << "account not synced, no Message-ID, unknown, unreadable: nothing";

  for (std::optional<std::string> v : {std::optional<std::string>("true"), std::optional<std::string>("0"),
                                       std::optional<std::string>(" 1"), std::optional<std::string>()}) {
    // The same changes_ object is used throughout, so the setting has to take effect on calls made
    // after construction.
    reader_.enabled = v;
    changes_.enqueueSyncedChange("m1", kChangeEmailRead, boolValuePayload(false), false);
  }
  EXPECT_EQ(sink_.records.size(), 1u) << "only exactly \"1\" turns sync on";

  reader_.enabled = "1";
  sink_.fail_next = true;
  EXPECT_EQ(changes_.enqueueSyncedChange("m1", kChangeEmailFlagged, boolValuePayload(false), false), "");
  EXPECT_EQ(sink_.records.size(), 2u) << "a failing sink is not the caller's problem";

  // With no sink, recording must do nothing and a backfill must still succeed, even though the
  // reader has sync on.
  SyncedChanges hub(nullptr, &reader_);
  hub.enqueueSyncedChange("m1", kChangeEmailRead, boolValuePayload(true), false);
  EXPECT_OK(hub.backfillSync());
}

TEST_F(SyncedChangesTest, BackfillPublishesStateInOrderAndStopsAtAFailedRead) {
  reader_.keys["m2"] = {"me@example.com", "<a2@example.com>", true, true};
  // The "off" row must be passed over without an error, so one set-aside record is expected from
  // two rows.
  reader_.set_aside = {{"m1", "2024-05-01T10:00:00Z"}, {"off", "2024-05-01T10:00:00Z"}};
  // A note of blanks is published as a deletion with an empty payload, not as a note of spaces.
  reader_.notes = {{"m2", "call back"}, {"m1", "   "}};
  // The empty condition and kind are expected to come out as "always" and "snooze".
  reader_.snoozes = {{"m1", "2024-06-01T08:00:00Z", "", "", "2024-05-01 09:00:00"},
                     {"m2", "2024-06-02T08:00:00Z", "if_no_reply", "reminder", "2024-05-02 09:00:00"}};
  reader_.overrides = {{"m2", "tab-7"}};
  ASSERT_OK(changes_.backfillSync());
  const std::string k1 = "me@example.com|<a1@example.com>", k2 = "me@example.com|<a2@example.com>";
  std::vector<Recorded> want = {
      {"email_set_aside", k1, R"({"set_aside_at":"2024-05-01T10:00:00Z"})", false},
      {"email_notes", k2, R"({"note":"call back"})", false},
      {"email_notes", k1, "", true},
      {"email_snooze", k1,
       R"({"snooze_until":"2024-06-01T08:00:00Z","condition":"always","kind":"snooze","snoozed_at":"2024-05-01 09:00:00"})",
       false},
      {"email_snooze", k2,
       R"({"snooze_until":"2024-06-02T08:00:00Z","condition":"if_no_reply","kind":"reminder","snoozed_at":"2024-05-02 09:00:00"})",
       false},
      {"email_split_override", k2, R"({"split_inbox_id":"tab-7"})", false},
  };
  // Vector equality checks order too: set-aside marks, notes, snoozes, then split overrides, with
  // rows in reader order within each group.
  EXPECT_EQ(sink_.records, want);

  // Cleared so the count below covers the second run alone: one set-aside record for m1, and no
  // snoozes or overrides after the failed notes read.
  sink_.records.clear();
  reader_.notes_fail = true;
  Error err = changes_.backfillSync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "notes: read failed");
  EXPECT_EQ(sink_.records.size(), 1u) << "the set-aside mark recorded before the failure stays";
}

TEST(SyncedPayloadTest, BuildersAndReaders) {
  EXPECT_EQ(folderChangePayload("archive", true), R"({"folder_type":"archive","mark_done":true})");
  EXPECT_EQ(namedFolderChangePayload("Projects/2024"),
            R"({"folder_type":"","mark_done":true,"folder":"Projects/2024"})");
  // The pair is payload and deleted flag. Spaces around real text are kept.
  EXPECT_EQ(noteChangePayload("  keep my spaces "),
            std::make_pair(std::string(R"({"note":"  keep my spaces "})"), false));
  EXPECT_EQ(splitOverrideChangePayload(" \t"), std::make_pair(std::string(), true));
  EXPECT_EQ(setAsideAtFromPayload(R"({"set_aside_at":" 2024-05-01T10:00:00Z "})"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(setAsideAtFromPayload(R"(["set_aside_at"])"), "");
  EXPECT_EQ(setAsideAtFromPayload("not json"), "");

  // Matching is exact: the trailing space in "if_no_reply " and the capital in "Reminder" make
  // both fall back to defaults. The empty fourth field is left out of the JSON.
  SnoozeRecord rec{"2024-06-01T08:00:00Z", "if_no_reply ", "Reminder", "", "2024-06-01T08:00:05Z"};
  EXPECT_EQ(
      SnoozeRecordPayload(rec),
      R"({"snooze_until":"2024-06-01T08:00:00Z","condition":"always","kind":"snooze","fired_at":"2024-06-01T08:00:05Z"})");
  EXPECT_EQ(rec.Condition, "always") << "normalised in the caller's record";
  EXPECT_EQ(rec.Kind, "snooze");
  EXPECT_EQ(
      snoozeChangePayload("2024-06-01T08:00:00Z", "if_no_reply", "2024-05-01T07:00:00Z"),
      R"({"snooze_until":"2024-06-01T08:00:00Z","condition":"if_no_reply","kind":"snooze","snoozed_at":"2024-05-01T07:00:00Z"})");

  // Reading is more lenient than building: an unknown kind is kept as it stands, an extra field is
  // ignored and a missing condition becomes "always".
  SnoozeRecord odd = ParseSnoozeRecord(R"({"kind":"wake-up","extra":1})");
  EXPECT_EQ(odd.Kind, "wake-up");
  EXPECT_EQ(odd.Condition, "always");
  // Empty text, an empty object, an array and a kind that isn't a string all yield the defaults.
  for (const char* p : {"", "{}", "[1,2]", "{\"kind\": 5}"}) {
    SnoozeRecord d = ParseSnoozeRecord(p);
    EXPECT_EQ(d.Kind, "snooze") << p;
    EXPECT_EQ(d.Condition, "always") << p;
  }
}

}  // namespace
}  // namespace kestiva::services::operations
