// What the phone's reader shows around a message ("mail_info") and the
// summary of its conversation ("summarize"). Both only read. After the
// account lookup "mail_info" never fails: each part that cannot be worked
// out only leaves its keys out.
#include <condition_variable>
#include <mutex>

#include "core/base/text.h"
#include "core/db/senders/decisions.h"
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/actionbox/tags.h"
#include "core/services/actionbox/wire.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/wire.h"
#include "core/services/lumbet/reader.h"
#include "core/services/senders/profile.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"

namespace kestiva::server::cloudsync {

namespace {

// A hook that is not set counts as AI off, so a reader without hooks starts no model work.
bool aiOn(const ReaderEnv& env, const LumbetReaderHooks& hooks, int64_t group) {
  return hooks.AIOn && hooks.AIOn(env.userID(), group);
}

// Waits for the message's AI facts at most `wait`; the producer runs on to
// its own deadline and stores what it finds for later readers.
void readerEmailFacts(const ReaderEnv& env, const LumbetReaderHooks& hooks, const db::Account& account,
                      const db::EmailDB& m, const std::string& zone) {
  // The hook identifies the message by its Message-ID, so without one there is nothing to ask for
  // and the answer goes on without a wait.
  if (!hooks.EmailFacts || !m.MessageID || TrimSpace(*m.MessageID).empty()) return;
  // Held by shared_ptr because the waiter may give up first. On the stack, the mutex and flag
  // would be gone when a late producer came to set them.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto g = std::make_shared<gate>();
  // The deadline hangs on the engine's root context and not on the phone's call, so the work can
  // outlast the command that started it.
  auto [ctx, cancel] = WithTimeout(env.engine.root(), kReaderFactsDeadline);
  // The task may outlive this function and its reference parameters, so it captures copies of the
  // hook and of each string.
  auto facts = hooks.EmailFacts;
  const std::string uid = env.userID(), address = account.Email, mid(TrimSpace(*m.MessageID));
  // The init captures are needed because ctx and cancel are structured bindings, which C++ before
  // C++20 does not let a lambda capture by plain name.
  env.engine.spawn([g, ctx = ctx, cancel = cancel, facts, uid, address, mid, zone] {
    facts(ctx, uid, address, mid, zone);
    cancel();
    // The flag is set under the lock, so the waiter cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lk(g->mu);
    g->done = true;
    g->cv.notify_all();
  });
  // Bounded in real time: a slow model never holds the phone longer.
  std::unique_lock lk(g->mu);
  // The predicate covers a producer that finished before the wait began and also spurious
  // wake-ups. The result is dropped because the caller goes on in the same way after a time-out.
  g->cv.wait_for(lk, kReaderFactsWait, [&] { return g->done; });
}

// The parts are gathered in a deliberate order: tags, task and meeting are looked up after the
// wait for the AI facts, so whatever the producer stored in time is already in the database when
// they are read.
Result<std::optional<OrderedJson>> mailInfo(ReaderEnv& env, const LumbetReaderCommand& cmd,
                                            const LumbetReaderHooks& hooks) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto [account, group] = env.emailGroup(*m);
  if (!account) return Fail(readerError(kReaderNoMessage));
  db::Database* d = env.db();
  OrderedJson out;
  out["groupId"] = group;

  const std::string sender = ToLowerASCII(TrimSpace(m->SenderEmail));
  // Mail from the account's own address gets no sender or unsubscribe keys and starts no facts.
  const bool own = EqualFoldASCII(sender, TrimSpace(account->Email));
  if (!sender.empty() && !own) {
    std::string decision;
    // A failed read and a missing preference both leave the decision empty, so the phone finds the
    // key in either case.
    if (auto p = db::GetSenderPreference(*d, account->ID, sender); p && *p) decision = (*p)->Decision;
    OrderedJson s;
    s["email"] = sender;
    s["name"] = std::string(TrimSpace(m->SenderName));
    s["accountId"] = account->ID;
    s["decision"] = decision;
    if (hooks.SenderProfile) {
      // The profile goes through text to become an OrderedJson, the type of the answer around it.
      if (auto profile = hooks.SenderProfile(d, group, sender)) s["profile"] = OrderedJson::parse(profile->dump());
    }
    out["sender"] = std::move(s);
    auto plan = services::lumbet::PlanUnsubscribe(d, m->ID);
    if (!plan.method.empty()) out["unsubscribe"] = OrderedJson{{"method", plan.method}};
  }

  services::senders::SenderProfileService profiles;
  profiles.DB = env.user().DB;
  profiles.clock = &env.engine.clock();
  // Work the service wants to run in the background is dropped here, which keeps this command a
  // plain read.
  profiles.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
  services::actionbox::InboxSuggestions suggestions;
  suggestions.DB = env.user().DB;
  // The suggestion service keeps a bare pointer to the local profiles object, so profiles must be
  // declared first and stay alive as long as it is used.
  suggestions.Profiles = &profiles;
  suggestions.clock = &env.engine.clock();
  // Passes three gates: the lookup worked, it found a suggestion, and the phone has a way to carry
  // it out.
  if (auto s = suggestions.GetEmailSuggestion(group, m->ID); s && *s && lumbetCanAct(**s)) {
    out["suggestion"] = services::actionbox::InboxSuggestionJSON(**s);
  }

  // The read may land between the look for the card and the look at the
  // read's state: a message that was waiting for its read and has neither
  // after them is looked at once more, so that it never shows as having no
  // invitation and none to come.
  const bool was_pending = services::lumbet::LumbetInvitationPending(d, m->ID);
  auto invite = services::lumbet::LumbetInvitationForEmail(env.user().Mail.get(), d, m->ID);
  if (!invite && was_pending) {
    // Still pending means that the phone is told to expect a card. If the read ended in between,
    // the first look may have come just too early, so only then is a second one made.
    if (services::lumbet::LumbetInvitationPending(d, m->ID)) {
      out["invitePending"] = true;
    } else {
      invite = services::lumbet::LumbetInvitationForEmail(env.user().Mail.get(), d, m->ID);
    }
  }
  if (invite) out["invite"] = services::lumbet::ToJSON(*invite);
  const bool ai = aiOn(env, hooks, group);
  // Sent whether true or false, unlike the optional keys around it.
  out["aiOn"] = ai;
  readerNoteAndSetAside(env, m->ID, out);
  if (ai && !own) readerEmailFacts(env, hooks, *account, *m, cmd.timeZone);

  // Read after the facts wait, so that working hours and the task's date start from the current
  // time; both use this one instant.
  const TimePoint now = env.now();
  if (auto chips = services::actionbox::ReaderTagChips(d, m->ID, services::actionbox::WorkingHoursNow(d, now));
      chips && !chips->empty()) {
    out["tags"] = services::actionbox::TagChipsJSON(*chips);
  }
  if (auto task = services::calendar::SuggestTaskForEmailDB(d, m->ID, services::calendar::TaskNow(d, cmd.timeZone, now))) {
    out["taskSuggest"] = services::calendar::EmailTaskSuggestionJSON(*task);
  }
  if (auto meeting = services::calendar::MeetingRequestForEmail(d, m->ID)) {
    if (meeting->IsRequest) {
      out["isRequest"] = true;
      out["meetingPhrase"] = meeting->Phrase;
    }
    // Set for any meeting result, also when the message is not a request.
    out["factsSource"] = meeting->Source;
  }
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> summarize(ReaderEnv& env, const LumbetReaderCommand& cmd,
                                             const LumbetReaderHooks& hooks) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  auto [account, group] = env.emailGroup(*m);
  if (!account) return Fail(readerError(kReaderNoMessage));
  const std::string thread(m->ThreadID ? TrimSpace(*m->ThreadID) : "");
  // Checked before the AI switch, so a message without a conversation gets this refusal even where
  // AI is off.
  if (thread.empty()) return Fail(readerError("This message has no conversation to summarize."));
  // AI being off is a successful answer with its own key, which lets the phone tell it from a
  // summary that failed.
  if (!aiOn(env, hooks, group) || !hooks.ThreadSummary) return std::optional<OrderedJson>(OrderedJson{{"aiOff", true}});
  // Here the deadline hangs on the call's own context and the hook runs inline: a summary is of
  // use only to the caller waiting for it, unlike the facts above.
  auto [ctx, cancel] = WithTimeout(env.call.ctx, kReaderFactsDeadline);
  auto summary = hooks.ThreadSummary(ctx, env.userID(), account->Email, thread);
  cancel();
  // An error and a null summary give the phone the same refusal; only an error has a message to
  // log.
  if (!summary || summary->is_null()) {
    if (!summary) env.logf("lumbet-reader: summarize %s: %s", thread.c_str(), summary.error().Message().c_str());
    return Fail(readerError("Kestiva cannot make a summary now. Try again later."));
  }
  OrderedJson out;
  out["summary"] = std::move(*summary);
  out["threadKey"] = thread;
  return std::optional<OrderedJson>(std::move(out));
}

}  // namespace

bool lumbetCanAct(const services::senders::InboxSuggestionDTO& s) {
  const std::string& k = s.Kind;
  if (k == "make_vip" || k == "follow_up" || k == "remove_vip" || k == "mute_thread" || k == "unsubscribe" ||
      k == "move_to_feed" || k == "bundle_sender" || k == "bundle_subject") {
    return true;
  }
  if (k == "move_to_tab" || k == "arrive_as_read") return !s.TabID.empty();
  if (k == "list_tab" || k == "split_domain") return !TrimSpace(s.SplitQuery).empty();
  return false;
}

void routeInfoCommands(LumbetReader& reader) {
  // The handlers capture the reader and ask it for its hooks at each command, so hooks set after
  // routing still take effect. The reader must outlive its handlers.
  LumbetReader* r = &reader;
  reader.route("mail_info", [r](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return mailInfo(env, cmd, r->hooks());
  });
  reader.route("summarize", [r](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return summarize(env, cmd, r->hooks());
  });
}

}  // namespace kestiva::server::cloudsync
