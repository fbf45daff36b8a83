// The persona completer: every model request of a mailbox goes through it,
// so the assistant's standing preamble, the group's persona and its
// approved learnings stand in front of the request's own system prompt.
// Both programs build it (the hub from a user's synced settings).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/agent/llm/llm.h"

namespace kestiva::services::ai {

// The first line of each section the persona completer adds.
inline constexpr char kAboutTheUser[] = "ABOUT THE USER (their standing instruction):";
inline constexpr char kWhatYouveLearned[] =
    "WHAT YOU'VE LEARNED (standing guidance the user approved — apply it):";
// The fixed preamble that opens every system prompt.
const std::string& Preamble();

class PersonaCompleter final : public agent::llm::Completer {
 public:
  PersonaCompleter(std::shared_ptr<const agent::llm::Completer> inner, std::string persona,
                   std::vector<std::string> learnings);
  // The messages, token limit and temperature pass unchanged; the inner
  // client's answer and error come back unchanged.
  Result<agent::llm::CompletionResp> Complete(const Context& ctx,
                                              const agent::llm::CompletionReq& req) const override;
  // Preamble, persona, learnings and the request's own prompt, joined by
  // blank lines.
  std::string SystemPrompt(const std::string& own) const;

  const std::shared_ptr<const agent::llm::Completer>& inner() const { return inner_; }
  const std::string& persona() const { return persona_; }

 private:
  std::shared_ptr<const agent::llm::Completer> inner_;
  std::string persona_;
  std::vector<std::string> learnings_;
};

// A persona completer around the model client of that endpoint (with the
// default HTTP client), or null when the base URL or the model is blank.
// Blank learnings are dropped.
std::shared_ptr<const agent::llm::Completer> NewModelCompleter(const std::string& base_url, const std::string& model,
                                                               const std::string& api_key, const std::string& persona,
                                                               const std::vector<std::string>& learnings);

}  // namespace kestiva::services::ai
