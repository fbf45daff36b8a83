// The reader commands' frame and the user's annotations from the phone,
// through the real executor: what counts as a reader command, the answer
// form, the clock of repeated writes, and set-aside marks, notes, the
// set-aside list and day labels with the records each writes.
#include <gtest/gtest.h>

#include "core/db/lumbet/lumbet.h"
#include "core/db/messages/notes.h"
#include "core/db/triage/triage.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_reader_test {
namespace {

using reader_fixture::kOwn;
using nlohmann::json;

// Adds readbacks of the hub's own database to the fixture, which reads the record store through
// Record. The tests compare both sides, since a command can change the local row, the published
// record, both or neither.
class LumbetReaderTest : public reader_fixture::ReaderTest {
 protected:
  std::string DayLabel(const std::string& day) {
    db::Row r = us_->db->QueryRow("SELECT label FROM calendar_day_labels WHERE day = ?", {day});
    return r.ok() ? r.Text(0) : "";
  }
  std::string Note(const std::string& id) { return *db::GetEmailNote(*us_->db, id); }
  bool SetAside(const std::string& id) { return db::GetEmailSetAsideAt(*us_->db, id)->second; }
};

// The answer's text tells who answered: a claimed command gets the reader's own result or refusal,
// while an unclaimed one falls through to the stage behind it. A key of the wrong type therefore
// reads like an unknown kind, but a blank message id is well typed, so it is claimed and then
// refused as a message the hub lacks.
TEST_F(LumbetReaderTest, OnlyObjectsOfAKnownKindWithWellTypedKeysAreReaderCommands) {
  AddMail("m1");
  struct Case {
    std::string name;
    std::string plain;
    json answer;
  } cases[] = {
      // The tools stage answers what the reader does not claim.
      {"not an object", "[1]", Refusal("Kestiva could not read that request.")},
      {"another stage's kind", R"({"type":"refresh"})", json{{"ok", true}}},
      {"kinds match exactly", R"({"type":"Set_Aside","emailId":"m1","on":true})",
       Refusal("Kestiva does not support that from your phone yet.")},
      {"a key of the wrong type", R"({"type":"set_aside","emailId":"m1","on":"yes"})",
       Refusal("Kestiva does not support that from your phone yet.")},
      {"keys nobody reads are ignored", R"({"type":"note_set","emailId":"m1","note":"hi","extra":[1]})",
       json{{"ok", true}, {"note", "hi"}, {"hasNote", true}}},
      {"a message the hub lacks", R"({"type":"set_aside","emailId":" ","on":true})",
       Refusal("Kestiva cannot find this message on your sync server.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed here and not through Call, so that the case's text reaches the executor exactly as
    // written, whatever its shape.
    auto sealed = keys::EncryptWithKey(reader_fixture::kKey, c.plain);
    ASSERT_OK(sealed);
    auto out = engine_->LumbetRPC(Context::Background(), "u1", *sealed);
    ASSERT_OK(out);
    auto plain = keys::DecryptWithKey(reader_fixture::kKey, *out);
    ASSERT_OK(plain);
    EXPECT_EQ(json::parse(*plain), c.answer);
  }
}

// The commands carry a type and nothing else, so the refusal has to come ahead of any complaint
// about a missing key.
TEST_F(LumbetReaderTest, EveryKindRefusesForAUserWithoutAMailDatabase) {
  LumbetUser bare;
  bare.ID = "u1";
  LumbetCall call{Context::Background(), &bare, reader_fixture::kKey, ""};
  for (const char* kind : {"mail_info", "snooze", "sender", "set_aside", "day_label", "images_global", "task_add",
                           "event_create", "tab_create", "dismiss_ask"}) {
    SCOPED_TRACE(kind);
    const std::string plain = json{{"type", kind}}.dump();
    call.plain = plain;
    auto out = PhoneOf(*engine_)->reader->exec(call);
    ASSERT_TRUE(out);
    EXPECT_EQ(json::parse(*out), Refusal("This is not available on your sync server."));
  }
}

TEST_F(LumbetReaderTest, ARecordWrittenTwiceInOneMillisecondGetsALaterClock) {
  AddMail("m1");
  ASSERT_EQ(Call({{"type", "note_set"}, {"emailId", "m1"}, {"note", "one"}})["ok"], true);
  auto first = Record("email_notes", MailKey("m1"));
  ASSERT_TRUE(first);
  // The fake clock stands still between the two.
  ASSERT_EQ(Call({{"type", "note_set"}, {"emailId", "m1"}, {"note", "two"}})["ok"], true);
  auto second = Record("email_notes", MailKey("m1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, json({{"note", "two"}}));
  // Parsed before comparing, since clocks do not sort as plain text: "1-10-desk" comes before
  // "1-9-desk" as a string though its counter is higher.
  auto a = metasync::ParseHLC(first->hlc), b = metasync::ParseHLC(second->hlc);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_GT(metasync::Compare(*b, *a), 0);
  EXPECT_EQ(b->Device, "kestiva-hub");
}

TEST_F(LumbetReaderTest, SetAsideMarksTheMessagePublishesAndCountsTheMailbox) {
  const int64_t spam = AddFolder("Junk", "spam");
  AddMail("m1");
  AddMail("m2");
  AddMail("junk", "ann@example.org", "", spam);
  AddMail("nomid", "ann@example.org", "", 0, "-");
  // The mark is kept in whole seconds, so the expected time is floored first: a clock at
  // 12:00:00.750 gives 12:00:00 in the record and milliseconds ending in 000 in the answer.
  const std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  const int64_t at_ms = UnixMillis(*ParseRFC3339(at));

  // Marked first so that the next answer must count 2, which shows that the count covers the
  // mailbox and not just the message in the command.
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "m2"}, {"on", true}})["ok"], true);
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "m1"}, {"on", true}}),
            json({{"ok", true}, {"setAside", true}, {"setAsideAt", at_ms}, {"setAsideCount", 2}}));
  EXPECT_TRUE(SetAside("m1"));
  auto rec = Record("email_set_aside", MailKey("m1"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->deleted);
  EXPECT_EQ(rec->payload, json({{"set_aside_at", at}}));

  // Spam refuses; taking a message in Spam out of set aside does not.
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "junk"}, {"on", true}}),
            Refusal("You cannot set aside mail in Trash or Spam."));
  EXPECT_FALSE(SetAside("junk"));
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "junk"}, {"on", false}})["ok"], true);

  // Taken out again: a deletion over the live record.
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "m1"}, {"on", false}}),
            json({{"ok", true}, {"setAside", false}, {"setAsideCount", 1}}));
  EXPECT_FALSE(SetAside("m1"));
  // The record stays in the store as a deletion instead of vanishing, so that other devices can
  // learn the mark is gone. m2 is still set aside, hence the count of 1 above.
  EXPECT_TRUE(Record("email_set_aside", MailKey("m1"))->deleted);

  // Set aside only here and never published (no Message-ID), or never
  // published at all: taking it out writes nothing.
  const size_t calls = RecordCalls();
  // The record key is built from the Message-ID, so this message can be marked on the hub but has
  // no key to publish under. Neither setting the mark nor clearing it may reach the store.
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "nomid"}, {"on", true}})["ok"], true);
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "nomid"}, {"on", false}})["ok"], true);
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "junk"}, {"on", false}})["ok"], true);
  EXPECT_EQ(RecordCalls(), calls);
}

TEST_F(LumbetReaderTest, NotesAreStoredAsSentUpToTheirLimit) {
  AddMail("m1");
  // The limit counts characters, not bytes: 4000 of the two-byte "é" are 8000 bytes and fit, while
  // one more "x" makes 4001 characters and is refused.
  std::string four_thousand;
  for (int i = 0; i < 4000; ++i) four_thousand += "é";
  struct Case {
    std::string name, note;
    json answer;
    std::string stored;
    std::optional<json> record;  // nullopt: a deletion
  } cases[] = {
      {"leading spaces kept", "  call back", json({{"ok", true}, {"note", "  call back"}, {"hasNote", true}}),
       "  call back", json({{"note", "  call back"}})},
      {"4000 two-byte characters", four_thousand, json({{"ok", true}, {"note", four_thousand}, {"hasNote", true}}),
       four_thousand, json({{"note", four_thousand}})},
      {"4001 refuse and keep the note", four_thousand + "x",
       Refusal("This note is too long. Make it shorter than 4000 characters."), four_thousand,
       json({{"note", four_thousand}})},
      {"only spaces clear it", " \t ", json({{"ok", true}, {"note", ""}, {"hasNote", false}}), "", std::nullopt},
  };
  // The cases run in order on one message. The refused one expects the note and the record left by
  // the case before it, and the last clears what that one kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call({{"type", "note_set"}, {"emailId", "m1"}, {"note", c.note}}), c.answer);
    EXPECT_EQ(Note("m1"), c.stored);
    auto rec = Record("email_notes", MailKey("m1"));
    ASSERT_TRUE(rec);
    if (c.record) {
      EXPECT_FALSE(rec->deleted);
      EXPECT_EQ(rec->payload, *c.record);
    } else {
      EXPECT_TRUE(rec->deleted);
    }
  }
  // The hub's own replay finds the record applied.
  db::Row r = us_->db->QueryRow("SELECT hlc FROM metasync_applied_hlc WHERE namespace = ? AND logical_key = ?",
                                {"email_notes", MailKey("m1")});
  ASSERT_TRUE(r.ok());
  // The last case cleared the note, so this is the clock of the deletion. It has to match exactly,
  // since an older applied clock would make the hub's own record look new.
  EXPECT_EQ(r.Text(0), Record("email_notes", MailKey("m1"))->hlc);
}

TEST_F(LumbetReaderTest, TheSetAsideListAnswersAtMostTwoHundred) {
  for (int i = 0; i < 250; ++i) {
    const std::string id = "m" + std::to_string(i);
    AddMail(id);
    // Marked in the database directly, so the 250 marks publish nothing and only the list command
    // is under test.
    ASSERT_OK(db::SetEmailSetAsideAt(*us_->db, id, true, FormatRFC3339(clock_.Now())));
  }
  auto out = Call({{"type", "set_aside_list"}, {"groupId", group_}});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["items"].size(), 200u);
  // The total counts the items in the answer, not the 250 marked.
  EXPECT_EQ(out["total"], 200);
  for (int64_t bad : {int64_t{0}, group_ + 99}) {
    EXPECT_EQ(Call({{"type", "set_aside_list"}, {"groupId", bad}}), Refusal("unknown mailbox"));
  }
}

TEST_F(LumbetReaderTest, DayLabelsArePublishedBeforeTheyAreApplied) {
  struct Case {
    std::string name, day, label;
    json answer;
    // What the table holds for 2025-02-01 after the case, also when the command named another day.
    // The two refused days expect the forty letters of the case before them, so the order matters.
    std::string stored;
  } cases[] = {
      {"a label", " 2025-02-01 ", "Dentist   at 9", json({{"ok", true}, {"day", "2025-02-01"}, {"label", "Dentist at 9"}}),
       "Dentist at 9"},
      {"fifty characters cut to forty", "2025-02-01", std::string(50, 'a'),
       json({{"ok", true}, {"day", "2025-02-01"}, {"label", std::string(40, 'a')}}), std::string(40, 'a')},
      {"a day not written in full", "2025-2-1", "x", Refusal("Kestiva does not know that day."), std::string(40, 'a')},
      {"a date that does not exist", "2025-02-30", "x", Refusal("Kestiva does not know that day."),
       std::string(40, 'a')},
      {"an empty label clears it", "2025-02-01", "  ", json({{"ok", true}, {"day", "2025-02-01"}, {"label", ""}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The day is trimmed and a run of spaces in the label shrinks to one, so the first case is
    // both answered and stored as "Dentist at 9".
    EXPECT_EQ(Call({{"type", "day_label"}, {"day", c.day}, {"label", c.label}}), c.answer);
    EXPECT_EQ(DayLabel("2025-02-01"), c.stored);
  }
  auto rec = Record("calendar_day_label", "2025-02-01");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->deleted);

  // A store that refuses the write: nothing changes locally.
  ASSERT_EQ(Call({{"type", "day_label"}, {"day", "2025-03-01"}, {"label", "Trip"}})["ok"], true);
  records_.FailNthRecord(1);
  EXPECT_EQ(Call({{"type", "day_label"}, {"day", "2025-03-01"}, {"label", "Home"}}),
            Refusal("Kestiva cannot do that now. Try again later."));
  // Had the label been applied before publishing, the hub would now show "Home" while the store
  // still held "Trip".
  EXPECT_EQ(DayLabel("2025-03-01"), "Trip");
  EXPECT_EQ(Record("calendar_day_label", "2025-03-01")->payload, json({{"label", "Trip"}}));
}

}  // namespace
}  // namespace lumbet_reader_test
}  // namespace kestiva::server::cloudsync
