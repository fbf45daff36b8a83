// Two questions of the tidy-up suggestions put to the user's model:
// whether a sender's mail clearly belongs in one of the user's own tabs,
// and what a new tab for some mail should be called. Answers are cached in
// memory for a week and failures for an hour, so reopening a panel asks no
// model again; "no model configured" is never cached, so the question is
// asked as soon as one is. The cache is keyed by the database as well as
// the group (the hub has a group 1 per user) and keeps its 4,096 most
// recently used answers.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::services::ai {
class AIService;
}

namespace kestiva::services::senders {

// A custom tab as the model is shown it.
struct SuggestTabOption {
  std::string ID, Name, About;
};

class SuggestionAI {
 public:
  virtual ~SuggestionAI() = default;
  virtual Result<std::string> NameTab(const Context& ctx, int64_t group_id, const std::string& what,
                                      const std::vector<std::string>& subjects) = 0;
  virtual Result<std::string> PickExistingTab(const Context& ctx, int64_t group_id, const std::string& sender,
                                              const std::string& name, const std::vector<std::string>& subjects,
                                              const std::vector<SuggestTabOption>& tabs) = 0;
};

// The model questions over the group's model client (the AI settings'),
// or over `completerOverride` when set. Without either:
// agent::llm::ErrNoCompleter.
class EmailAskService final : public SuggestionAI {
 public:
  std::shared_ptr<const agent::llm::Completer> completerOverride;
  std::shared_ptr<ai::AIService> AI;

  Result<std::string> NameTab(const Context& ctx, int64_t group_id, const std::string& what,
                              const std::vector<std::string>& subjects) override;
  Result<std::string> PickExistingTab(const Context& ctx, int64_t group_id, const std::string& sender,
                                      const std::string& name, const std::vector<std::string>& subjects,
                                      const std::vector<SuggestTabOption>& tabs) override;

 private:
  std::shared_ptr<const agent::llm::Completer> client(int64_t group_id) const;
};

// The process's cache of model answers.
class AIAnswerCache {
 public:
  using Ask = std::function<Result<std::string>(const Context&)>;
  explicit AIAnswerCache(size_t capacity = 4096) : capacity_(capacity) {}
  // The cached answer (an empty one too) while it is fresh, else the asked
  // one; the lock is not held while the model is asked, so concurrent
  // misses each ask and the last store wins.
  std::string cachedAI(const std::string& key, const Ask& ask, Clock& clock);
  size_t Size() const;

 private:
  struct Entry {
    std::string value;
    TimePoint at;
    Duration ttl;
    std::list<std::string>::iterator lru;
  };
  const size_t capacity_;
  mutable std::mutex mu_;  // guards entries_, order_
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
};

AIAnswerCache& aiAnswerCache();

// A text cut to 120 runes followed by "…" when longer, trimmed first.
std::string subjectLine(const std::string& subject);

}  // namespace kestiva::services::senders
