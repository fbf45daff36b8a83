/*
 * Runs the note, title, header and clip functions against the fixture's database, checking both
 * what they return and what is left in the tables. An Error is true when something failed and a
 * Result is true when it succeeded, so ASSERT_FALSE on a setter and ASSERT_TRUE on a getter both
 * expect success.
 */
#include "core/db/messages/notes.h"

#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class NotesTest : public MailStoreTest {};

TEST_F(NotesTest, NotesFollowTheMessageRow) {
  Insert({.id = "m", .thread_id = "T"});
  ASSERT_FALSE(SetEmailNote(db(), "m", "  call back  "));
  auto note = GetEmailNote(db(), "m");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "  call back  ");  // stored as given

  // Marked deleted: kept, but not listed until the mark is cleared.
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'm'"));
  auto listed = ListEmailNotesByGroup(db(), group_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_deleted = 0 WHERE id = 'm'"));
  listed = ListEmailNotesByGroup(db(), group_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // Spaces and a tab count as blank. The getter would return an empty string for a stored blank
  // too, so the row count below is what proves the delete.
  ASSERT_FALSE(SetEmailNote(db(), "m", " \t "));
  note = GetEmailNote(db(), "m");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes"), 0);

  EXPECT_TRUE(SetEmailNote(db(), "no-such-message", "x"));  // foreign keys hold
  // Puts a note back first, so that the count of 0 after the message is deleted shows the row went
  // with it.
  ASSERT_FALSE(SetEmailNote(db(), "m", "again"));
  ASSERT_TRUE(db().Exec("DELETE FROM emails WHERE id = 'm'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes"), 0);
}

TEST_F(NotesTest, ThreadTitlesAndUnsubscribeHeaders) {
  Insert({.id = "m", .thread_id = "T", .deleted = true});
  ASSERT_FALSE(SetThreadTitle(db(), "T", " Plans "));
  auto title = GetThreadTitle(db(), "T");
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, " Plans ");
  auto listed = ListThreadTitlesByGroup(db(), group_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // every message of the thread is deleted
  // One live message is enough to list the title, though the thread's other message is still
  // deleted.
  Insert({.id = "live", .thread_id = "T"});
  listed = ListThreadTitlesByGroup(db(), group_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Title, " Plans ");
  ASSERT_FALSE(SetThreadTitle(db(), "T", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_titles"), 0);

  ASSERT_TRUE(db().Exec("UPDATE emails SET list_unsubscribe = '<mailto:x@y>' WHERE id = 'live'"));
  auto lu = GetListUnsubscribe(db(), "live");
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->header, "<mailto:x@y>");
  EXPECT_EQ(lu->post, "");
  auto none = GetListUnsubscribe(db(), "nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->header, "");
}

TEST_F(NotesTest, ClipsOrderAndUpsert) {
  // This test stores no message "m", so the insert also shows that a clip does not need its source
  // to exist.
  Clip a{"a", group_, account_, "m", "Subj", "ann@example.com", "quote", ""};
  ASSERT_FALSE(InsertClip(db(), a));
  EXPECT_TRUE(InsertClip(db(), a));  // an existing id fails
  Clip b = a, c = a;
  b.ID = "b";
  b.CreatedAt = "2020-01-01 00:00:00";
  c.ID = "c";
  c.CreatedAt = "2020-01-01 00:00:00";
  ASSERT_FALSE(UpsertClip(db(), b));
  ASSERT_FALSE(UpsertClip(db(), c));
  // "a" was stamped with the current time by InsertClip, so it leads the two clips dated 2020.
  auto list = ListClipsForGroup(db(), group_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[1].ID, "c");  // same time: greater id first
  EXPECT_EQ((*list)[2].ID, "b");

  // "b" already exists, so this takes the conflict branch, where the empty time replaces the 2020
  // one with now.
  b.CreatedAt = "";
  b.Text = "edited";
  ASSERT_FALSE(UpsertClip(db(), b));
  auto got = GetClipByID(db(), "b");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Text, "edited");
  EXPECT_NE((*got)->CreatedAt, "2020-01-01 00:00:00");

  ASSERT_FALSE(DeleteClip(db(), "a"));
  // Deleting an id that is already gone is no error.
  ASSERT_FALSE(DeleteClip(db(), "a"));
  auto gone = GetClipByID(db(), "a");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto n = CountClipsForGroup(db(), group_);
  ASSERT_TRUE(n);
  // Three clips less "a"; the second upsert of "b" added no row.
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace kestiva::db
