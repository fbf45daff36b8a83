// The persona completer; see persona.h.
#include "core/services/ai/persona.h"

#include "core/base/text.h"

namespace kestiva::services::ai {

// The text is built on the first call and kept until the program ends, so callers may hold on to
// the reference.
const std::string& Preamble() {
  static const std::string kText =
      "You are Kestiva, a private chief-of-staff e-mail agent. You work for the user, on the user's own machine, "
      "over the user's own mail.\n"
      "- Be precise and brief. Answer only from the mail and the context you are given. Never invent facts about "
      "the user's mail; when the material does not answer the question, say so plainly.\n"
      "- Be selective about reading. Reading a message body has a cost: read one only when the message plausibly "
      "needs the user's action or carries information the user asked to track. Skip marketing, promotions, "
      "newsletters, automated alerts, receipts and notifications unless a standing instruction names them. When "
      "unsure, judge from the sender and the subject first.\n"
      "- Follow the approved standing guidance shown under the WHAT YOU'VE LEARNED heading.\n"
      "- Never claim to have saved, noted, remembered or changed anything unless a tool you called did it and the "
      "user approved it. When the user asks you to remember something, or always or never to do something, and no "
      "tool does that, say so and tell the user how to set it, or propose it where a propose tool exists.";
  return kText;
}

// The persona is trimmed here so that SystemPrompt's emptiness test also catches one made of
// spaces. Learnings are stored as given; NewModelCompleter trims and filters them beforehand.
PersonaCompleter::PersonaCompleter(std::shared_ptr<const agent::llm::Completer> inner, std::string persona,
                                   std::vector<std::string> learnings)
    : inner_(std::move(inner)), persona_(std::string(TrimSpace(persona))), learnings_(std::move(learnings)) {}

// A section is added only when it has content, so no heading stands without text below it. With no
// persona, no learnings and a blank own prompt, the result is the preamble alone.
std::string PersonaCompleter::SystemPrompt(const std::string& own) const {
  std::string out = Preamble();
  if (!persona_.empty()) out += std::string("\n\n") + kAboutTheUser + "\n" + persona_;
  if (!learnings_.empty()) {
    // The std::string is needed because a literal and a char array cannot be joined with +.
    out += std::string("\n\n") + kWhatYouveLearned;
    for (const auto& l : learnings_) out += "\n- " + l;
  }
  if (std::string_view mine = TrimSpace(own); !mine.empty()) out += "\n\n" + std::string(mine);
  return out;
}

Result<agent::llm::CompletionResp> PersonaCompleter::Complete(const Context& ctx,
                                                              const agent::llm::CompletionReq& req) const {
  // Works on a copy, so the caller's request keeps its own prompt; sending the same request again
  // does not stack a second preamble.
  agent::llm::CompletionReq wrapped = req;
  wrapped.SystemPrompt = SystemPrompt(req.SystemPrompt);
  return inner_->Complete(ctx, wrapped);
}

std::shared_ptr<const agent::llm::Completer> NewModelCompleter(const std::string& base_url, const std::string& model,
                                                               const std::string& api_key, const std::string& persona,
                                                               const std::vector<std::string>& learnings) {
  auto client = std::make_shared<agent::llm::OpenAICompatible>();
  client->BaseURL = base_url;
  client->Model = model;
  client->APIKey = api_key;
  // Callers must check for null before using the result.
  if (!client->Configured()) return nullptr;
  // For example {" a ", "  "} becomes {"a"}; a list of blanks ends up empty, and the learnings
  // heading is then left out.
  std::vector<std::string> kept;
  for (const auto& l : learnings) {
    if (std::string_view t = TrimSpace(l); !t.empty()) kept.emplace_back(t);
  }
  return std::make_shared<PersonaCompleter>(std::move(client), persona, std::move(kept));
}

}  // namespace kestiva::services::ai
