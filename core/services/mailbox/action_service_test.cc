// The queued action kinds: strict reading of params, the two per-message
// styles (all attempted, stop at first failure), and Enqueue's own checks.
#include "core/services/mailbox/action_service.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

// Collects the registered handlers in a map and calls them directly, so the kinds are tested
// against the fixture's mailbox with no queue or worker involved.
class ActionKindsTest : public MailboxTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the registration below dereferences svc_.
    MailboxTest::SetUp();
    registerActionHandlers(
        [this](const std::string& kind, ActionHandler h) {
          // Kept apart from the map, which sorts its keys and would hide both the registration
          // order and a kind registered twice.
          order_.push_back(kind);
          handlers_[kind] = std::move(h);
        },
        *svc_);
  }
  // Replaces the folder move with a recorder that always succeeds, so tests inspect the request
  // the handler built, not a moved message.
  void Tune(Options& o) override {
    o.move_emails_to_folder = [this](const MoveToFolderRequest& r) {
      folder_moves_.push_back(r);
      return Error();
    };
  }
  Error Run(const std::string& kind, std::vector<std::string> ids, const std::string& params) {
    QueuedAction a;
    a.ID = "act-1";
    a.Kind = kind;
    a.EmailIDs = std::move(ids);
    a.Params = Json::parse(params);
    // Using at() makes an unregistered kind throw, where operator[] would insert an empty handler.
    return handlers_.at(kind)(a);
  }
  std::vector<std::string> order_;
  std::map<std::string, ActionHandler> handlers_;
  std::vector<MoveToFolderRequest> folder_moves_;
};

TEST_F(ActionKindsTest, SeventeenKindsInTheirOrder) {
  EXPECT_EQ(order_, (std::vector<std::string>{"archive", "trash", "mark_spam", "not_spam", "mark_read", "mark_unread",
                                              "set_aside", "unset_aside", "snooze", "unsnooze", "move_to_inbox",
                                              "move_split_inbox", "mark_flagged", "archive_thread", "move_folder",
                                              "trash_thread", "permanently_delete"}));
}

// A required param that is missing, null, of another type or an empty
// text fails the whole action before any message is touched.
TEST_F(ActionKindsTest, RequiredParamsAreReadStrictly) {
  struct Case {
    const char* kind;
    const char* params;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"snooze", R"({})", "snooze: missing params.snooze_until"},
      {"snooze", R"({"snooze_until": 1700000000})", "snooze: missing params.snooze_until"},
      {"snooze", R"({"snooze_until": ""})", "snooze: missing params.snooze_until"},
      {"snooze", R"({"snooze_until": null})", "snooze: missing params.snooze_until"},
      {"move_split_inbox", R"({"split_inbox_id": true})", "move_split_inbox: missing params.split_inbox_id"},
      {"move_split_inbox", R"({})", "move_split_inbox: missing params.split_inbox_id"},
      {"archive_thread", R"({"thread_id": ["T"]})", "archive_thread: missing params.thread_id"},
      {"trash_thread", R"({"thread_id": ""})", "trash_thread: missing params.thread_id"},
      {"move_folder", R"({"folder": 3})", "move_folder: missing params.folder"},
      {"move_folder", R"({"create": true})", "move_folder: missing params.folder"},
  };
  // The message belongs to thread "T" so that there is real mail an action could change if its
  // param check let it through.
  Add("m1", 0, "T");
  for (const auto& c : cases) {
    Error err = Run(c.kind, {"m1"}, c.params);
    EXPECT_EQ(err.Message(), c.error) << c.kind << " " << c.params;
  }
  // Between them these checks cover the possible traces: operations queued for the server, snooze
  // rows, and requests handed to the folder-move recorder.
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze"), 0);
  EXPECT_TRUE(folder_moves_.empty());
}

TEST_F(ActionKindsTest, FlagsCountOnlyAsJSONBooleansAndGroupsOnlyAsNumbers) {
  Add("m1");
  // Starts from a set mark, so that clearing it can be told apart from doing nothing.
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_important = 1 WHERE id = 'm1'"));
  ASSERT_OK(Run("mark_flagged", {"m1"}, R"({"flagged": "true"})"));
  EXPECT_EQ(Col("m1", "is_important"), "0") << "the text \"true\" is no flag: the mark is cleared";
  ASSERT_OK(Run("mark_flagged", {"m1"}, R"({"flagged": true})"));
  EXPECT_EQ(Col("m1", "is_important"), "1");

  // Mixes usable and unusable values in one call: the number 1 is no boolean, so Create stays
  // false, while 7.9 is truncated to group 7. "m2" needs no row because the recorder stands in for
  // the move.
  ASSERT_OK(Run("move_folder", {"m1", "m2"}, R"({"folder": "Receipts", "create": 1, "threads": true,
                                               "keep_in_inbox": false, "group_id": 7.9})"));
  ASSERT_OK(Run("move_folder", {"m1"}, R"({"folder": "Receipts", "group_id": "7"})"));
  ASSERT_OK(Run("move_folder", {"m1"}, R"({"folder": "Receipts", "group_id": -1e19})"));
  // Stops the test here on a wrong count, since the lines below index the vector.
  ASSERT_EQ(folder_moves_.size(), 3u);
  EXPECT_EQ(folder_moves_[0].EmailIDs, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(folder_moves_[0].Create);
  EXPECT_TRUE(folder_moves_[0].Threads);
  EXPECT_EQ(folder_moves_[0].GroupID, std::optional<int64_t>(7));
  EXPECT_EQ(folder_moves_[1].GroupID, std::nullopt);
  EXPECT_EQ(folder_moves_[2].GroupID, std::nullopt) << "beyond the 64-bit range: no group, never INT64_MIN";
}

TEST_F(ActionKindsTest, ArchiveTriesEveryMessageAndCountsFailures) {
  Add("a1");
  Add("a3");
  // The bad id sits in the middle: "a3" reaching the archive shows that the loop went on after the
  // failure.
  Error err = Run("archive", {"a1", "missing", "a3"}, "{}");
  ASSERT_TRUE(err);
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("archive: 1 of 3 failed (first: the message is no longer here: ", 0), 0u) << err.Message();
  EXPECT_TRUE(Is(err, db::kErrNoRows));
  EXPECT_EQ(FolderOf("a1"), archive_);
  EXPECT_EQ(FolderOf("a3"), archive_);
}

TEST_F(ActionKindsTest, MarkReadStopsAtTheFirstFailure) {
  Add("r1");
  Add("r3");
  // Makes only the is_read update of r2 fail. Inserting r2 afterwards is unaffected, because the
  // trigger fires on updates alone.
  ASSERT_TRUE(
      db().Exec("CREATE TRIGGER refuse_r2 BEFORE UPDATE OF is_read ON emails WHEN NEW.id = 'r2' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Add("r2");
  Error err = Run("mark_read", {"r1", "r2", "r3"}, "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mark_read r2: ", 0), 0u) << err.Message();
  EXPECT_EQ(Col("r1", "is_read"), "1");
  // r3 could have been marked, so its unread state shows that it was never tried.
  EXPECT_EQ(Col("r3", "is_read"), "0");
}

TEST_F(ActionKindsTest, SnoozeWithoutConditionUsesTheDefault) {
  Add("s1");
  // The number 5 is not a text, so the handler passes an empty condition and the stored row ends
  // up with "always".
  ASSERT_OK(Run("snooze", {"s1"}, R"({"snooze_until": "2200-01-01T10:00:00+02:00", "condition": 5})"));
  db::Row r = db().QueryRow("SELECT snooze_until, condition FROM email_snooze WHERE email_id = 's1'");
  ASSERT_TRUE(r.ok());
  // The time is stored in UTC: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ(r.Text(0), "2200-01-01T08:00:00Z");
  EXPECT_EQ(r.Text(1), "always");
  EXPECT_EQ(FolderOf("s1"), snoozed_);
}

TEST_F(ActionKindsTest, ThreadKindsActWithinTheGroupGiven) {
  Add("t1", 0, "T");
  // A null group_id reads as no group, so the thread is archived without that limit.
  ASSERT_OK(Run("archive_thread", {"t1"}, R"({"thread_id": "T", "group_id": null})"));
  EXPECT_EQ(FolderOf("t1"), archive_);
  Add("t2", 0, "U");
  // Group 999 is a valid number and is passed on; the action succeeds yet moves nothing.
  ASSERT_OK(Run("trash_thread", {"t2"}, R"({"thread_id": "U", "group_id": 999})"));
  EXPECT_EQ(FolderOf("t2"), inbox_) << "a group without active accounts matches nothing";
}

TEST(ActionService, EnqueueTrimsTheKindAndNeedsAQueue) {
  // Empty hooks: Enqueue must return an error and QueueDepth must give 0, without calling either
  // function.
  ActionService unwired({});
  EnqueueRequest req;
  req.Kind = "archive";
  req.EmailIDs = {"m1"};
  EXPECT_EQ(unwired.Enqueue(req).error().Message(), "action service: queue not wired");
  EXPECT_EQ(unwired.QueueDepth(), 0);

  std::vector<std::string> seen;
  ActionQueueHooks hooks;
  hooks.enqueue = [&](const std::string& kind, const std::vector<std::string>& ids,
                      const Json&) -> Result<std::string> {
    // The stub refuses empty id lists itself, which lets the test see that Enqueue forwards them
    // and returns the queue's error unchanged.
    if (ids.empty()) return Fail(Error::New("actions: no email ids"));
    seen.push_back(kind);
    return std::string("a-1");
  };
  hooks.depth = [] { return int64_t{3}; };
  ActionService svc(hooks);
  req.Kind = "  archive \t";
  auto r = svc.Enqueue(req);
  ASSERT_OK(r);
  EXPECT_EQ(r->ActionID, "a-1");
  EXPECT_EQ(seen, (std::vector<std::string>{"archive"}));
  // Whitespace alone trims to nothing and is refused before the hook is called.
  req.Kind = " \n ";
  EXPECT_EQ(svc.Enqueue(req).error().Message(), "action service: missing kind");
  req.Kind = "archive";
  req.EmailIDs.clear();
  EXPECT_EQ(svc.Enqueue(req).error().Message(), "actions: no email ids");
  EXPECT_EQ(svc.QueueDepth(), 3);

  // The number 3 is dropped from the ids while its neighbours stay, and the array given as params
  // is ignored, leaving the default empty object.
  EnqueueRequest parsed = Json::parse(R"({"kind": "snooze", "emailIds": ["a", 3, "b"], "params": [1]})");
  EXPECT_EQ(parsed.EmailIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parsed.Params.is_object());
  EXPECT_EQ(Json(EnqueueResult{"x"}).dump(), R"({"actionId":"x"})");
}

}  // namespace
}  // namespace kestiva::services::mailbox
