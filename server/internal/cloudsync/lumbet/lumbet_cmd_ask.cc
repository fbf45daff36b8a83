// Ask answers from the phone. Around every command the executor notes
// whether the command's message sits in an open ask; once the command
// succeeded, the answer it implies (done, aside, dismissed) is stored for
// the conversation and published, so desktops drop the ask too. "No reply
// needed" ("dismiss_ask") also stores the verdict on the ask's group.
// None of this ever changes a command's answer: the user's action has
// already succeeded.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/assistant/assistant.h"
#include "core/services/actionbox/hub_asks.h"
#include "core/services/crossdevice/metasync.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"

namespace kestiva::server::cloudsync {

std::optional<std::pair<std::string, std::string>> lumbetAskAnswerState(std::string_view plain) {
  nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text("type"), email = text("emailId");
  if (TrimSpace(email).empty()) return std::nullopt;
  auto on = j.find("on");
  std::string state;
  if (type == "done" || (type == "triage" && text("action") == "trash")) {
    state = "done";
  } else if (type == "set_aside" && on != j.end() && on->is_boolean() && on->get<bool>()) {
    state = "aside";
  } else if (type == "dismiss_ask") {
    state = "dismissed";
  } else {
    return std::nullopt;
  }
  return std::make_pair(email, state);
}

std::optional<LumbetAskAnswer> lumbetOpenAsk(const LumbetUser& user, std::string_view plain) {
  if (!user.DB) return std::nullopt;
  auto implied = lumbetAskAnswerState(plain);
  if (!implied) return std::nullopt;
  auto open = services::actionbox::OpenAskThread(user.DB, implied->first);
  if (!open || !open->Open) return std::nullopt;
  return LumbetAskAnswer{open->AccountID, open->ThreadKey, implied->second};
}

void publishAskAnswer(const ReaderEnv& env, const LumbetAskAnswer& a) {
  auto recorded = services::actionbox::RecordAskAnswer(*env.db(), a.AccountID, a.ThreadKey, a.State);
  if (!recorded) {
    Logf("cloudsync: lumbet ask answer %s: %s", Quote(a.ThreadKey).c_str(), recorded.error().Message().c_str());
    return;
  }
  if (recorded->DecidedAt.empty()) return;
  auto account = db::GetAccount(*env.db(), a.AccountID);
  if (account && env.user().Records != nullptr) {
    const std::string base = services::crossdevice::LogicalKey(account->Email, a.ThreadKey) + "|";
    std::vector<ReaderRecord> writes;
    // The earlier answer is retracted in the same write that publishes the
    // new one: no device ever sees neither.
    if (!recorded->Prior.empty() && recorded->Prior != a.State) {
      writes.push_back({"thread_ask_state", base + recorded->Prior, true, ""});
    }
    OrderedJson p;
    p["decided_at"] = recorded->DecidedAt;
    writes.push_back({"thread_ask_state", base + a.State, false, DumpJSON(p)});
    const TimePoint at = env.now();
    env.withDEK([&](std::string_view dek) {
      if (auto got = env.putRecords(dek, writes, at); !got) {
        Logf("cloudsync: lumbet ask answer: publish %s: %s", a.State.c_str(), got.error().Message().c_str());
      }
    });
  }
  env.afterChange(a.AccountID);
}

namespace {

Result<std::optional<OrderedJson>> dismissAsk(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  std::string group(TrimSpace(cmd.askGroup));
  if (group.empty()) group = "reply";
  auto key = db::EmailThreadKey(*env.db(), m->ID);
  if (!key || !*key) return Fail(readerError(kReaderNoMessage));
  auto fb = services::actionbox::RecordHubAskFeedback(*env.db(), (*key)->AccountID, (*key)->ThreadKey, group);
  if (!fb) {
    Logf("cloudsync: lumbet dismiss_ask %s: feedback: %s", Quote((*key)->ThreadKey).c_str(),
         fb.error().Message().c_str());
  } else if (!fb->Key.empty() && env.user().Records != nullptr) {
    env.withDEK([&](std::string_view dek) {
      if (Error e = env.putRecord(dek, {"ask_feedback", fb->Key, false, fb->Payload}, env.now())) {
        Logf("cloudsync: lumbet dismiss_ask: publish feedback: %s", e.Message().c_str());
      }
    });
  }
  return std::optional<OrderedJson>(OrderedJson{{"dismissed", true}});
}

}  // namespace

void routeAskCommands(LumbetReader& reader) { reader.route("dismiss_ask", dismissAsk); }

}  // namespace kestiva::server::cloudsync
