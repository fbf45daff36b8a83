// Applying watches to new mail: lenses, match terms and the term path, the
// model path with its hub route, and the findings copied from the hub.
#include <algorithm>
#include <set>

#include "core/agent/llm/llm.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/quoted/quoted.h"
#include "core/services/watch/watch_service.h"

namespace kestiva::services::watch {

namespace {

// Checks recent mail against a group's active watches and records a hit per watch and thread.
// SweepWatches picks the route: with a hub account, an override or a completer it goes to
// EvaluateWatchesWithModel, which tries the hub first and then a local client; otherwise
// EvaluateWatches compares words. Both local routes narrow the watches with LensesFor and skip
// pairs of message and watch already marked as scanned. The routes meet in recordUnlessDismissed,
// which keeps a dismissed thread quiet until a newer message arrives.
int ScopeRank(const std::string& scope) {
  if (scope == "thread") return 0;
  if (scope == "sender" || scope == "sender_note") return 1;
  if (scope == "tab") return 2;
  return 3;
}

// Entries must be lower case, since watchTerms lowers the text before looking words up. Dropping
// filler matters because MatchWatch requires every remaining term: "tell me about the invoice"
// comes down to "invoice" alone.
const std::set<std::string_view>& StopWords() {
  static const std::set<std::string_view> kWords = {
      "the",  "a",    "an",   "and",  "or",    "if",       "me",    "my",   "i",     "is",
      "are",  "was",  "be",   "to",   "of",    "in",       "on",    "for",  "it",    "this",
      "that", "with", "from", "tell", "let",   "know",     "watch", "any",  "when",  "about",
      "anything", "there", "has", "have", "not", "but", "out", "up",  "at",    "by",
      "as",   "we",   "our",  "they", "them",  "do",       "does",  "did",  "get",   "gets"};
  return kWords;
}

// Expects lowered text; an upper-case letter would split a term. The four punctuation marks keep
// something like "q3-report" in one piece.
bool TermChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '@';
}

// Subject, a line break and the preview; the body without its quoted part
// appended when there is one.
std::string TermText(db::Database& db, const db::WatchCandidate& c) {
  std::string text = c.Subject + "\n" + c.Preview;
  // A body that cannot be read is no error here: matching goes on with the subject and preview.
  if (auto body = db::CanonicalBody(db, c.ID); body && !body->empty()) {
    std::string own(TrimUnicodeSpace(quoted::stripQuoted(*body)));
    if (!own.empty()) text += "\n" + own;
  }
  return text;
}

// Limits for the model path, in bytes rather than characters: the first for the message text sent,
// the second for each finding kept from the reply.
constexpr size_t kModelTextBytes = 12000;
constexpr size_t kSaidBytes = 160;

const char kWatchSystemPrompt[] =
    "You check one email against the user's numbered standing instructions (watches). A watch usually tracks an "
    "outcome, a decision or a change the user is waiting for. Include an instruction only when this email is a "
    "material development toward it, not merely on the same topic. A development is one of: a decision, agreement, "
    "approval or rejection; a commitment, an owner or a next step being set; a number, price, quote or estimate; a "
    "date or deadline, or a delay of one; a new blocker, risk or objection; a direct question or request that needs "
    "the user. An email that only discusses, mentions, repeats, acknowledges or continues the topic is no match. "
    "Most emails match nothing, and an empty findings list is the common and correct answer; in doubt, leave the "
    "instruction out.\n"
    "Reply with JSON only, in the form {\"findings\":[{\"n\":1,\"said\":\"...\"}]}. \"said\" states the "
    "development itself (the decision, number, date, blocker or question) in under fifteen words; it never restates "
    "the instruction and never says only that the email is about the topic. Use only the numbers given.";

// Starts with a space because askWatchModel appends it directly to the watch's text on its
// numbered line.
const char kNoisyCaution[] =
    " (the user has often found this watch's matches not useful: include it only for a clear, strong and "
    "unambiguous match; in doubt, leave it out)";

}  // namespace

// Marks an answer that arrived but could not be read. EvaluateWatchesWithModel tests for it to
// skip one message instead of ending the sweep, so a failed call must not be reported with it.
const Error ErrUnusableReply = Error::New("watch: unusable reply");

// Picks the active watches that apply to one message, at most five, narrowest scope first. Only
// the sender is lowered before comparing, so sender keys have to be stored in lower case; thread
// and tab keys must match exactly. An empty message field matches no key, and an unknown scope
// never applies.
std::vector<db::WatchPrompt> LensesFor(const std::vector<db::WatchPrompt>& watches, const std::string& thread_key,
                                       const std::string& sender, const std::string& tab_id) {
  std::vector<db::WatchPrompt> kept;
  std::string sender_lower = ToLowerUnicode(sender);
  for (const db::WatchPrompt& w : watches) {
    if (!w.IsActive) continue;
    bool applies = false;
    if (w.Scope == "thread") {
      applies = !thread_key.empty() && thread_key == w.ScopeKey;
    } else if (w.Scope == "sender" || w.Scope == "sender_note") {
      applies = !sender.empty() && sender_lower == w.ScopeKey;
    } else if (w.Scope == "tab") {
      applies = !tab_id.empty() && tab_id == w.ScopeKey;
    } else if (w.Scope == "group") {
      applies = true;
    }
    if (applies) kept.push_back(w);
  }
  // Stable, so watches of equal rank keep the order of the input list.
  std::stable_sort(kept.begin(), kept.end(), [](const db::WatchPrompt& a, const db::WatchPrompt& b) {
    return ScopeRank(a.Scope) < ScopeRank(b.Scope);
  });
  // Cut after sorting, so the broad scopes fall away first: three group, two tab and one thread
  // watch leave the thread, both tabs and two groups.
  if (kept.size() > 5) kept.resize(5);
  return kept;
}

// Splits a watch's text into distinct search terms in order of first appearance. "Tell me when the
// Q3-report ships." gives "q3-report" and "ships".
std::vector<std::string> watchTerms(std::string_view text) {
  std::string lower = ToLowerUnicode(text);
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string field) {
    // Edge punctuation goes before the length and stop word tests, so "the." is still recognised
    // as a stop word and "ships." equals "ships".
    size_t b = field.find_first_not_of(".-_");
    if (b == std::string::npos) return;
    size_t e = field.find_last_not_of(".-_");
    field = field.substr(b, e - b + 1);
    // The insert stands last so that it runs only for words that passed the other tests; it fails
    // for a repeat, which drops it.
    if (field.size() < 3 || StopWords().count(field) || !seen.insert(field).second) return;
    out.push_back(std::move(field));
  };
  std::string cur;
  for (char c : lower) {
    if (TermChar(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      take(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next term
      // is collected.
      cur.clear();
    }
  }
  // A term that ends the text has no separator after it to trigger take.
  if (!cur.empty()) take(std::move(cur));
  return out;
}

// Every term must occur somewhere in the message, in any order and also inside longer words:
// "ship" is found in "shipping". A watch made only of stop words has no terms and matches nothing,
// rather than everything.
std::pair<std::string, bool> MatchWatch(std::string_view watch_text, std::string_view message_text) {
  std::vector<std::string> terms = watchTerms(watch_text);
  if (terms.empty()) return {"", false};
  std::string lower = ToLowerUnicode(message_text);
  for (const std::string& t : terms) {
    if (lower.find(t) == std::string::npos) return {"", false};
  }
  std::string said = "mentions ";
  // Names at most four terms to keep the finding short, though all of them were required.
  for (size_t i = 0; i < terms.size() && i < 4; ++i) {
    if (i) said += ", ";
    said += terms[i];
  }
  return {said, true};
}

std::vector<db::WatchPrompt> WatchService::unscanned(const std::vector<db::WatchPrompt>& lenses,
                                                     const std::string& email_id) {
  if (lenses.empty()) return lenses;
  auto marks = db::WatchScannedPrompts(*DB, email_id);
  // If the marks cannot be read, all lenses are kept: a repeated check is preferred to a missed
  // one.
  if (!marks) return lenses;
  std::vector<db::WatchPrompt> out;
  for (const auto& w : lenses) {
    if (!marks->count(w.ID)) out.push_back(w);
  }
  return out;
}

// Drops watches that already have a hit in this thread, so the model is not asked about them
// again. A failed lookup keeps the watch.
std::vector<db::WatchPrompt> WatchService::unspoken(const std::vector<db::WatchPrompt>& lenses,
                                                    const std::string& thread_key) {
  std::vector<db::WatchPrompt> out;
  for (const auto& w : lenses) {
    auto has = db::HasWatchHit(*DB, w.ID, thread_key);
    if (has && *has) continue;
    out.push_back(w);
  }
  return out;
}

// A positive account_id narrows the search to that account; zero or less covers all active
// accounts of the group.
Result<std::vector<db::WatchCandidate>> WatchService::candidates(int64_t group_id, int64_t account_id, int limit) {
  auto ids = db::ListActiveAccountIDsByGroup(*DB, group_id);
  if (!ids) return Fail(ids.error());
  if (account_id > 0) {
    // Only an account of the group: another group's mail is not this
    // group's watches' business.
    if (std::find(ids->begin(), ids->end(), account_id) == ids->end()) return std::vector<db::WatchCandidate>{};
    return db::RecentEmailsForWatch(*DB, account_id, limit);
  }
  return db::RecentEmailsForWatchInAccounts(*DB, *ids, limit);
}

// Returns true when a hit was written and false when a dismissal still holds. With a dismissal at
// 10:00, a message from 10:00 or earlier stays out, while one from 10:05 clears the dismissal and
// is recorded.
Result<bool> WatchService::recordUnlessDismissed(int64_t watch_id, const std::string& thread_key,
                                                 const std::string& email_id, const std::string& said,
                                                 const std::string& message_time) {
  auto dismissed = db::WatchDismissedAt(*DB, watch_id, thread_key);
  if (dismissed && !dismissed->empty()) {
    auto at = ParseRFC3339(*dismissed);
    // Without a readable time on both sides the message cannot be shown to be newer, so the
    // dismissal stands.
    auto msg = message_time.empty() ? Result<TimePoint>(Fail(Error::New("no time"))) : ParseRFC3339(message_time);
    if (!at || !msg || *msg <= *at) return false;
    Ignore(db::ClearWatchDismissal(*DB, watch_id, thread_key));
  }
  if (Error e = db::RecordWatchHit(*DB, watch_id, thread_key, email_id, said, "")) return Fail(e);
  return true;
}

// The term path, which needs no model. Returns the number of hits recorded by this run, not the
// number of messages checked.
Result<int> WatchService::EvaluateWatches(int64_t group_id, int64_t account_id, int limit) {
  if (!DB || group_id == 0) return 0;
  auto watches = db::ListWatchPrompts(*DB, group_id, true);
  if (!watches) return Fail(watches.error());
  if (watches->empty()) return 0;
  // An out-of-range limit is replaced by the default, not clamped: 5000 becomes 300, not 2000.
  if (limit < 1 || limit > 2000) limit = 300;
  auto list = candidates(group_id, account_id, limit);
  if (!list) return Fail(list.error());
  int count = 0;
  for (const db::WatchCandidate& c : *list) {
    auto lenses = unscanned(LensesFor(*watches, c.ThreadKey, c.SenderEmail, c.SplitInboxID), c.ID);
    if (lenses.empty()) continue;
    // Built once per message, and only when a watch is left to check, because it reads the body
    // from the database.
    std::string text = TermText(*DB, c);
    for (const db::WatchPrompt& w : lenses) {
      // Marked whatever the outcome, so a pair that did not match is not compared again. The model
      // path reads the same marks.
      Ignore(db::MarkWatchScanned(*DB, c.ID, w.ID));
      auto [said, matched] = MatchWatch(w.Prompt, text);
      if (!matched) continue;
      auto has = db::HasWatchHit(*DB, w.ID, c.ThreadKey);
      // A thread that already has a hit for this watch gets no second one; unlike in unspoken, a
      // failed lookup also skips.
      if (!has || *has) continue;
      auto recorded = recordUnlessDismissed(w.ID, c.ThreadKey, c.ID, said, c.Timestamp);
      if (!recorded) {
        Logf("watch: record hit: %s", recorded.error().Message().c_str());
      } else if (*recorded) {
        ++count;
      }
    }
  }
  return count;
}

// An empty result means the hub route is off. An Override turns it off so that the given client is
// used, and a non-empty result guarantees that Cross and DB are set, which
// EvaluateWatchesWithModel relies on when it calls through Cross.
std::string WatchService::hubAccountFor(int64_t group_id) {
  if (Override || !Cross || !DB || !hubagent::serverAgentPreferred()) return "";
  return hubagent::cloudAccountEmailForGroup(*DB, group_id);
}

Result<int> WatchService::SweepWatches(const Context& ctx, int64_t group_id, int64_t account_id, int limit) {
  if (!DB) return 0;
  // CompleterFor is called here only to see whether a client exists; EvaluateWatchesWithModel
  // obtains its own.
  bool model = !hubAccountFor(group_id).empty() || Override || (CompleterFor && CompleterFor(group_id));
  if (model) return EvaluateWatchesWithModel(ctx, group_id, account_id, limit);
  return EvaluateWatches(group_id, account_id, limit);
}

// The hub is given only its account, so account_id and limit shape the local route alone.
Result<int> WatchService::EvaluateWatchesWithModel(const Context& ctx, int64_t group_id, int64_t account_id,
                                                   int limit) {
  if (!DB) return 0;
  if (std::string account = hubAccountFor(group_id); !account.empty()) {
    auto found = Cross->SweepWatchesViaServer(ctx, account);
    // Any successful hub answer ends the sweep here, even one without findings. Only a failed hub
    // call falls through to the local client.
    if (found) return applyServerWatchFindings(group_id, *found);
  }
  CompleterPtr client = Override ? Override : (CompleterFor ? CompleterFor(group_id) : nullptr);
  if (!client) return 0;
  auto watches = db::ListWatchPrompts(*DB, group_id, true);
  if (!watches) return Fail(watches.error());
  if (watches->empty()) return 0;
  std::map<int64_t, std::pair<int, int>> counts;
  // Feedback is optional: if it cannot be read, the map stays empty and no watch gets the caution
  // text.
  if (auto c = db::WatchFeedbackCounts(*DB, group_id); c) counts = std::move(*c);
  if (limit < 1 || limit > 500) limit = 100;
  auto list = candidates(group_id, account_id, limit);
  if (!list) return Fail(list.error());
  int count = 0;
  for (const db::WatchCandidate& c : *list) {
    // Checked per message because each may cost a model call. Marks and hits written so far
    // remain, so a later sweep does not repeat them.
    if (ctx.Done()) return Fail(ctx.Err());
    auto lenses = LensesFor(*watches, c.ThreadKey, c.SenderEmail, c.SplitInboxID);
    if (lenses.empty()) continue;
    // This narrowed list is the one numbered for the model, and the answer's positions index into
    // it, so it must not be reordered or filtered again before the hits are recorded.
    lenses = unspoken(unscanned(lenses, c.ID), c.ThreadKey);
    if (lenses.empty()) continue;
    auto answer = askWatchModel(ctx, *client, lenses, counts, c);
    if (!answer) {
      // An unreadable answer leaves the message unscanned, to be asked
      // again by a later sweep; a failed call (the model unreachable, the
      // deadline passed) ends the sweep, so the rest is not marked as
      // checked without ever having been asked.
      if (Is(answer.error(), ErrUnusableReply)) continue;
      return Fail(answer.error());
    }
    // Every watch that was asked about is marked, with or without a finding, but only after a
    // readable answer.
    for (const auto& w : lenses) Ignore(db::MarkWatchScanned(*DB, c.ID, w.ID));
    for (const auto& [pos, said] : *answer) {
      // Guards the index into lenses, whatever askWatchModel returned.
      if (pos < 0 || pos >= static_cast<int>(lenses.size())) continue;
      auto recorded = recordUnlessDismissed(lenses[pos].ID, c.ThreadKey, c.ID, said, c.Timestamp);
      if (recorded && *recorded) ++count;
    }
  }
  return count;
}

// Builds one request with the email and its numbered watches, and returns findings keyed by
// zero-based position in lenses. A failed call keeps its own error, so the caller can tell it from
// an unreadable reply.
Result<std::map<int, std::string>> WatchService::askWatchModel(const Context& ctx, const agent::llm::Completer& client,
                                                               const std::vector<db::WatchPrompt>& lenses,
                                                               const std::map<int64_t, std::pair<int, int>>& counts,
                                                               const db::WatchCandidate& c) {
  std::string lines;
  for (size_t i = 0; i < lenses.size(); ++i) {
    std::string text = lenses[i].Prompt;
    if (auto it = counts.find(lenses[i].ID); it != counts.end()) {
      auto [helpful, not_helpful] = it->second;
      // Needs at least two unhelpful marks and a majority of them: 1 helpful to 2 unhelpful adds
      // the caution, while 0 to 1 or 3 to 3 does not.
      if (not_helpful >= 2 && helpful < not_helpful) text += kNoisyCaution;
    }
    // Numbered from 1 for the model; parseWatchFindings subtracts the 1 again.
    lines += std::to_string(i + 1) + ". " + text + "\n";
  }
  std::string text = c.Subject + "\n\n" + c.Preview;
  if (auto body = db::CanonicalBody(*DB, c.ID); body) {
    std::string own(TrimUnicodeSpace(quoted::stripQuoted(*body)));
    // The body replaces the preview here, while TermText keeps both. The preview is sent only when
    // no text of the message's own is left.
    if (!own.empty()) text = c.Subject + "\n\n" + own;
  }
  if (text.size() > kModelTextBytes) text = std::string(CutUTF8(text, kModelTextBytes)) + "\n…";
  agent::llm::CompletionReq req;
  req.SystemPrompt = kWatchSystemPrompt;
  req.Messages = {{"user", "EMAIL:\nFrom: " + c.SenderEmail + "\n" + text + "\n\nINSTRUCTIONS:\n" + lines}};
  req.MaxTokens = 400;
  req.Temperature = 0;
  auto reply = client.Complete(ctx, req);
  if (!reply) return Fail(reply.error());
  return parseWatchFindings(reply->Content, static_cast<int>(lenses.size()));
}

// Reads the model's reply leniently where one entry is off and strictly where the overall shape is
// wrong. The count is the number of watches asked about.
Result<std::map<int, std::string>> parseWatchFindings(std::string_view reply, int count) {
  std::string text(TrimUnicodeSpace(reply));
  // Drops any chatter before the first brace, and the next step drops what follows the last one:
  // 'Result: {"findings":[]} done' becomes '{"findings":[]}'.
  if (size_t open = text.find('{', 1); open != std::string::npos && text[0] != '{') text = text.substr(open);
  if (size_t close = text.rfind('}'); close != std::string::npos && close + 1 < text.size()) {
    text = text.substr(0, close + 1);
  }
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(ErrUnusableReply);
  std::map<int, std::string> out;
  auto findings = j->find("findings");
  // A missing or null list counts as nothing found, so the message is marked as scanned; a value
  // of another type makes the reply unusable and the message is asked about again.
  if (findings == j->end() || findings->is_null()) return out;
  if (!findings->is_array()) return Fail(ErrUnusableReply);
  for (const Json& f : *findings) {
    if (!f.is_object()) return Fail(ErrUnusableReply);
    auto n = f.find("n");
    auto said = f.find("said");
    // An entry without a whole number or a text is skipped, and the other entries still count.
    if (n == f.end() || !n->is_number_integer()) continue;
    if (said == f.end() || !said->is_string()) continue;
    int64_t pos = n->get<int64_t>() - 1;
    std::string s = said->get<std::string>();
    // With three watches, n may be 1 to 3, giving positions 0 to 2. The range is tested on the
    // 64-bit value, before it is narrowed to int.
    if (pos < 0 || pos >= count || TrimUnicodeSpace(s).empty()) continue;
    // If a number occurs twice, the later usable entry replaces the earlier one.
    out[static_cast<int>(pos)] = std::string(CutUTF8(s, kSaidBytes));
  }
  return out;
}

// Copies hub findings into local hits. A finding is tied to a local watch by scope, key and prompt
// text, so one whose watch has no such local counterpart is skipped.
int WatchService::applyServerWatchFindings(int64_t group_id, const std::vector<hubagent::ServerWatchFinding>& findings) {
  if (!DB || findings.empty()) return 0;
  std::vector<int64_t> accounts;
  // If the accounts cannot be listed, no message is looked up and the findings' own thread keys
  // are used.
  if (auto ids = db::ListActiveAccountIDsByGroup(*DB, group_id); ids) accounts = std::move(*ids);
  int count = 0;
  for (const auto& f : findings) {
    auto watch = db::WatchPromptIDByContent(*DB, group_id, f.Scope, f.ScopeKey, f.Prompt);
    if (!watch || *watch == 0) continue;
    std::string email_id;
    std::string message_id(TrimSpace(f.MessageID));
    if (!message_id.empty()) {
      // The first account holding the message wins.
      for (int64_t a : accounts) {
        auto row = db::LiveServerRowIDForMessageID(*DB, a, message_id);
        if (row && !row->empty()) {
          email_id = *row;
          break;
        }
      }
    }
    std::string thread_key(TrimSpace(f.ThreadKey));
    std::string message_time;
    if (!email_id.empty()) {
      if (auto e = db::GetEmail(*DB, email_id); e) {
        std::string tid(TrimSpace(e->ThreadID.value_or("")));
        // The local thread ID takes precedence over the hub's key, so that hits and dismissals are
        // looked up under the local key; a message without a thread ID is keyed by its own ID.
        thread_key = tid.empty() ? email_id : tid;
        message_time = e->Timestamp;
      }
    }
    // Neither a local message nor a key from the hub leaves nothing to attach the hit to. With a
    // key but no local message, the time stays empty and an existing dismissal holds.
    if (thread_key.empty()) continue;
    // The hub lists its newest findings on every sweep: one the user
    // dismissed here stays away until a newer message of the thread.
    auto recorded = recordUnlessDismissed(*watch, thread_key, email_id, f.Said, message_time);
    if (recorded && *recorded) ++count;
  }
  return count;
}

}  // namespace kestiva::services::watch
