// Watches derived from the user's private note on a sender.
#include "core/agent/llm/llm.h"
#include "core/agent/readers.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/services/watch/watch_service.h"

namespace kestiva::services::watch {

namespace {

// Asks a model to turn a free-text note about a sender into a few short watch texts, then stores
// them as that sender's note-derived watches. DeriveSenderWatches makes the call and checks the
// reply without touching the database. RefreshSenderWatchesFromNote runs it first and writes only
// once it has succeeded, so a failed call or an unreadable reply leaves the stored watches as they
// were.
const char kDeriveSystemPrompt[] =
    "You turn the user's private note about one email sender into concrete standing watch instructions: the "
    "specific things the user would want to be told about when new mail from this person arrives, given the user's "
    "own role and the note.\n"
    "Reply with JSON only, in the form {\"watches\":[\"short instruction\", ...]}, with 0 to 4 items; fewer is "
    "better, and only what the note actually implies. Each item names what to flag as a short phrase (a kind of "
    "update, anything about a given body, a decision that needs the user); never restate the note and never "
    "describe the person. A note that implies nothing specific to watch for (keep the sender out of the way, a low "
    "priority contact) gets an empty list.";

// Enforced on the parsed reply because the prompt's "0 to 4 items" does not bind the model; keep
// the two numbers in step.
constexpr size_t kMaxNoteWatches = 4;

}  // namespace

Result<std::vector<std::string>> WatchService::DeriveSenderWatches(const Context& ctx, int64_t group_id,
                                                                   const std::string& sender,
                                                                   const std::string& note) {
  std::vector<std::string> out;
  std::string text(TrimUnicodeSpace(note));
  if (text.empty()) return out;
  // CompleterFor may be unset, and calling an empty std::function throws, hence the test before
  // the call.
  CompleterPtr client = CompleterFor ? CompleterFor(group_id) : nullptr;
  if (!client) return out;
  std::string role;
  if (Persona) {
    if (auto p = Persona(group_id); p) role = std::string(TrimUnicodeSpace(*p));
  }
  if (role.empty()) role = "(not given)";
  agent::llm::CompletionReq req;
  req.SystemPrompt = kDeriveSystemPrompt;
  req.Messages = {{"user", "MY ROLE:\n" + role + "\n\nMY NOTE ABOUT " + sender + ":\n" + text}};
  req.MaxTokens = 300;
  req.Temperature = 0.2;
  auto reply = client->Complete(ctx, req);
  if (!reply) return Fail(reply.error());
  static const Error kUnreadable = Error::New("watch: could not read the derived watches");
  auto j = ParseJSON(agent::extractJSON(reply->Content));
  if (!j || !j->is_object()) return Fail(kUnreadable);
  auto list = j->find("watches");
  if (list == j->end() || !list->is_array()) return Fail(kUnreadable);
  for (const Json& item : *list) {
    // One item of the wrong type rejects the whole reply, while a blank string is merely skipped.
    if (!item.is_string()) return Fail(kUnreadable);
    std::string w(TrimUnicodeSpace(item.get<std::string>()));
    if (w.empty()) continue;
    out.push_back(std::move(w));
    // Counted after the push, so blanks use up no slot. Items past the fourth kept one are not
    // looked at: four good strings followed by a number still succeed.
    if (out.size() == kMaxNoteWatches) break;
  }
  return out;
}

Result<std::vector<db::WatchPrompt>> WatchService::RefreshSenderWatchesFromNote(const Context& ctx, int64_t group_id,
                                                                                const std::string& sender,
                                                                                const std::string& note) {
  if (!DB) return std::vector<db::WatchPrompt>{};
  auto texts = DeriveSenderWatches(ctx, group_id, sender, note);
  if (!texts) return Fail(texts.error());
  if (Error e = db::ReplaceSenderNoteWatches(*DB, group_id, sender, *texts)) return Fail(e);
  // Read back so that the caller gets the stored rows, not just the texts.
  return db::ListSenderNoteWatches(*DB, group_id, sender);
}

}  // namespace kestiva::services::watch
