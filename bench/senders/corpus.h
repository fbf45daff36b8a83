// The generated 200,000-message database of the sender benchmarks (the
// store's and the services').
#pragma once

#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/db/senders/classifications.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/features.h"
#include "core/db/senders/profiles.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db::senderbench {

// Keep this a multiple of 5,000: the tag loop in Generate writes only full batches of that size.
inline constexpr int kMessages = 200000;
// Applied to thread numbers: threads average 2.5 messages, so about 80,000 threads give 800 heavy
// ones with some 2,000 messages, the user's answers included.
inline constexpr int kHeavyEvery = 100;  // every 100th message is from the panel's sender
inline const std::string kHeavy = "heavy@corp.example";

// One group with two accounts; threads of one to four messages over two
// years from 3,000 people, 40 shops and the heavy sender, whom the user
// answers in a third of their threads; every message carries a "tab" tag
// (so the feed has 200,000 entries).
inline void Generate(Database& db) {
  if (bench::Generated(db, kMessages)) return;
  auto run = [&](const std::string& sql, const Args& args = {}) { bench::Exec(db, sql, args); };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a : {1, 2}) {
    run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, ?, "
        "'imap', 'imap.example.com', 993)",
        {a, "me" + std::to_string(a) + "@example.com"});
    run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, 'INBOX', 'inbox')",
        {a * 10, a});
    run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, 'Sent', 'sent')",
        {a * 10 + 1, a});
  }
  // The fixed seed repeats the same mailbox on every generation. One more or one fewer draw
  // anywhere below changes all the data after it.
  std::mt19937 rng(11);
  // Declared outside the batch loop so that a thread cut by a transaction boundary goes on in the
  // next batch with its id, account and sender.
  int thread = 0, left = 0, account = 1;
  std::string tid, sender;
  int64_t when = 0;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 4);
          tid = "<t" + std::to_string(thread) + "@bench>";
          account = 1 + static_cast<int>(rng() % 2);
          sender = thread % kHeavyEvery == 0 ? kHeavy
                   : rng() % 5 == 0          ? "s" + std::to_string(rng() % 40) + "@shop.example"
                                             : "p" + std::to_string(rng() % 3000) + "@example.com";
        }
        // From here on this counts the messages still to come, so the test for the user's own mail
        // is false for the last message of a thread, and a thread of one is never answered.
        --left;
        // Steps of 0 to 7 minutes, 3.5 on average, spread the mailbox over about 700,000 minutes
        // (486 days). Time never runs backwards, but neighbours can share a timestamp.
        when += static_cast<int64_t>(rng() % 8);
        // The user answers the heavy sender's later messages now and then.
        bool mine = left > 0 && sender == kHeavy && rng() % 3 == 0;
        std::string from = mine ? "me" + std::to_string(account) + "@example.com" : sender;
        // Matches the folder ids inserted above: account 2 has its INBOX at 20 and Sent at 21.
        int64_t folder = account * 10 + (mine ? 1 : 0);
        std::string id = "m" + std::to_string(i);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, is_deleted, to_addrs) "
            "VALUES (?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview text', ?, ?, ?, 'imbox', ?, 0, ?)",
            {id, account, folder, i + 1, "<m" + std::to_string(i) + "@bench>", from,
             "Subject of thread " + std::to_string(thread), bench::StampMinutes(when), bench::StampMinutes(when), tid,
             rng() % 3 != 0, "[\"" + (mine ? sender : "me" + std::to_string(account) + "@example.com") + "\"]"});
        if (!r) return r.error();
      }
      return Error();
    }));
  }
  std::vector<FamilyWrite> writes;
  for (int i = 0; i < kMessages; ++i) {
    Classification c;
    // Multiples of 3 go to the feed: m0 and m3 do, m1 and m2 do not.
    c.Tag = i % 3 ? "tab:imbox" : "tab:feed";
    c.Confidence = 1.0;
    writes.push_back({"m" + std::to_string(i), "tab", 2, {c}});
    if (writes.size() == 5000) {
      if (auto n = PutClassificationsBatch(db, writes); !n) bench::Check(n.error());
      writes.clear();
    }
  }
  // The sender panel benchmark reports an error unless this sender is a VIP and has a profile.
  bench::Check(UpsertSenderPreference(db, 1, kHeavy, "vip", "user"));
  bench::Check(UpsertSenderProfileName(db, 1, kHeavy, "Heavy Sender"));
  SenderFeatures f;
  f.GroupID = 1;
  f.SenderEmail = kHeavy;
  // A nominal 200,000 / 100 = 2,000, not a count of the rows generated above.
  f.MessageCount = kMessages / kHeavyEvery;
  bench::Check(UpsertSenderFeatures(db, {f}));
}

}  // namespace kestiva::db::senderbench
