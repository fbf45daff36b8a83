// The receipts pass on a small seeded mail database, with batches of 5, two
// batches a pass and a fake clock: a capped walk resumes without reading
// marked mail again and then idles; new mail and a late body are read
// incrementally; mail in the trash is parked and read again once restored;
// MarkDirty and a new account force a full walk; a throwing extractor costs
// only its own message.
#include "core/services/receiptpass/receiptpass.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "core/base/assert_ok.h"
#include "core/db/receipts/receipts.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/receipts/extract/extract.h"

namespace kestiva::services::receiptpass {
namespace {

class ReceiptPassTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    trash_ = AddFolder(account_, "Trash", "trash");
    job_.DB = db_;
    job_.Batch = 5;
    job_.MaxBatches = 2;
    job_.Pause = Duration(1);
    job_.clock = &clock_;
    job_.extract = [this](std::string_view subject, std::string_view name, std::string_view address,
                          std::string_view html, std::string_view text, TimePoint sent) {
      ++reads_[std::string(subject)];
      if (subject == "Receipt that breaks the reader") throw std::runtime_error("bad input");
      return receipts::Extract(subject, name, address, html, text, sent);
    };
  }

  // A receipt for `dollars` whole dollars; with an empty body only its
  // preview holds the amount.
  void Receipt(const std::string& id, int day, int dollars, int64_t folder = 0, bool body = true,
               const std::string& subject = "") {
    const std::string ts = "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z";
    Insert({.id = id, .folder = folder, .subject = subject.empty() ? "Your receipt " + id : subject,
            .sender = "billing@shop.example", .timestamp = ts});
    const std::string total = "Total: $" + std::to_string(dollars) + ".00";
    ASSERT_OK(db().Exec("UPDATE emails SET preview = ? WHERE id = ?", {total, id}));
    if (body) AddBody(id, total);
  }
  void AddBody(const std::string& id, const std::string& text) {
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')", {id, text}));
  }
  TagPassReport Pass() {
    auto r = job_.RunPass(Context::Background());
    EXPECT_OK(r);
    return r ? *r : TagPassReport{};
  }
  int64_t Amount(const std::string& id) {
    db::Row r = db().QueryRow("SELECT payload FROM receipt_extracts WHERE email_id = ?", {id});
    if (!r.ok()) return -1;
    auto got = receipts::DecodeResult(r.Text(0));
    return got ? got->AmountMinor : -1;
  }
  int64_t Partial(const std::string& id) {
    db::Row r = db().QueryRow("SELECT partial FROM classification_scans WHERE email_id = ? AND pass = 'receipts'", {id});
    return r.ok() ? r.Int64(0) : -1;
  }
  int64_t TimesRead(const std::string& id) { return reads_["Your receipt " + id]; }

  FakeClock clock_;
  ReceiptJob job_;
  int64_t trash_ = 0;
  std::map<std::string, int64_t> reads_;
};

TEST_F(ReceiptPassTest, ACappedWalkResumesWithoutRereadingAndThenIdles) {
  for (int i = 1; i <= 12; ++i) Receipt("r" + std::to_string(i), i, i);
  TagPassReport first = Pass();
  EXPECT_TRUE(first.Capped);
  EXPECT_EQ(first.Batches, 2);
  EXPECT_EQ(first.Scanned, 10);
  EXPECT_EQ(Amount("r12"), 1200) << "newest first";
  EXPECT_EQ(Amount("r1"), -1);

  TagPassReport second = Pass();
  EXPECT_FALSE(second.Capped);
  EXPECT_EQ(second.Scanned, 2);
  EXPECT_EQ(Amount("r1"), 100);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(TimesRead("r" + std::to_string(i)), 1) << i;
  EXPECT_EQ(job_.fullWalks(), 2);
  auto [mark, have] = db::GetReceiptScanMark(db());
  ASSERT_TRUE(have);
  EXPECT_EQ(mark.Accounts, std::vector<int64_t>{account_});
  EXPECT_EQ(mark.FullAt, std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());

  // Nothing new: the idle check returns before any walk.
  const int64_t walks = job_.walks();
  TagPassReport idle = Pass();
  EXPECT_EQ(idle.Scanned, 0);
  EXPECT_EQ(idle.Batches, 0);
  EXPECT_EQ(job_.walks(), walks);
}

TEST_F(ReceiptPassTest, NewMailAndALateBodyAreReadIncrementally) {
  Receipt("r1", 1, 1);
  Pass();
  ASSERT_EQ(job_.fullWalks(), 1);
  // New mail without a body is read from its preview, marked partial.
  Receipt("r2", 2, 3, 0, /*body=*/false);
  TagPassReport inc = Pass();
  EXPECT_EQ(inc.Scanned, 1);
  EXPECT_EQ(job_.fullWalks(), 1) << "incremental, not a full walk";
  EXPECT_EQ(Amount("r2"), 300);
  EXPECT_EQ(Partial("r2"), 1);
  auto [mark, have] = db::GetReceiptScanMark(db());
  ASSERT_TRUE(have);
  EXPECT_EQ(mark.MailRow, Count("SELECT MAX(rowid) FROM emails"));
  // Its body arrives, with the real total: the late-body phase reads it.
  AddBody("r2", "Total: $9.00");
  inc = Pass();
  EXPECT_EQ(inc.Scanned, 1);
  EXPECT_EQ(Amount("r2"), 900);
  EXPECT_EQ(Partial("r2"), 0);
  EXPECT_EQ(TimesRead("r1"), 1);
  EXPECT_EQ(job_.fullWalks(), 1);
}

TEST_F(ReceiptPassTest, TrashParksAndTheReconcileCycleReadsRestoredMail) {
  Receipt("kept", 1, 4);
  Receipt("binned", 2, 5, trash_);
  Pass();
  EXPECT_EQ(Amount("kept"), 400);
  EXPECT_EQ(Amount("binned"), -1);
  EXPECT_EQ(Partial("binned"), 2);
  EXPECT_EQ(TimesRead("binned"), 0);
  // Kept moves to the trash and binned back to the inbox; the next
  // reconcile cycle (ten minutes on) drops one and reads the other.
  ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = 'kept'", {trash_}));
  ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = 'binned'", {inbox_}));
  clock_.Advance(std::chrono::minutes(11));
  Pass();
  EXPECT_EQ(Amount("kept"), -1);
  EXPECT_EQ(Partial("kept"), 2);
  EXPECT_EQ(Amount("binned"), 500);
  EXPECT_EQ(TimesRead("binned"), 1);
}

TEST_F(ReceiptPassTest, DirtyOrANewAccountForcesAFullWalk) {
  Receipt("r1", 1, 1);
  Pass();
  ASSERT_EQ(job_.fullWalks(), 1);
  job_.MarkDirty();
  Pass();
  EXPECT_EQ(job_.fullWalks(), 2);
  EXPECT_EQ(TimesRead("r1"), 1) << "a full walk skips marked mail";

  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Insert({.id = "o1", .account = other, .folder = other_inbox, .subject = "Your receipt o1",
          .sender = "billing@shop.example", .timestamp = "2024-03-05T10:00:00Z"});
  AddBody("o1", "Total: $2.00");
  Pass();
  EXPECT_EQ(job_.fullWalks(), 3);
  EXPECT_EQ(Amount("o1"), 200);
  auto [mark, have] = db::GetReceiptScanMark(db());
  EXPECT_EQ(mark.Accounts, (std::vector<int64_t>{account_, other}));

  // A day after the last full walk, new mail brings the next one.
  clock_.Advance(std::chrono::hours(25));
  Receipt("r2", 2, 2);
  Pass();
  EXPECT_EQ(job_.fullWalks(), 4);
}

TEST_F(ReceiptPassTest, AThrowingExtractorCostsOnlyItsMessage) {
  Receipt("r1", 1, 1);
  Receipt("bad", 2, 2, 0, true, "Receipt that breaks the reader");
  Receipt("r3", 3, 3);
  TagPassReport rep = Pass();
  EXPECT_EQ(rep.Scanned, 3);
  EXPECT_EQ(Amount("r1"), 100);
  EXPECT_EQ(Amount("r3"), 300);
  EXPECT_EQ(Amount("bad"), -1);
  EXPECT_EQ(Partial("bad"), 0) << "marked as read: not offered again";
}

TEST_F(ReceiptPassTest, SentAndDraftsAreNeverReadAndTheBusyCheckStopsThePass) {
  int64_t sent = AddFolder(account_, "Sent", "sent");
  Receipt("mine", 1, 1, sent);
  job_.Busy = [] { return true; };
  TagPassReport busy = Pass();
  EXPECT_TRUE(busy.Yielded);
  EXPECT_EQ(busy.Batches, 0);
  job_.Busy = nullptr;
  Pass();
  EXPECT_EQ(TimesRead("mine"), 0);
  EXPECT_EQ(Partial("mine"), 0);
  EXPECT_EQ(Amount("mine"), -1);
}

}  // namespace
}  // namespace kestiva::services::receiptpass
