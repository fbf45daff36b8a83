/*
 * Carries an action from request to mailbox call. Enqueue trims and checks the kind, then passes
 * it with the ids and params to the injected hook, while registerActionHandlers supplies the
 * callback that later performs each kind. Those callbacks read their params through the small
 * readers at the top and mostly wrap a per-message call in AllAttempted or StopAtFirst, which
 * decide how a failure affects the remaining ids. Each registered handler first passes a shared
 * account check, so a refused action never reaches its own code.
 */
#include "core/services/mailbox/action_service.h"

#include <cmath>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/mailbox/internal.h"

namespace kestiva::services::mailbox {

namespace {

// A non-empty JSON string, else nullopt.
std::optional<std::string> TextParam(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // An empty text counts as missing, so {"thread_id": ""} gets the same "missing params" error as
  // {}.
  if (v.empty()) return std::nullopt;
  return v;
}

// Any JSON string, empty included; "" when absent.
std::string OptionalText(const Json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

// A wrong type reads as false: {"create": 1} and {"create": "true"} both leave the flag off,
// exactly as if the key were absent.
bool FlagParam(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

GroupArg GroupParam(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("group_id");
  if (it == params.end() || !it->is_number()) return std::nullopt;
  // Truncated toward zero, as a page's 7.9 means group 7; a number beyond
  // the 64-bit range names no group (its conversion would be undefined).
  double v = std::trunc(it->get<double>());
  // NaN would pass both comparisons, hence the isfinite test. The bounds are half-open because
  // -2^63 fits in int64_t and 2^63 does not: -1e19 lies below -2^63 (about -9.22e18) and gives no
  // group.
  if (!std::isfinite(v) || v < -0x1p63 || v >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(v);
}

using PerMessage = std::function<Error(const std::string& id)>;

// Every id is tried; the failures are counted and the first one is kept.
ActionHandler AllAttempted(const std::string& kind, PerMessage op) {
  // The handler owns copies of kind and op, so it can be stored after this function returns. An
  // empty id list counts as success.
  return [kind, op](const QueuedAction& a) -> Error {
    int failed = 0;
    Error first;
    for (const auto& id : a.EmailIDs) {
      if (Error err = op(id)) {
        // Every failure is logged here, because the returned error quotes only the first one.
        Logf("action[%s] %s %s: %s", C(a.ID), C(kind), C(id), C(err));
        // Must run before the increment: a zero count is what marks this failure as the first.
        if (!failed) first = err;
        ++failed;
      }
    }
    if (!failed) return Error();
    // With one bad id among three, the text starts "archive: 1 of 3 failed (first: ". Because
    // keeps the first error underneath, so callers can still test for its cause with Is.
    return Because(first, kind + ": " + std::to_string(failed) + " of " + std::to_string(a.EmailIDs.size()) +
                              " failed (first: " + first.Message() + ")");
  };
}

// The first failing id ends the action.
ActionHandler StopAtFirst(const std::string& kind, PerMessage op) {
  return [kind, op](const QueuedAction& a) -> Error {
    // Ids before the failing one stay changed and later ones are not tried; nothing is rolled
    // back. The error names the id, as in "mark_read r2: ".
    for (const auto& id : a.EmailIDs)
      if (Error err = op(id)) return Around(kind + " " + id + ": ", err);
    return Error();
  };
}

}  // namespace

// Neither the ids nor whether the kind has a handler is checked here; the queue's own error is
// returned unwrapped.
Result<EnqueueResult> ActionService::Enqueue(const EnqueueRequest& req) {
  if (!queue_.enqueue) return Fail(Error::New("action service: queue not wired"));
  std::string kind(TrimSpace(req.Kind));
  if (kind.empty()) return Fail(Error::New("action service: missing kind"));
  auto id = queue_.enqueue(kind, req.EmailIDs, req.Params);
  if (!id) return Fail(id.error());
  return EnqueueResult{*id};
}

// Reports 0 when either hook is empty, since calling an empty std::function throws.
int64_t ActionService::QueueDepth() const { return queue_.enqueue && queue_.depth ? queue_.depth() : 0; }

void registerActionHandlers(const std::function<void(const std::string& kind, ActionHandler)>& register_kind,
                            MailboxActions& mail) {
  // Handlers hold this plain pointer, so the mailbox must outlive every handler registered here.
  MailboxActions* m = &mail;
  // An action on mail of an account another device removed from the sync
  // server is refused before any of its messages changes: a handler that
  // goes message by message would otherwise do part of it.
  auto reg = [&](const std::string& kind, ActionHandler h) {
    register_kind(kind, [m, h = std::move(h)](const QueuedAction& a) -> Error {
      // Runs each time the action is executed, not at registration, so it judges the accounts as
      // they are at that moment.
      if (Error err = RefuseIfRemovedElsewhere(m->DB(), a.EmailIDs)) return err;
      return h(a);
    });
  };
  reg("archive",
      AllAttempted("archive", [m](const std::string& id) { return m->moveEmailToFolderType(id, "archive", true); }));
  reg("trash",
      AllAttempted("trash", [m](const std::string& id) { return m->moveEmailToFolderType(id, "trash", false); }));
  reg("mark_spam",
      AllAttempted("mark_spam", [m](const std::string& id) { return m->moveEmailToFolderType(id, "spam", false); }));
  reg("not_spam",
      AllAttempted("not_spam", [m](const std::string& id) { return m->moveEmailToFolderType(id, "inbox", false); }));
  reg("mark_read", StopAtFirst("mark_read", [m](const std::string& id) { return m->MarkEmailRead(id); }));
  reg("mark_unread", StopAtFirst("mark_unread", [m](const std::string& id) { return m->MarkEmailUnread(id); }));
  reg("set_aside", StopAtFirst("set_aside", [m](const std::string& id) {
        SetAsideRequest r{id, true};
        return m->SetAside(&r);
      }));
  reg("unset_aside", StopAtFirst("unset_aside", [m](const std::string& id) {
        SetAsideRequest r{id, false};
        return m->SetAside(&r);
      }));
  // Params are checked before the loop, so a bad request fails whole instead of after some
  // messages were snoozed.
  reg("snooze", [m](const QueuedAction& a) -> Error {
    auto until = TextParam(a.Params, "snooze_until");
    if (!until) return Error::New("snooze: missing params.snooze_until");
    std::string condition = OptionalText(a.Params, "condition");
    // Capturing the two locals by reference works only because the built handler is called at
    // once; storing it would leave dangling references.
    return StopAtFirst("snooze", [m, &until, &condition](const std::string& id) {
      SnoozeRequest r{id, *until, condition};
      return m->Snooze(&r);
    })(a);
  });
  reg("unsnooze", StopAtFirst("unsnooze", [m](const std::string& id) { return m->Unsnooze(id); }));
  reg("move_to_inbox", StopAtFirst("move_to_inbox", [m](const std::string& id) { return m->RestoreToInbox(id); }));
  reg("move_split_inbox", [m](const QueuedAction& a) -> Error {
    auto tab = TextParam(a.Params, "split_inbox_id");
    if (!tab) return Error::New("move_split_inbox: missing params.split_inbox_id");
    MoveEmailRequest r;
    r.SplitInboxID = *tab;
    r.Scope = OptionalText(a.Params, "scope");
    r.AlsoMoveSender = FlagParam(a.Params, "also_move_sender");
    // One request serves all ids, with only EmailID changing. The loop is written out rather than
    // using StopAtFirst so that the error can name the target tab too.
    for (const auto& id : a.EmailIDs) {
      r.EmailID = id;
      if (Error err = m->MoveEmailToSplitInbox(&r)) return Around("move_split_inbox " + id + " → " + *tab + ": ", err);
    }
    return Error();
  });
  reg("mark_flagged", [m](const QueuedAction& a) -> Error {
    // An absent or non-boolean flag means false, which clears the mark rather than leaving it
    // alone.
    bool flagged = FlagParam(a.Params, "flagged");
    return StopAtFirst("mark_flagged",
                       [m, flagged](const std::string& id) { return m->MarkEmailImportant(id, flagged); })(a);
  });
  // The thread and optional group select what moves; the action's EmailIDs matter only to the
  // shared account check.
  reg("archive_thread", [m](const QueuedAction& a) -> Error {
    auto thread = TextParam(a.Params, "thread_id");
    if (!thread) return Error::New("archive_thread: missing params.thread_id");
    return m->moveThreadToFolderType(*thread, GroupParam(a.Params), "archive", true);
  });
  reg("move_folder", [m](const QueuedAction& a) -> Error {
    auto folder = TextParam(a.Params, "folder");
    if (!folder) return Error::New("move_folder: missing params.folder");
    MoveToFolderRequest r;
    // The whole list goes in one request, so neither per-message failure style applies to this
    // kind.
    r.EmailIDs = a.EmailIDs;
    r.Folder = *folder;
    r.Create = FlagParam(a.Params, "create");
    r.KeepInInbox = FlagParam(a.Params, "keep_in_inbox");
    r.Threads = FlagParam(a.Params, "threads");
    r.GroupID = GroupParam(a.Params);
    return m->MoveEmailsToFolder(r);
  });
  reg("trash_thread", [m](const QueuedAction& a) -> Error {
    auto thread = TextParam(a.Params, "thread_id");
    if (!thread) return Error::New("trash_thread: missing params.thread_id");
    return m->moveThreadToFolderType(*thread, GroupParam(a.Params), "trash", false);
  });
  reg("permanently_delete",
      AllAttempted("permanently_delete", [m](const std::string& id) { return m->PermanentlyDeleteEmail(id); }));
}

void from_json(const Json& j, EnqueueRequest& r) {
  // Resetting first keeps values of a reused request from surviving. Fields of the wrong type are
  // skipped, not reported; a missing kind stays empty and Enqueue refuses it.
  r = EnqueueRequest{};
  if (!j.is_object()) return;
  if (auto it = j.find("kind"); it != j.end() && it->is_string()) r.Kind = it->get<std::string>();
  if (auto it = j.find("emailIds"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) r.EmailIDs.push_back(v.get<std::string>());
  if (auto it = j.find("params"); it != j.end() && it->is_object()) r.Params = *it;
}

void to_json(Json& j, const EnqueueResult& r) { j = Json{{"actionId", r.ActionID}}; }

}  // namespace kestiva::services::mailbox
