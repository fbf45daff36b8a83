// The model client: how every AI feature of both programs gets a reply from
// a model. `Completer` is the interface; `OpenAICompatible` is its one
// network implementation, a client of the OpenAI-compatible
// chat-completions protocol (POST {base}/chat/completions, GET
// {base}/models). The client keeps no state between calls: each call sends
// one request once and turns the answer into a reply or an error, never
// retrying, streaming or caching; callers bound a call through its Context.
//
// Two HTTP clients serve the process. The desktop's reaches any address,
// the local machine and the local network included (a model server there is
// the usual case); once the hub calls SetPublicEndpointsOnly(true) at start,
// every request goes through a client that refuses any connection to an
// address that is not public, redirects included.
//
// The key never leaves for another server: no redirect that changes scheme,
// host or port is followed. Nor does it cross the network in the clear: a
// key over http: goes only to a loopback or private address (checked on the
// address actually dialled), else the call fails and asks for https.
//
// Errors begin "llm: " (the settings screen removes that before showing
// them), except ErrNoCompleter, ErrPublicEndpoint and a model-list request
// that cannot be built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::agent::llm {

// One turn of a conversation. "system" is added by the client itself.
struct Message {
  std::string Role;  // "user", "assistant"
  std::string Content;
};

struct CompletionReq {
  std::string SystemPrompt{};  // blank: none
  std::vector<Message> Messages{};
  int MaxTokens = 0;         // 0: the request states no bound
  double Temperature = 0;    // 0 is a real value and is sent
};

struct CompletionResp {
  std::string Content;  // exactly as the service returned it
  std::string Model;    // the configured model when the service names none
  std::string Provider;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

// "agent: no completer configured": the one value for a group without a
// model, recognised by identity.
extern const Error ErrNoCompleter;
// "The sync server only connects to public AI endpoints."; matches
// netguard::ErrPrivateAddress through Is(). A function: it wraps another
// package's constant, which must exist first.
const Error& ErrPublicEndpoint();
// The key would have crossed the network unencrypted: an http: endpoint
// with a key whose address is public. Asks for https.
extern const Error ErrKeyOverPlainHTTP;
// A redirect to another scheme, host or port was not followed.
extern const Error ErrCrossOriginRedirect;

class Completer {
 public:
  virtual ~Completer() = default;
  // On error the reply is empty. Safe from any number of threads.
  virtual Result<CompletionResp> Complete(const Context& ctx, const CompletionReq& req) const = 0;
};

// One configured endpoint. Built per configuration; only read by calls.
class OpenAICompatible final : public Completer {
 public:
  std::string BaseURL;  // up to the path holding /chat/completions; blanks ignored
  std::string APIKey;   // blank: no authorisation header
  std::string Model;
  // Used instead of the default client when set (and public-only mode is
  // off). The settings never set it.
  std::optional<net::Client> Client;

  // BaseURL and Model non-blank after trimming.
  bool Configured() const;
  Result<CompletionResp> Complete(const Context& ctx, const CompletionReq& req) const override;
};

// The model names the endpoint lists ("data[].id", then "models[].name"),
// trimmed, without blanks and repeats, sorted by bytes.
Result<std::vector<std::string>> ListModels(const Context& ctx, const std::string& base_url,
                                            const std::string& api_key);

// "openai", "anthropic", "openrouter", "groq", "local", the host name, or
// "unknown".
std::string providerFor(const std::string& base_url);
// "provider returned %d%s[: %s]" with a hint by status and the body's first
// 200 bytes.
std::string httpErrorText(int status, const std::string& body);

// The process-wide switch of the hub; off at start.
void SetPublicEndpointsOnly(bool on);
bool PublicEndpointsOnly();

// Whether a redirect from `from` to `to` is followed: only within one
// scheme, host and port.
bool SameOrigin(const std::string& from, const std::string& to);

// The base URL fit for a log line: userinfo and query values removed.
std::string RedactedBase(const std::string& base_url);
// Whether the base URL would carry a key in the clear to a public address,
// judged from the text alone (a literal public address); names are judged
// when dialled.
bool PlainHTTPToPublicLiteral(const std::string& base_url);
// The same, also resolving a name (within ctx): true when any address it
// has is public. A name that does not resolve is judged when dialled.
bool KeyWouldTravelInClear(const Context& ctx, const std::string& base_url);

}  // namespace kestiva::agent::llm
