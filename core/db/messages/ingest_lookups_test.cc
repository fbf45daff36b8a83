// The per-batch reads of ingest agree with their one-message counterparts.
#include "core/db/messages/ingest_lookups.h"

#include <gtest/gtest.h>

#include "core/db/messages/threads.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class IngestLookupsTest : public MailStoreTest {};

TEST_F(IngestLookupsTest, GmailThreadsTakeTheOldestStoredThread) {
  Insert({.id = "a2", .thread_id = "T-later", .gmail_thread_id = "G1", .timestamp = "2024-01-02T00:00:00Z"});
  // Ties with a0 on the timestamp, so the uid decides: 8 sorts before 9 and T-uid wins, although
  // a0 is stored last.
  Insert({.id = "a1", .uid = 9, .thread_id = "T-first", .gmail_thread_id = "G1", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a0", .uid = 8, .thread_id = "T-uid", .gmail_thread_id = "G1", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "b0", .gmail_thread_id = "G2", .timestamp = "2020-01-01T00:00:00Z"});  // no thread
  // The older b0 has no thread id to give, so this deleted row supplies the one for G2.
  Insert({.id = "b1", .thread_id = "T-G2", .gmail_thread_id = "G2", .deleted = true});
  // G3 is stored only under another account and must not resolve for this one.
  Insert({.id = "c0", .account = AddAccount("other@example.com"), .thread_id = "T-other", .gmail_thread_id = "G3"});

  // The second G1 and the empty id must add no entry; G9 matches no stored row.
  auto got = LookupThreadIDsByGmailThreadIDs(db(), account_, {"G1", "G2", "G3", "G1", "", "G9"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::unordered_map<std::string, std::string>{{"G1", "T-uid"}, {"G2", "T-G2"}}));
  for (const char* g : {"G1", "G2", "G3", "G9"}) {
    auto one = LookupThreadIDByGmailThreadID(db(), account_, g);
    ASSERT_OK(one);
    // An id absent from the map and a single lookup that found nothing both compare as an empty
    // string.
    EXPECT_EQ(one->found ? one->thread_id : "", got->count(g) ? got->at(g) : "") << g;
  }
}

TEST_F(IngestLookupsTest, MessageIDsWithLiveReplies) {
  Insert({.id = "r1", .message_id = "r1@x", .in_reply_to = "p1@x"});
  Insert({.id = "r2", .message_id = "r2@x", .in_reply_to = "p2@x", .deleted = true});
  Insert({.id = "r3", .message_id = "p3@x", .in_reply_to = "p3@x"});  // answers itself
  // Counts as a reply to p4@x, since without a Message-ID it cannot be answering itself.
  Insert({.id = "r4", .in_reply_to = "p4@x"});                        // no Message-ID of its own
  auto got = MessageIDsWithLiveReplies(db(), account_, {"p1@x", "p2@x", "p3@x", "p4@x", "p5@x"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::unordered_set<std::string>{"p1@x", "p4@x"}));
}

}  // namespace
}  // namespace kestiva::db
