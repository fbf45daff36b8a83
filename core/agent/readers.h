// Readers of model replies that should hold JSON: a model may wrap its
// object in prose or a code fence, or stop inside it at the token limit.
// Both only cut; callers trim before and decode after, and report their own
// error when decoding fails.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::agent {

// The first balanced object of the text (braces inside strings and escaped
// quotes do not count), or, when the text ends first, everything from its
// first "{"; the text unchanged when it has no "{". For replies that may
// hold more than one object or text after it.
std::string firstJSONObject(std::string_view text);
// From the first "{" through the last "}", or the text unchanged when there
// is no "{" before a later "}". For replies that should hold one object.
std::string extractJSON(std::string_view text);

}  // namespace kestiva::agent
