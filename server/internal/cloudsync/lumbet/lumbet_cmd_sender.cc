// What the user decides about a sender from the phone: a decision (VIP,
// allow, feed, block), a bundle rule, and the image and tracker switches.
// Each is a set of records of which at most one is live per account and
// sender; the whole change goes to the record store in one write and is
// applied to the hub's database only once that write is stored, so a
// refused write leaves the prior decision both stored and applied.
#include "core/base/text.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/senders/decisions.h"
#include "core/services/crossdevice/metasync.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

struct valueKind {
  const char* ns;
  const char* value;
};
constexpr valueKind kDecisions[] = {
    {"sender_vip", "vip"}, {"sender_block", "block"}, {"sender_allow", "allow"}, {"sender_feed", "feed"}};
constexpr valueKind kBundles[] = {{"bundle_rule_sender", "sender"},
                                  {"bundle_rule_sender_subject", "sender_subject"}};

constexpr std::string_view kNoSender = "This message has no sender address.";
constexpr std::string_view kUnknownChoice = "Kestiva does not know that choice.";

// The message's sender, trimmed and lower-cased; the refusal when it is
// no address.
Result<std::string> senderOf(const db::EmailDB& m) {
  std::string s = ToLowerASCII(TrimSpace(m.SenderEmail));
  if (s.empty() || s.find('@') == std::string::npos) return Fail(readerError(kNoSender));
  return s;
}

// One sender's value among `kinds` replaced by `value` ("" for none): the
// deletions of the others that are live (or, for bundles, in force only
// here), the new live record, one write, and then the local appliers.
template <size_t N>
Result<std::optional<OrderedJson>> replaceValue(ReaderEnv& env, const valueKind (&kinds)[N], const db::EmailDB& m,
                                                const std::string& raw, bool bundles) {
  auto sender = senderOf(m);
  if (!sender) return Fail(sender.error());
  std::string value = ToLowerASCII(TrimSpace(raw));
  if (value == "none") value.clear();
  const valueKind* chosen = nullptr;
  for (const auto& k : kinds) {
    if (value == k.value) chosen = &k;
  }
  if (!value.empty() && chosen == nullptr) return Fail(readerError(kUnknownChoice));
  auto account = db::GetAccount(*env.db(), m.AccountID);
  if (!account) return Fail(readerError(kReaderNoMessage));
  if (EqualFoldASCII(*sender, TrimSpace(account->Email))) {
    return Fail(readerError("This is your own address."));
  }
  if (!env.us) return Fail(readerError(kReaderNotAvailable));

  std::string prior;
  if (bundles) {
    if (auto got = db::BundleRuleMode(*env.db(), account->ID, *sender)) prior = *got;
  } else if (auto got = db::GetSenderPreference(*env.db(), account->ID, *sender); got && *got) {
    prior = (*got)->Decision;
  }
  const std::string key = services::crossdevice::LogicalKey(account->Email, *sender);

  std::vector<ReaderRecord> writes;
  std::vector<const valueKind*> removals;
  for (const auto& k : kinds) {
    if (value == k.value) continue;
    const bool live = env.liveRecord(k.ns, key);
    const bool here = prior == k.value;
    // A bundle rule that only this hub holds still gets its deletion, so
    // no desktop keeps it; a decision never published needs none.
    if (live || (bundles && here)) writes.push_back({k.ns, key, true, ""});
    if (live || here) removals.push_back(&k);
  }
  if (chosen) writes.push_back({chosen->ns, key, false, ""});

  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    auto stored = env.putRecords(dek, writes, env.now());
    if (!stored) failed = stored.error();
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    env.logf("lumbet-reader: %s %s: %s", bundles ? "bundle" : "sender", key.c_str(), failed.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  for (const valueKind* k : removals) {
    if (bundles) {
      userReplay(*env.us).applyInlineRecord({k->ns, key, "", "", true, ""}, false);
    } else {
      userReplay(*env.us).applySenderDecisionRecord(key, k->value, true);
    }
  }
  if (chosen) {
    if (bundles) {
      userReplay(*env.us).applyInlineRecord({chosen->ns, key, "", "", false, ""}, false);
    } else {
      userReplay(*env.us).applySenderDecisionRecord(key, chosen->value, false);
    }
  }
  env.afterChange(account->ID);
  OrderedJson out;
  out["prior"] = prior;
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> senderDecision(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  return replaceValue(env, kDecisions, *m, cmd.decision, false);
}

Result<std::optional<OrderedJson>> bundleRule(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  return replaceValue(env, kBundles, *m, cmd.mode, true);
}

// A switch record written, then applied; `account` 0: no account to name.
Result<std::optional<OrderedJson>> writeSwitch(ReaderEnv& env, const std::string& ns, const std::string& key,
                                               bool deleted, int64_t account) {
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    if (Error e = env.putRecord(dek, {ns, key, deleted, ""}, env.now())) {
      failed = e;
      return;
    }
    userReplay(*env.us).applyInlineRecord({ns, key, "", "", deleted, ""}, false);
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    env.logf("lumbet-reader: %s %s: %s", ns.c_str(), key.c_str(), failed.Message().c_str());
    return Fail(readerError(kReaderNotNow));
  }
  if (account != 0) {
    env.afterChange(account);
  } else {
    env.activity();
  }
  return std::optional<OrderedJson>();
}

Result<std::optional<OrderedJson>> senderSwitch(ReaderEnv& env, const LumbetReaderCommand& cmd, const char* ns) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto sender = senderOf(*m);
  if (!sender) return Fail(sender.error());
  auto account = db::GetAccount(*env.db(), m->AccountID);
  if (!account) return Fail(readerError(kReaderNoMessage));
  return writeSwitch(env, ns, services::crossdevice::LogicalKey(account->Email, *sender), !cmd.on, account->ID);
}

}  // namespace

void routeSenderCommands(LumbetReader& reader) {
  reader.route("sender", senderDecision);
  reader.route("bundle", bundleRule);
  reader.route("images_sender",
               [](ReaderEnv& env, const LumbetReaderCommand& cmd) { return senderSwitch(env, cmd, "sender_images"); });
  reader.route("trackers_sender", [](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return senderSwitch(env, cmd, "sender_trackers");
  });
  // Live "off": remote images are off for all mail.
  reader.route("images_global", [](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return writeSwitch(env, "remote_images", "off", cmd.on, 0);
  });
}

}  // namespace kestiva::server::cloudsync
