// Tasks from highlighted mail; see tasks.h.
#include "core/services/triage/tasks.h"

#include <algorithm>

#include "core/agent/readers.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/messages/bodies_table.h"
#include "core/services/triage/candidates.h"

namespace kestiva::services::triage {

namespace {

// Counted in characters; the cut body also gets an ellipsis.
constexpr size_t kBodyChars = 6000;
constexpr int kMaxCalls = 4;

constexpr const char* kExtractPrompt =
    "You read one email that the user has to handle, together with the user's own note about the sender or the "
    "standing rule that makes it matter. Pull out the concrete things the user has to do or track: tasks, "
    "deadlines, forms to return, amounts to pay, dates to remember.\n"
    "Reply with JSON only: {\"tasks\":[{\"text\":\"...\",\"due\":\"...\",\"amount\":\"...\"}]}. \"text\" is the "
    "action in the imperative, under 12 words; \"due\" (optional) is a short date such as a weekday or a calendar "
    "date; \"amount\" (optional) is a sum such as a price.\n"
    "Rules: only real actions or facts to track; an empty list when nothing needs the user, never invented work; "
    "\"text\" is what the user does, never a summary of the email; at most 6 tasks, most important first.";

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// The first n characters (not bytes) of s.
std::string FirstChars(const std::string& s, size_t n) {
  // Reads the length of each UTF-8 character from its first byte: 0xC3 >> 5 is 6, so "é" takes 2
  // bytes. A byte that starts no character counts as one, so the loop always moves on, and the min
  // keeps a character broken off at the end within the string.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++chars;
  }
  return s.substr(0, i);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "aé", 3 bytes long, gives
// 2.
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A missing key and a value that is not a string both give "", so an amount sent as the bare
// number 5 is left out.
std::string Field(const OrderedJson& task, const char* key) {
  auto it = task.find(key);
  return it != task.end() && it->is_string() ? Trimmed(it->get<std::string>()) : "";
}

}  // namespace

// The result points into `directives`, so that vector must outlive it and stay unchanged while it
// is used; null means that none fits. The order of the vector decides between several that fit.
const db::Directive* directiveMatch(const std::vector<db::Directive>& directives, std::string_view sender,
                                    std::string_view subject) {
  std::string text = ToLowerUnicode(std::string(sender) + " " + std::string(subject));
  for (const db::Directive& d : directives) {
    std::string_view rest = d.Matcher;
    while (true) {
      size_t comma = rest.find(',');
      // On the last piece `comma` is npos and substr takes all that is left. "ab, school ,trip"
      // gives "ab", "school" and "trip".
      std::string p = ToLowerUnicode(TrimUnicodeSpace(rest.substr(0, comma)));
      // The length check also keeps out empty pieces, as from "a,,b": an empty string is found in
      // every text and would match all mail.
      if (CharCount(p) > 2 && text.find(p) != std::string::npos) return &d;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return nullptr;
}

std::optional<std::string> matchReason(std::string_view note, const std::vector<db::Directive>& directives,
                                       std::string_view sender, std::string_view subject) {
  std::string n = Trimmed(note);
  // A note wins even when a directive fits as well; the directives are then not searched.
  if (!n.empty()) return "Your note about this sender: " + n;
  const db::Directive* d = directiveMatch(directives, sender, subject);
  if (!d) return std::nullopt;
  std::string spec = Trimmed(d->Spec);
  return "Your standing directive \"" + d->Title + "\": " + (spec.empty() ? d->Title : spec);
}

// Works in two passes: the first picks and orders what is worth reading without calling the model,
// the second spends the calls. Without a completer the result is empty.
std::vector<db::ChecklistItem> extractTasks(const Context& ctx, db::Database& database,
                                            const agent::llm::Completer* completer,
                                            const std::vector<InboxHighlight>& picks,
                                            const std::map<std::string, int64_t>& scores,
                                            const std::vector<highlightCandidate>& candidates,
                                            const std::vector<db::Directive>& directives) {
  std::vector<db::ChecklistItem> out;
  if (!completer) return out;
  struct Eligible {
    // Position in `picks`, kept because sorting separates the entry from its place there.
    size_t idx;
    std::string reason;
    int64_t weight;
  };
  std::vector<Eligible> eligible;
  for (size_t j = 0; j < picks.size(); ++j) {
    const InboxHighlight& pick = picks[j];
    // Picks and candidates are paired by index. If candidates run short, the pick goes on without
    // a note and can still qualify through a directive.
    std::string note = j < candidates.size() ? candidates[j].noteText : "";
    auto reason = matchReason(note, directives, pick.Sender, pick.Subject);
    if (!reason) continue;
    int64_t weight = senderScore(scores, j < candidates.size() ? candidates[j].SenderEmail : "", pick.Sender);
    if (weight < -1) continue;
    eligible.push_back({j, *reason, weight});
  }
  // The stable sort keeps the ranking's order among senders of equal weight.
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const Eligible& a, const Eligible& b) { return a.weight > b.weight; });
  int calls = 0;
  for (const Eligible& e : eligible) {
    // The context is checked before each message, so a cancelled run returns the tasks gathered so
    // far.
    if (calls >= kMaxCalls || ctx.Err()) break;
    const InboxHighlight& pick = picks[e.idx];
    auto body = db::CanonicalBody(database, pick.EmailID);
    // Leaves before `calls` is raised, so the next eligible pick can use that call.
    if (!body || Trimmed(*body).empty()) continue;
    std::string text = *body;
    if (CharCount(text) > kBodyChars) text = FirstChars(text, kBodyChars) + "…";
    text = Trimmed(text);
    agent::llm::CompletionReq req;
    req.SystemPrompt = kExtractPrompt;
    req.Messages.push_back({"user", "WHY THIS MATTERS TO ME:\n" + e.reason + "\n\nTHE EMAIL:\nFrom: " + pick.Sender +
                                        "\nSubject: " + pick.Subject + "\n\n" + text});
    req.MaxTokens = 400;
    req.Temperature = 0.2;
    // Counted before the answer is known: a failed call or a useless answer uses up one of the
    // four as well.
    ++calls;
    auto reply = completer->Complete(ctx, req);
    if (!reply) continue;
    // Models may put words around the JSON, so the object is taken out of the reply before
    // parsing.
    auto parsed = ParseOrderedJSON(agent::extractJSON(reply->Content));
    if (!parsed || !parsed->is_object()) continue;
    auto tasks = parsed->find("tasks");
    if (tasks == parsed->end() || !tasks->is_array()) continue;
    for (const OrderedJson& t : *tasks) {
      if (!t.is_object()) continue;
      db::ChecklistItem item;
      item.Text = Field(t, "text");
      if (item.Text.empty()) continue;
      // Message, sender and subject come from the pick and not from the model's answer, so a task
      // always points to the mail it was read from.
      item.SourceEmailID = pick.EmailID;
      item.Sender = pick.Sender;
      item.Subject = pick.Subject;
      item.Due = Field(t, "due");
      item.Amount = Field(t, "amount");
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace kestiva::services::triage
