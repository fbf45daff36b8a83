// Cancelling a waiting send: the message goes back to Drafts as the user
// left it, with every attachment, and is never sent afterwards; a cancel
// that meets a try under way waits for it and tells how it ended. Over a
// real database, the real queue and drainer, and a scripted provider.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/messages/drafts_store.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/operations/operations.h"
#include "core/encryption/base64.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/send/drafts.h"
#include "core/services/send/restore.h"
#include "core/services/send/send.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::send {
namespace {

using operations::testing::Latch;
using operations::testing::QueueTest;

// A 1x1 PNG, as the editor holds a pasted picture.
const std::string kPNG = *encryption::Base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The records the cross-device engine is handed, one line each.
class RecordingSink : public operations::ChangeSink, public operations::SyncedStateReader {
 public:
  Result<std::string> EnqueueChange(const std::string& kind, const std::string& key, const std::string& payload,
                                    bool deleted, const std::string&) override {
    std::lock_guard lk(mu);
    records.push_back(kind + " " + key + (deleted ? " deleted" : " " + payload));
    return std::string("1-0-dev");
  }
  Result<SyncKey> EmailSyncKey(const std::string& email_id) override {
    return SyncKey{"me@example.com", email_id + "@example.com", true, true};
  }
  std::optional<std::string> GetUserSetting(const std::string&, const std::string&) override { return "1"; }
  Result<std::vector<SetAsideRow>> AllSetAsideRows() override { return std::vector<SetAsideRow>{}; }
  Result<std::vector<NoteRow>> AllEmailNotes() override { return std::vector<NoteRow>{}; }
  Result<std::vector<SnoozeRow>> AllUnfiredSnoozes() override { return std::vector<SnoozeRow>{}; }
  Result<std::vector<OverrideRow>> AllManualSplitOverrides() override { return std::vector<OverrideRow>{}; }
  std::vector<std::string> Records() {
    std::lock_guard lk(mu);
    return records;
  }

  std::mutex mu;  // guards records
  std::vector<std::string> records;
};

class CancelTest : public QueueTest {
 protected:
  void Configure(operations::ServiceOptions& o) override {
    o.Synced = &synced_;
    o.RevertCalendarRSVP = [this](const db::SendPayload& p) {
      std::lock_guard lk(mu_);
      reverted_.push_back(p.RSVP ? p.RSVP->ICalUID : "");
      return true;
    };
  }
  void SetUp() override {
    QueueTest::SetUp();
    files_root_ = data_ + "/draft-files";
    const std::string inline_dir = data_ + "/inline";
    ASSERT_EQ(::mkdir(inline_dir.c_str(), 0700), 0);
    waits_->Open();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.events = &events_;
    o.clock = &clock_;
    o.inline_image_dir = inline_dir;
    o.draft_files_dir = files_root_;
    o.on_cancel_wait = [w = waits_] { w->Wait(); };
    send_ = std::make_unique<SendService>(std::move(o));
    ContentHooks hooks;
    hooks.attachment_sources.resolve_path = [this](const std::string& id, const std::string& part) -> Result<std::string> {
      std::lock_guard lk(mu_);
      if (!parts_.contains(id + "/" + part)) return Fail(Error::New("no part " + id + "/" + part));
      return parts_[id + "/" + part];
    };
    send_->SetContentHooks(std::move(hooks));
    drafts_ = std::make_unique<DraftService>(db_, send_.get());
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  SendComposeRequest Compose(const std::string& subject) {
    SendComposeRequest r;
    r.AccountID = a1_;
    r.Subject = subject;
    r.Body = "Plain text\nsecond line";
    r.BodyHtml = "<p>Plain <b>text</b></p><p>second line</p>";
    r.To = {"Ann <ann@x.org>", "bob@x.org"};
    r.Cc = {"cat@x.org"};
    r.Bcc = {"dan@x.org"};
    return r;
  }
  std::string SendOp(const std::string& message_id) {
    db::Row r = db().QueryRow("SELECT id FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {message_id});
    return r.ok() ? r.Text(0) : "";
  }
  std::string RawRef(const std::string& message_id) {
    auto p = db::ParseSendPayload(Field(SendOp(message_id), "payload"));
    return p ? p->RawRef : "";
  }
  std::optional<db::Draft> Draft(const std::string& id) {
    auto d = db::GetDraft(db(), id);
    EXPECT_OK(d);
    return d ? *d : std::nullopt;
  }
  static Json Attached(const db::Draft& d) { return *ParseJSON(d.Attachments); }
  int64_t Copies(const std::string& message_id) {
    return Count("SELECT COUNT(*) FROM emails WHERE message_id = ?", {message_id});
  }
  // A cancel run beside the test, as the window's call runs.
  std::thread CancelInTheBackground(const std::string& message_id, Result<CancelSendResult>& out) {
    return std::thread([this, message_id, &out] { out = send_->CancelSend(Context(), message_id); });
  }

  RecordingSink sink_;
  operations::SyncedChanges synced_{&sink_, &sink_};
  std::string files_root_;
  std::shared_ptr<Latch> waits_ = std::make_shared<Latch>();
  std::unique_ptr<SendService> send_;
  std::unique_ptr<DraftService> drafts_;
  std::mutex mu_;  // guards parts_, reverted_
  std::map<std::string, std::string> parts_;
  std::vector<std::string> reverted_;
};

// However the send waits (its first try not made yet, a back-off after a
// failed try, its mail server away, the sync server away, failed), the
// cancel takes it back whole: what the user wrote, the attachment's bytes
// though its file is gone, and nothing of it is left to be sent.
TEST_F(CancelTest, AWaitingSendGoesBackToDraftsAsItWasLeftAndNeverGoes) {
  const int64_t later = NowMs() + 60000;
  struct Case {
    const char* name;
    std::string row;
    db::Args args;
    bool cloud = false;
  } cases[] = {
      {"its first try not made yet", "", {}},
      {"waiting for its next try", "attempts = 1, last_error = 'smtp: 451 4.7.1 try later', next_attempt_at = ?",
       {later}},
      {"waiting for its mail server", "waiting_server = 1, last_error = 'dial tcp 127.0.0.1:25: connection refused'",
       {}},
      {"waiting for the sync server", "last_error = 'can''t reach the sync server — is it running?', "
                                      "next_attempt_at = ?", {later}, true},
      {"failed", "state = 'failed', attempts = 6, last_error = 'smtp: 554 5.7.1 refused'", {}},
  };
  const std::string bytes = std::string("report\r\n\0\x01\xff", 11) + std::string(5000, 'r');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = ? WHERE id = ?", {c.cloud, a1_}));
    const std::string file = WriteFile("report.bin", bytes);
    auto req = Compose(std::string("Case ") + c.name);
    req.Attachments = {{.Path = file}};
    req.DraftID = "compose:case-" + std::to_string(++n);
    req.RemindAt = "2030-01-01T09:00:00Z";
    auto sent = send_->SendCompose(&req);
    ASSERT_OK(sent);
    const std::string mid = sent->MessageID;
    const std::string ref = RawRef(mid);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(Copies(mid), 1);
    ASSERT_EQ(::unlink(file.c_str()), 0) << "the picked file is gone by the time the user cancels";
    if (!c.row.empty()) SetRow(SendOp(mid), c.row, c.args);

    auto got = send_->CancelSend(Context(), mid);
    ASSERT_OK(got);
    EXPECT_EQ(got->Outcome, "cancelled");
    EXPECT_EQ(got->Message, "Cancelled — it was not sent, and it is back in Drafts as you left it.");
    EXPECT_EQ(got->DraftID, req.DraftID);
    auto d = Draft(req.DraftID);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Mode, "compose");
    EXPECT_EQ(d->AccountID, a1_);
    EXPECT_EQ(d->GroupID, group_);
    EXPECT_EQ(Json::parse(d->ToAddrs), Json(req.To));
    EXPECT_EQ(Json::parse(d->CcAddrs), Json(req.Cc));
    EXPECT_EQ(Json::parse(d->BccAddrs), Json(req.Bcc));
    EXPECT_EQ(d->Subject, req.Subject);
    EXPECT_EQ(d->Body, req.Body);
    EXPECT_EQ(d->BodyHtml, req.BodyHtml);
    EXPECT_EQ(d->SendAt, "");
    EXPECT_NE(d->MessageID, "");
    const Json files = Attached(*d);
    ASSERT_EQ(files.size(), 1u) << files;
    EXPECT_EQ(files[0]["name"], "report.bin");
    EXPECT_EQ(files[0]["size"], bytes.size());
    const std::string path = files[0]["path"];
    EXPECT_EQ(path.rfind(files_root_ + "/", 0), 0u) << path;
    EXPECT_TRUE(ReadFile(path) == bytes) << "the file's bytes came back changed";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(SendOp(mid), "") << "nothing of it is left to be sent";
    EXPECT_FALSE(svc_->Files().loadOutboxRaw(ref)) << "its outbox file is gone";
    EXPECT_EQ(Copies(mid), 0) << "the Sent list shows only what was sent";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze"), 0) << "its reminder went with its copy";
    const auto records = sink_.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].rfind("email_snooze ", 0), 0u) << records[records.size() - 2];
    EXPECT_NE(records[records.size() - 2].find("\"reminder\""), std::string::npos) << records[records.size() - 2];
    EXPECT_EQ(records.back(), records[records.size() - 2].substr(0, records[records.size() - 2].find(' ', 13)) +
                                  " deleted")
        << "the other devices drop the reminder too";
    auto gone = events_.Named("send:discarded");
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.back().payload["messageId"], mid);
    auto again = send_->CancelSend(Context(), mid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "cancel send: no waiting send for " + mid);
  }
  // The drainer finds nothing of them when it looks.
  auto looks = std::make_shared<std::atomic<int>>(0);
  operations::DrainerOptions o;
  o.on_look = [looks](bool) { ++*looks; };
  StartDrainer(o);
  ASSERT_TRUE(WaitUntil([&] { return looks->load() > 0; }));
  ASSERT_TRUE(drainer_->Stop());
  EXPECT_EQ(script_->CountPrefix("send "), 0) << "a cancelled send never goes";
}

// A reply whose attachments came from everywhere: a picked file, a part
// carried from a stored message, a picture pasted into the text. All come
// back (the files as files of the draft, the picture in the text where it
// was), and the draft sent again carries them all.
TEST_F(CancelTest, AttachmentsOfEverySourceComeBackAndGoWithTheDraft) {
  AddMessage("parent", inbox_, 5, "parent@x.org");
  ASSERT_OK(db().Exec("UPDATE emails SET subject = 'Plan', sender_email = 'ann@x.org' WHERE id = 'parent'"));
  const std::string photo = WriteFile("photo.jpg", "\xff\xd8\xff jpeg bytes");
  {
    std::lock_guard lk(mu_);
    parts_["parent/2"] = WriteFile("notes.txt", "hello notes");
  }
  SendReplyRequest req;
  req.ParentEmailID = "parent";
  req.Mode = "reply";
  req.To = {"ann@x.org"};
  req.Body = "Look at these";
  req.BodyHtml = "<p>Look at these</p><img src=\"data:image/png;base64," + encryption::Base64Encode(kPNG) + "\">";
  req.Attachments = {{.Path = photo}, {.SourceEmailID = "parent", .PartNum = "2", .Filename = "notes.txt"}};
  req.DraftID = "reply:parent:reply";
  auto sent = send_->SendReply(&req);
  ASSERT_OK(sent);
  // Neither source is there any more: only the outbox holds the bytes.
  ASSERT_EQ(::unlink(photo.c_str()), 0);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(::unlink(parts_["parent/2"].c_str()), 0);
    parts_.clear();
  }

  auto got = send_->CancelSend(Context(), sent->MessageID);
  ASSERT_OK(got);
  ASSERT_EQ(got->Outcome, "cancelled");
  auto d = Draft("reply:parent:reply");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Mode, "reply");
  EXPECT_EQ(d->ParentEmailID, "parent");
  EXPECT_EQ(d->Subject, "Re: Plan");
  EXPECT_EQ(d->Body, "Look at these");
  EXPECT_NE(d->BodyHtml.find("src=\"data:image/png;base64," + encryption::Base64Encode(kPNG) + "\""),
            std::string::npos)
      << d->BodyHtml;
  EXPECT_EQ(d->BodyHtml.find("cid:"), std::string::npos) << d->BodyHtml;
  const Json files = Attached(*d);
  ASSERT_EQ(files.size(), 2u) << files;
  EXPECT_EQ(files[0]["name"], "photo.jpg");
  EXPECT_EQ(ReadFile(files[0]["path"]), "\xff\xd8\xff jpeg bytes");
  EXPECT_EQ(files[1]["name"], "notes.txt");
  EXPECT_EQ(ReadFile(files[1]["path"]), "hello notes");

  // Sent again from the draft: the three parts go out once more.
  auto again = replyRequestFromDraft(*d);
  ASSERT_TRUE(again);
  auto resent = send_->SendReply(&*again);
  ASSERT_OK(resent);
  auto raw = svc_->Files().loadOutboxRaw(RawRef(resent->MessageID));
  ASSERT_OK(raw);
  auto msg = ReadOutboxMessage(*raw);
  ASSERT_OK(msg);
  std::map<std::string, std::string> parts;
  for (const auto& p : msg->Parts) parts[p.MIMEType] = p.Bytes;
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["image/png"], kPNG);
  EXPECT_EQ(parts["image/jpeg"], "\xff\xd8\xff jpeg bytes");
  EXPECT_EQ(parts["text/plain"], "hello notes");
  EXPECT_NE(msg->HTML.find("cid:"), std::string::npos) << "the picture is inline again";
  // The draft's files went once the draft was sent and deleted.
  ASSERT_OK(drafts_->DeleteDraft(d->ID));
  EXPECT_NE(::access(std::string(files[0]["path"]).c_str(), F_OK), 0);
}

// A restored draft's files go when nothing refers to them any more: one
// the user takes off the draft goes with the save, the rest with the
// draft, except what a send still to go reads (one the sync server builds
// from its files). The sweep at start removes what earlier runs left and
// nothing that a draft or an unsent send names.
TEST_F(CancelTest, ADraftsFilesGoOnceNothingRefersToThem) {
  auto req = Compose("Files");
  req.DraftID = "compose:files";
  req.Attachments = {{.Path = WriteFile("keep.txt", "kept")}, {.Path = WriteFile("drop.txt", "dropped")},
                     {.Path = WriteFile("hub.txt", "read by the hub")}};
  auto sent = send_->SendCompose(&req);
  ASSERT_OK(sent);
  auto cancelled = send_->CancelSend(Context(), sent->MessageID);
  ASSERT_OK(cancelled);
  ASSERT_EQ(cancelled->Outcome, "cancelled");
  auto d = Draft("compose:files");
  ASSERT_TRUE(d);
  const Json files = Attached(*d);
  ASSERT_EQ(files.size(), 3u) << files;
  const std::string keep = files[0]["path"], drop = files[1]["path"], hub = files[2]["path"];
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };

  // The user takes one file off: the save removes it, and only it.
  db::Draft edited = *d;
  edited.Attachments = DumpJSON(Json::array({files[0], files[2]}));
  ASSERT_OK(drafts_->SaveDraft(edited));
  EXPECT_FALSE(exists(drop));
  EXPECT_TRUE(exists(keep));
  EXPECT_TRUE(exists(hub));

  // A send the sync server is to build reads its file when it goes: the
  // draft's discard leaves that one.
  db::StructuredSend form;
  form.Kind = "new";
  form.AccountEmail = "me@x.org";
  db::StructuredAttachment from_file;
  from_file.LocalPath = hub;
  from_file.Filename = "hub.txt";
  form.Attachments = {from_file};
  Enqueue("hub-send@x", db::kOpSend, db::SendPayloadStructuredJSON("ref-hub", {"ann@x.org"}, "Sent", form), a1_,
          "hub-send@x");
  ASSERT_OK(drafts_->DeleteDraft(d->ID));
  EXPECT_FALSE(exists(keep));
  EXPECT_TRUE(exists(hub));

  // Left by earlier runs: a folder no draft names, beside one another
  // draft names.
  const std::string old_dir = files_root_ + "/0123456789abcdef";
  ASSERT_EQ(::mkdir(old_dir.c_str(), 0700), 0);
  const std::string orphan = old_dir + "/taken-off.txt";
  std::ofstream(orphan) << "left behind";
  const std::string other_dir = files_root_ + "/fedcba9876543210";
  ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0);
  const std::string named = other_dir + "/named.txt";
  std::ofstream(named) << "still in a draft";
  db::Draft other;
  other.ID = "compose:other";
  other.AccountID = a1_;
  other.GroupID = group_;
  other.Mode = "compose";
  // Named by a path of another spelling, as a data folder given by a
  // different path would name it.
  other.Attachments = DumpJSON(Json::array({{{"name", "named.txt"}, {"path", other_dir + "/./named.txt"}}}));
  ASSERT_OK(db::UpsertDraft(db(), other));

  auto swept = drafts_->SweepDraftFiles();
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_FALSE(exists(orphan));
  EXPECT_FALSE(exists(old_dir)) << "its emptied folder goes too";
  EXPECT_TRUE(exists(named));
  EXPECT_TRUE(exists(hub)) << "the unsent send still reads it";

  // Once that send is no longer waiting, the next sweep takes its file.
  SetRow(SendOp("hub-send@x"), "state = 'confirmed'");
  swept = drafts_->SweepDraftFiles();
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_FALSE(exists(hub));
  EXPECT_TRUE(exists(named));
}

// A cancel that meets a try under way waits for it, and says truthfully
// what became of the message.
TEST_F(CancelTest, ACancelDuringATryWaitsForItAndSaysWhetherItWent) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> ends;
    std::string outcome;
    bool draft;
  } cases[] = {
      {"the server took it", [] { return Result<std::string>(std::string()); }, "sent", false},
      {"the try could not reach the server",
       [] { return Result<std::string>(Fail(Error::New("smtp dial: dial tcp 127.0.0.1:587: connection refused"))); },
       "cancelled", true},
      {"the connection ended once the server had the message",
       [] { return Result<std::string>(Fail(Wrap("send", smtp::ErrDeliveryOutcomeUnknown))); }, "maybe_sent", false},
  };
  StartDrainer();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Latch>();
    script_->send = [gate, &c](const Context&, auto&, auto&, auto&) -> Result<std::string> {
      gate->Wait();
      return c.ends();
    };
    auto req = Compose(std::string("Try ") + c.name);
    req.DraftID = "compose:try-" + std::to_string(++n);
    auto sent = send_->SendCompose(&req);
    ASSERT_OK(sent);
    ASSERT_TRUE(gate->WaitForWaiter()) << "the try never started";
    const int waits_before = [&] {
      std::lock_guard lk(waits_->mu);
      return waits_->waiting;
    }();
    Result<CancelSendResult> got = Fail(Error::New("not run"));
    std::thread cancel = CancelInTheBackground(sent->MessageID, got);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(waits_->mu);
      return waits_->waiting > waits_before;
    })) << "the cancel did not wait for the try";
    gate->Open();
    cancel.join();
    ASSERT_OK(got);
    EXPECT_EQ(got->Outcome, c.outcome) << got->Message;
    EXPECT_EQ(Draft(req.DraftID).has_value(), c.draft);
    EXPECT_EQ(script_->CountPrefix("send " + sent->MessageID), 1);
    if (c.outcome == "sent") {
      EXPECT_EQ(got->Message, "Too late to cancel — it was already sent. It is in Sent.");
      EXPECT_EQ(Copies(sent->MessageID), 1) << "it stays in Sent";
    }
    if (c.outcome == "cancelled") {
      EXPECT_EQ(got->Message,
                "Cancelled — the try under way ended without sending it, and it is back in Drafts as you left it.");
      EXPECT_EQ(SendOp(sent->MessageID), "");
    }
    if (c.outcome == "maybe_sent") {
      // Nothing changed: the Outbox keeps it, and the user may still take
      // it back knowing that it may be out.
      EXPECT_NE(got->Message.find("can't tell whether it was sent"), std::string::npos) << got->Message;
      EXPECT_NE(got->Detail.find("send outcome unknown"), std::string::npos) << got->Detail;
      EXPECT_EQ(State(SendOp(sent->MessageID)), "failed");
      auto anyway = send_->CancelSend(Context(), sent->MessageID, true);
      ASSERT_OK(anyway);
      EXPECT_EQ(anyway->Outcome, "cancelled");
      EXPECT_TRUE(Draft(req.DraftID));
    }
  }
}

// A send that may have been delivered, sent again after its warning: until
// the new try ends, a cancel still says that it may be out, since the try
// before may have delivered it.
TEST_F(CancelTest, ASendRetriedAfterItMayHaveGoneStillMayHaveGoneUntilItsNextTry) {
  auto req = Compose("Sent again");
  req.DraftID = "compose:again";
  auto sent = send_->SendCompose(&req);
  ASSERT_OK(sent);
  SetRow(SendOp(sent->MessageID), "state = 'failed', attempts = 1, last_error = ?, outcome = ?, data_ended = 1",
         {std::string("send: ") + smtp::ErrDeliveryOutcomeUnknown.Message(),
          std::string(R"({"said":"nothing","protocol":"smtp","stage":"request","handed":true})")});
  ASSERT_OK(send_->RetrySend(sent->MessageID));
  ASSERT_EQ(State(SendOp(sent->MessageID)), "pending");
  auto got = send_->CancelSend(Context(), sent->MessageID);
  ASSERT_OK(got);
  EXPECT_EQ(got->Outcome, "maybe_sent") << got->Message;
  EXPECT_FALSE(Draft(req.DraftID).has_value());
}

// The drainer may claim the send at any moment of the cancel: either the
// message goes and the cancel says so, or it is cancelled and never goes.
TEST_F(CancelTest, ACancelRacingTheDrainerEitherSaysItWentOrStopsItForGood) {
  StartDrainer();
  std::map<std::string, std::string> outcomes;
  for (int i = 0; i < 20; ++i) {
    auto req = Compose("Race " + std::to_string(i));
    auto sent = send_->SendCompose(&req);
    ASSERT_OK(sent);
    auto got = send_->CancelSend(Context(), sent->MessageID);
    ASSERT_OK(got);
    ASSERT_TRUE(got->Outcome == "cancelled" || got->Outcome == "sent") << got->Outcome << ": " << got->Message;
    outcomes[sent->MessageID] = got->Outcome;
  }
  ASSERT_TRUE(WaitUntil([&] {
    return Count("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight')") == 0;
  }));
  ASSERT_TRUE(drainer_->Stop());
  for (const auto& [mid, outcome] : outcomes) {
    EXPECT_EQ(script_->CountPrefix("send " + mid), outcome == "sent" ? 1 : 0) << mid << " " << outcome;
  }
}

// A scheduled draft that was being sent comes back unscheduled, under its
// own id and Message-ID; sent again, the duplicate guard lets it through
// once and refuses a repeat.
TEST_F(CancelTest, TheRestoredDraftGoesOnceWhenSentAgain) {
  db::Draft d;
  d.ID = "compose:later";
  d.AccountID = a1_;
  d.GroupID = group_;
  d.Mode = "compose";
  d.ToAddrs = R"(["ann@x.org"])";
  d.Subject = "Scheduled";
  d.Body = "Sent at nine";
  d.MessageID = "<later-1@x.org>";
  d.SendAt = "2024-01-01T09:00:00Z";
  ASSERT_OK(db::UpsertDraft(db(), d));
  const mailbox::ScheduledDraft due{d.ID, a1_, "compose", "", d.MessageID, d.SendAt};
  ASSERT_TRUE(drafts_->SendScheduledDraft(due).sent);
  ASSERT_OK(db::DeleteDraftRow(db(), d.ID));  // as the ticker does once it is queued

  auto got = send_->CancelSend(Context(), "later-1@x.org");
  ASSERT_OK(got);
  ASSERT_EQ(got->Outcome, "cancelled");
  auto back = Draft(d.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SendAt, "") << "it comes back unscheduled";
  EXPECT_EQ(back->MessageID, d.MessageID);

  ASSERT_TRUE(drafts_->SendScheduledDraft(due).sent) << "the guard lets the restored draft go";
  ASSERT_TRUE(drafts_->SendScheduledDraft(due).sent) << "a repeat counts as the same send";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 1);
  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return State(SendOp("later-1@x.org")) == "confirmed"; }));
  ASSERT_TRUE(drainer_->Stop());
  EXPECT_EQ(script_->CountPrefix("send later-1@x.org"), 1);
}

// An invitation's answer has no draft to go back to: it is dropped, and
// the calendar shows the answer it had before.
TEST_F(CancelTest, ACancelledInvitationAnswerRestoresTheEarlierAnswer) {
  ASSERT_OK(svc_->Files().saveOutboxRaw("rsvp-ref", "From: me@example.com\r\nTo: org@x.org\r\nSubject: Accepted\r\n"
                                                    "Message-ID: <rsvp@x>\r\n\r\nyes\r\n"));
  Enqueue("rsvp@x", db::kOpSend,
          db::SendRSVPPayloadJSON("rsvp-ref", {"org@x.org"}, "Sent", a1_, "uid-1", "", "me@example.com", "ACCEPTED",
                                  "NEEDS-ACTION"),
          a1_, "rsvp@x");
  auto got = send_->CancelSend(Context(), "rsvp@x");
  ASSERT_OK(got);
  EXPECT_EQ(got->Outcome, "cancelled");
  EXPECT_EQ(got->DraftID, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(SendOp("rsvp@x"), "");
  std::lock_guard lk(mu_);
  EXPECT_EQ(reverted_, std::vector<std::string>{"uid-1"});
}

}  // namespace
}  // namespace kestiva::services::send
