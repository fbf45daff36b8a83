// The bodies of a forward built on the sending side.
//
// The composer sends only what the user typed; the forward then quotes the
// forwarded message and the earlier messages of its conversation, newest
// first, each under a header block, in a plain and an HTML form. Earlier
// messages are quoted within a byte budget, and the inline images of every
// quoted message are collected on the way so they can travel along.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/mailheader/records.h"
#include "core/services/compose/records.h"

namespace kestiva::services::compose {

inline constexpr std::string_view kForwardBanner = "---------- Forwarded message ----------";
// Bytes of quoted body text (plain and HTML together) across the quoted
// messages; the forwarded message itself is always quoted whole.
inline constexpr int64_t kForwardQuoteBudget = 8388608;
// Messages considered for the quote, the forwarded one included.
inline constexpr int kForwardConversationCap = 50;

// The forwarded message's body could not be loaded; the send fails with it
// and callers on the hub show its text to the user.
extern const Error kErrForwardLoad;

// One message to quote.
struct ForwardMsg {
  std::string id;       // row id
  std::string preview;  // stored preview; empty for the forwarded message
  std::vector<std::string> header;
  std::vector<mailheader::AttachmentInfo> attachments;
};

// One quoted block as the body builder sees it.
struct ForwardPart {
  std::vector<std::string> header;
  std::string plain;
  std::string html;
};

struct LoadedBody {
  std::string plain;
  std::string html;
};

// True when neither body already carries the forward banner: a body that
// does is sent as written.
bool ForwardNeedsQuote(std::string_view body, std::string_view body_html);

// The header block of one quoted message: banner, From, Date (local time,
// "Tuesday, Mar 5, 2024 at 9:07 AM", left out when the timestamp does not
// parse), Subject, To and Cc (each left out when blank).
std::vector<std::string> ForwardHeader(std::string_view sender_name, std::string_view sender_address,
                                       std::string_view timestamp, std::string_view subject,
                                       const std::vector<std::string>& to, const std::vector<std::string>& cc);

// The note standing for `count` earlier messages left out of the quote.
std::string ForwardOmittedNote(int count);

struct ForwardBodiesText {
  std::string plain;
  std::string html;  // empty when the forward has no HTML form
};

// The two bodies from the quoted parts and the user's own text.
ForwardBodiesText ForwardBodies(const std::vector<ForwardPart>& parts, std::string_view user_plain,
                                std::string_view user_html);

struct ForwardBuild {
  std::string plain;
  std::string html;
  std::vector<ForwardExtra> extras;  // inline parts of the quote, then earlier messages' files
};

// Loads a message's body; nullopt (or an empty body) when there is none.
using BodyLoader = std::function<Result<std::optional<LoadedBody>>(const std::string& id)>;

// Builds the forward of `conversation` (the forwarded message first, then
// earlier ones newest first). Fails only with kErrForwardLoad, when the
// forwarded message's body cannot be loaded; earlier messages that cannot
// be loaded are quoted from their previews.
Result<ForwardBuild> BuildForwardBodies(const std::vector<ForwardMsg>& conversation, const BodyLoader& load,
                                        std::string_view user_plain, std::string_view user_html);

}  // namespace kestiva::services::compose
