/*
 * Checks how a reason for reading a pick is found and how tasks are drawn from the picks within
 * the limit on model calls. A scripted model takes the place of the real one: it hands out
 * prepared replies in order and records each request, so a test can tell which messages were read
 * and in what sequence. Message bodies go into the fixture's database, since the extraction reads
 * them from there by message id. Picks and candidates are built side by side, because the code
 * under test pairs them by index.
 */
#include "core/services/triage/tasks.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::triage {
namespace {

// Answers each call with the next scripted reply and keeps the requests.
class ScriptedCompleter : public agent::llm::Completer {
 public:
  explicit ScriptedCompleter(std::deque<Result<agent::llm::CompletionResp>> replies) : replies_(std::move(replies)) {}
  // Complete is const in the interface, so the members it changes are mutable. The request is
  // recorded before the script is consulted, so a call beyond the script still shows up in
  // Requests.
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (replies_.empty()) return Fail(Error::New("no reply scripted"));
    auto r = replies_.front();
    replies_.pop_front();
    return r;
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<agent::llm::CompletionResp>> replies_;          // guarded by mu_
  mutable std::vector<agent::llm::CompletionReq> requests_;                 // guarded by mu_
};

agent::llm::CompletionResp Reply(const std::string& content) {
  agent::llm::CompletionResp r;
  r.Content = content;
  return r;
}

db::Directive School() {
  db::Directive d;
  d.Title = "School";
  // Holds one piece that is too short to count, one with spaces around it and one plain, so
  // trimming and the length rule are both exercised.
  d.Matcher = "ab, school ,trip";
  d.Spec = "Forms and payments for the kids' school.";
  return d;
}

TEST(MatchReason, NoteFirstThenTheFirstFittingDirective) {
  std::vector<db::Directive> directives = {School()};
  // The directive fits this subject too, so the result shows that the note goes first and is
  // trimmed.
  EXPECT_EQ(matchReason("  prefers calls ", directives, "Ann", "School trip"),
            "Your note about this sender: prefers calls");
  EXPECT_EQ(matchReason("", directives, "Ann", "The SCHOOL trip"),
            "Your standing directive \"School\": Forms and payments for the kids' school.");
  // A blank Spec falls back to the title, which then appears twice.
  directives[0].Spec = " ";
  EXPECT_EQ(matchReason("", directives, "Ann", "trip"), "Your standing directive \"School\": School");
  // "ab" is too short to count, even though "about" holds it.
  EXPECT_EQ(matchReason("", directives, "Ann", "about lunch"), std::nullopt);
}

class ExtractTasksTest : public db::MailStoreTest {
 protected:
  // Inserts the message first and then its body, under the same id that the pick will carry.
  void Body(const std::string& id, const std::string& text) {
    Insert({.id = id});
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, text}));
  }
  // Sender and subject contain the id, so a recorded request can be traced back to its pick.
  static InboxHighlight Pick(const std::string& id) {
    InboxHighlight h;
    h.EmailID = id;
    h.Sender = "Sender " + id;
    h.Subject = "About " + id;
    return h;
  }
};

// Only picks with a reason are read, the senders the user acts on first and
// never one the user ignores; an empty body costs no call, so four calls
// still reach the fifth eligible pick; what the model answers is kept task
// by task.
TEST_F(ExtractTasksTest, ReadsThePicksThatMatterWithinFourCalls) {
  Body("p3", "Please confirm by Friday.");
  // Longer than the 6000 characters that are sent, so this body has to be cut.
  Body("p4", std::string(7000, 'x'));
  Body("p5", "Body 5");
  Body("p6", "Body 6");
  Body("p2", "Body 2");
  Body("p1", "Body 1");
  Insert({.id = "p0"});  // no body
  std::vector<InboxHighlight> picks;
  std::vector<highlightCandidate> candidates;
  for (const char* id : {"p0", "p1", "p2", "p3", "p4", "p5", "p6"}) {
    picks.push_back(Pick(id));
    highlightCandidate c;
    c.EmailID = id;
    // p1 and p2 have no note. No directive fits p1 either: its subject "About p1" holds only "ab",
    // which is too short, so p1 is not eligible.
    c.noteText = std::string(id) == "p1" || std::string(id) == "p2" ? "" : "matters";
    candidates.push_back(c);
  }
  picks[2].Subject = "School trip";  // a directive fits, but the user ignores the sender
  // The candidates have no address, so these scores are found by the sender's name, in lower case.
  // -2 shuts p2 out, while -1 still lets p3 in, but last. The senders without a score come between
  // p4 and p3, in pick order.
  std::map<std::string, int64_t> scores = {{"sender p2", -2}, {"sender p3", -1}, {"sender p4", 3}};
  // More tasks than the prompt asks for: all eight must come back, as the code does not cut the
  // list.
  std::string eight = "{\"tasks\":[";
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + "{\"text\":\"Task " + std::to_string(i) + "\"}";
  eight += "]}";
  // Replies are used in reading order: p4 gets JSON with words around it and a second task that is
  // blank, p5 an error, p6 text without an object, p3 the eight tasks.
  ScriptedCompleter model({Reply("Sure: {\"tasks\":[{\"text\":\" Pay the fee \",\"amount\":\"$5\"},{\"text\":\" \"}]} ok"),
                           Fail(Error::New("model down")), Reply("no object here"), Reply(eight)});

  auto items = extractTasks(Context(), db(), &model, picks, scores, candidates, {School()});

  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> read;
  for (const auto& r : requests) {
    ASSERT_EQ(r.Messages.size(), 1u);
    const std::string& m = r.Messages[0].Content;
    // Cuts out what stands between "From: " (6 characters) and the end of that line.
    read.push_back(m.substr(m.find("From: ") + 6, m.find('\n', m.find("From: ")) - m.find("From: ") - 6));
    EXPECT_EQ(r.MaxTokens, 400);
  }
  // p0 would come second but has no body, so it makes no request and p3 still gets the fourth
  // call.
  EXPECT_EQ(read, (std::vector<std::string>{"Sender p4", "Sender p5", "Sender p6", "Sender p3"}));
  const std::string& first = requests[0].Messages[0].Content;
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(first.rfind("WHY THIS MATTERS TO ME:\nYour note about this sender: matters\n\nTHE EMAIL:\n", 0), 0u);
  EXPECT_NE(first.find(std::string(6000, 'x') + "…"), std::string::npos);
  // Together with the line above this proves the cut is exact: 6000 in a row are there, 6001 are
  // not.
  EXPECT_EQ(first.find(std::string(6001, 'x')), std::string::npos);

  // One task from p4, whose blank one is dropped, and eight from p3; p5 and p6 add nothing.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].Text, "Pay the fee");
  EXPECT_EQ(items[0].Amount, "$5");
  EXPECT_EQ(items[0].SourceEmailID, "p4");
  EXPECT_EQ(items[0].Sender, "Sender p4");
  EXPECT_EQ(items[8].Text, "Task 7");
  EXPECT_EQ(items[8].SourceEmailID, "p3");
  EXPECT_TRUE(extractTasks(Context(), db(), nullptr, picks, scores, candidates, {}).empty());
}

}  // namespace
}  // namespace kestiva::services::triage
