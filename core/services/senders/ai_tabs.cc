/*
 * Builds two short prompts, sends them to the group's completer and reduces the reply to a known
 * tab id, a short name or an empty string. An empty string is a successful "no usable answer"; an
 * error means that there was no completer or that the call failed. AIAnswerCache takes such a
 * question as a callback, runs it outside its lock and hands its caller plain text, with errors
 * flattened to an empty string.
 */
#include "core/services/senders/ai_tabs.h"

#include "core/base/text.h"
#include "core/services/ai/ai_service.h"
#include "core/services/detached/detached.h"
#include "core/services/senders/tables.h"

namespace kestiva::services::senders {

namespace {

constexpr Duration kAnswerTTL = std::chrono::hours(168);
constexpr Duration kErrorTTL = std::chrono::hours(1);
constexpr Duration kAskBound = std::chrono::seconds(8);

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The reply without blanks and the wrappers models put around one word.
std::string Unwrapped(std::string_view s) {
  s = TrimSpace(s);
  // Characters are stripped only at the two ends, so a reply of "`tab-3`." becomes tab-3 while the
  // hyphen and other inner characters stay.
  auto wrapper = [](char c) { return c == '`' || c == '"' || c == '\'' || c == '.' || c == ' '; };
  while (!s.empty() && wrapper(s.front())) s.remove_prefix(1);
  while (!s.empty() && wrapper(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string subjectLine(const std::string& subject) { return cutRunesEllipsis(Trimmed(subject), 120); }

std::shared_ptr<const agent::llm::Completer> EmailAskService::client(int64_t group_id) const {
  if (completerOverride) return completerOverride;
  if (AI) return AI->Completer(group_id);
  return nullptr;
}

Result<std::string> EmailAskService::PickExistingTab(const Context& ctx, int64_t group_id, const std::string& sender,
                                                     const std::string& name, const std::vector<std::string>& subjects,
                                                     const std::vector<SuggestTabOption>& tabs) {
  auto c = client(group_id);
  if (!c) return Fail(agent::llm::ErrNoCompleter);
  std::string user = "SENDER: " + Trimmed(name) + " <" + sender + ">\nRECENT SUBJECTS:\n";
  for (const auto& s : subjects) user += "- " + subjectLine(s) + "\n";
  user += "\nTABS:\n";
  for (const auto& t : tabs) user += "- id=" + t.ID + " name=" + Quote(t.Name) + " " + t.About + "\n";
  agent::llm::CompletionReq req;
  req.SystemPrompt =
      "You sort e-mail into the user's existing inbox tabs. You get one sender, a few of their recent subjects, and "
      "the user's tabs (id, name, and what each one holds). Answer with exactly the id of the one tab that this "
      "sender's mail clearly belongs in, or NONE. Answer NONE unless the fit is clear: a wrong tab hides mail from "
      "the user. Never invent an id, and add no other words.";
  req.Messages = {{"user", user}};
  req.MaxTokens = 20;
  req.Temperature = 0;
  auto resp = c->Complete(ctx, req);
  if (!resp) return Fail(resp.error());
  std::string answer = Unwrapped(resp->Content);
  // The reply is used only to select among the offered tabs, and the stored spelling of the id is
  // returned. NONE, an invented id or an id with extra words matches nothing and ends as an empty
  // success.
  for (const auto& t : tabs) {
    if (EqualFoldASCII(t.ID, answer)) return t.ID;
  }
  return std::string();
}

Result<std::string> EmailAskService::NameTab(const Context& ctx, int64_t group_id, const std::string& what,
                                             const std::vector<std::string>& subjects) {
  auto c = client(group_id);
  if (!c) return Fail(agent::llm::ErrNoCompleter);
  std::string user = "THE TAB WILL HOLD: " + what + "\nRECENT SUBJECTS:\n";
  for (const auto& s : subjects) user += "- " + subjectLine(s) + "\n";
  agent::llm::CompletionReq req;
  req.SystemPrompt =
      "Name an inbox tab. Answer with a short plain name of 1 to 3 words in title case that says what the mail is "
      "about, such as Travel, Team Updates or Invoices. No quotes, no emoji, no other words.";
  req.Messages = {{"user", user}};
  req.MaxTokens = 12;
  req.Temperature = 0.2;
  auto resp = c->Complete(ctx, req);
  if (!resp) return Fail(resp.error());
  std::string first = resp->Content.substr(0, resp->Content.find('\n'));
  std::string name = Unwrapped(first);
  size_t runes = runeCount(name);
  // A name over 32 runes is refused instead of cut, since a reply that long is more likely a
  // sentence than a name.
  if (runes < 1 || runes > 32) return std::string();
  return name;
}

std::string AIAnswerCache::cachedAI(const std::string& key, const Ask& ask, Clock& clock) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && clock.Now() - it->second.at < it->second.ttl) {
      // splice moves the list node without invalidating iterators, so the lru stored in the entry
      // remains correct after the move.
      order_.splice(order_.begin(), order_, it->second.lru);
      return it->second.value;
    }
  }
  // The question runs on its own background context, so it is limited by kAskBound and not by a
  // caller's cancellation.
  auto [ctx, cancel] = WithTimeout(BackgroundContext(), kAskBound);
  auto got = ask(ctx);
  cancel();
  // Returning before the second lock leaves the cache as it was.
  if (!got && Is(got.error(), agent::llm::ErrNoCompleter)) return "";
  // The caller can't tell a failure from an empty answer; only the shorter lifetime given to the
  // entry below differs.
  std::string value = got ? *got : "";
  std::lock_guard lk(mu_);
  // The key is looked up again because another thread may have stored it while the lock was free,
  // or an expired entry may remain. Its list node must go too: a leftover node would later reach
  // the back of order_ and evict the newer entry under the same key.
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    order_.erase(it->second.lru);
    entries_.erase(it);
  }
  order_.push_front(key);
  entries_[key] = Entry{value, clock.Now(), got ? kAnswerTTL : kErrorTTL, order_.begin()};
  while (entries_.size() > capacity_) {
    // The map entry goes first because its key is read from the list node that pop_back destroys.
    // Both containers hold the same keys, so their sizes stay equal.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  return value;
}

size_t AIAnswerCache::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

AIAnswerCache& aiAnswerCache() {
  static AIAnswerCache cache;
  return cache;
}

}  // namespace kestiva::services::senders
