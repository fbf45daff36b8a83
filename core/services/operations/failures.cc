// Batched failure reports. See failures.h.
#include "core/services/operations/failures.h"

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/operations/payloads.h"
#include "core/services/operations/errors.h"

namespace kestiva::services::operations {

std::string rsvpReplyFailureMessage(const std::string& summary, const std::string& detail, const std::string& outcome) {
  const std::string what = TrimSpace(summary).empty()
                               ? std::string("the invitation")
                               : "\xE2\x80\x9C" + std::string(CutUTF8(TrimSpace(summary), 120)) + "\xE2\x80\x9D";
  if (sendOutcomeUnknown(outcome, detail)) {
    return "Kestiva couldn't confirm that your answer to " + what +
           " was sent \xE2\x80\x94 it may have reached the organiser, so the invitation keeps your answer. Check "
           "your Sent folder before you retry.";
  }
  if (db::FailedForWantOfSignIn(outcome, detail)) {
    // Which sign-in, for the sentence only: the record said it was refused.
    const char* why = smtpPasswordRefused(detail, outcome) ? "your mail provider refused the password for sending"
                      : ToLowerASCII(detail).find("no sign-in credential") != std::string::npos
                          ? "Kestiva isn't signed in to this account on this device"
                          : "your mail provider no longer accepts this account's sign-in";
    return "Your answer to " + what + " wasn't sent \xE2\x80\x94 " + why +
           ". The invitation is unanswered again; Kestiva sends your answer when you sign in again.";
  }
  std::string why = hubRefusalWhy(detail);
  if (why.empty()) {
    if (std::string reply = smtpRefusal(detail, outcome); !reply.empty()) why = "your mail server refused it: " + reply;
  }
  if (why.empty()) why = askedLaterGivenUp(detail, outcome);
  if (why.empty()) why = sendTrouble(detail);
  if (why.empty()) why = "it failed at every try";
  return "Your answer to " + what + " wasn't sent \xE2\x80\x94 " + why +
         ". The invitation is unanswered again; Retry sends your answer.";
}

nlohmann::json failureItem(const db::Operation& op, const Error& err) {
  std::string detail(CutUTF8(err.Message(), db::kOpLastErrorMax));
  const AttemptOutcome* seen = OutcomeOf(err);
  const std::string outcome = seen ? EncodeAttemptOutcome(*seen) : "";
  // An invitation's reply: this program's own, or one another device
  // handed over.
  std::optional<db::SendRSVPRef> reply;
  if (op.Kind == db::kOpSend) {
    if (auto p = db::ParseSendPayload(op.Payload)) reply = p->RSVP ? p->RSVP : p->HandedReply;
  }
  Json item{{"account_id", op.AccountID},
            {"batch_id", op.BatchID},
            {"kind", op.Kind},
            {"rfc_message_id", op.RFCMessageID},
            {"message", reply ? rsvpReplyFailureMessage(reply->Summary, detail, outcome)
                              : failureMessage(op.Kind, detail, outcome)},
            {"detail", detail},
            {"email_id", op.EmailID}};
  if (reply && !reply->Summary.empty()) item["subject"] = std::string(CutUTF8(reply->Summary, 200));
  // A send that may have been delivered: the page asks before it is sent
  // again.
  if (op.Kind == db::kOpSend && Is(err, errSendOutcomeUnknown)) item["outcome_unknown"] = true;
  // How the try ended, as its transport recorded it: the hub passes it on
  // with its report of a send it could not make, for the device that
  // handed it over to read rather than the words.
  if (!outcome.empty()) item["outcome"] = outcome;
  return item;
}

void emitOpFailures(events::Emitter* emitter, const std::vector<nlohmann::json>& items) {
  if (!emitter || items.empty()) return;
  for (size_t i = 0; i < items.size(); i += kFailureChunk) {
    size_t end = std::min(items.size(), i + kFailureChunk);
    Json chunk = Json::array();
    for (size_t k = i; k < end; ++k) chunk.push_back(items[k]);
    emitter->Emit("operations:failed", Json{{"failures", std::move(chunk)}});
  }
}

// Shared with the timer callback, which may fire after the batcher is gone.
struct opFailureBatcher::State {
  std::function<events::Emitter*()> emitter;
  Duration window;
  Clock* clock;
  std::mutex mu;  // guards pending, timer
  std::vector<Json> pending;
  std::shared_ptr<Timer> timer;

  void Flush() {
    std::vector<Json> items;
    {
      std::lock_guard lk(mu);
      if (timer) {
        timer->Stop();
        timer.reset();
      }
      items.swap(pending);
    }
    if (!items.empty()) emitOpFailures(emitter ? emitter() : nullptr, items);
  }
};

opFailureBatcher::opFailureBatcher(std::function<events::Emitter*()> emitter, Duration window, Clock& clock)
    : s_(std::make_shared<State>()) {
  s_->emitter = std::move(emitter);
  s_->window = window;
  s_->clock = &clock;
}

opFailureBatcher::~opFailureBatcher() {
  std::lock_guard lk(s_->mu);
  if (s_->timer) s_->timer->Stop();
}

void opFailureBatcher::Add(nlohmann::json item) {
  bool full = false;
  {
    std::lock_guard lk(s_->mu);
    s_->pending.push_back(std::move(item));
    full = s_->pending.size() >= kFailureChunk;
    if (!full && !s_->timer) {
      std::weak_ptr<State> weak = s_;
      s_->timer = s_->clock->AfterFunc(s_->window, [weak] {
        if (auto s = weak.lock()) s->Flush();
      });
    }
  }
  if (full) s_->Flush();
}

void opFailureBatcher::Flush() { s_->Flush(); }

}  // namespace kestiva::services::operations
