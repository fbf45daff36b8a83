// How a failed Gmail API call is judged: retry or give up, whether it says
// the mailbox is over its quota, how long the server asked us to wait, and
// which answers mean the message is gone.
#pragma once

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::mailprovider::gmailapi {

struct ApiError;

// Worth sending again: 429 and 500/502/503/504; 403 only for the backend
// and rate-limit reasons; 400 only for a transient failed precondition;
// transport time-outs and dropped connections. Never a cancelled or
// expired context.
bool retryable(const Error& err);
// 429, or 403 with reason rateLimitExceeded or userRateLimitExceeded.
bool isRateLimit(const Error& err);
// A 400 that Gmail gives while a mailbox is briefly not ready.
bool isTransientPrecondition(const ApiError& e);
bool isTransientNet(const Error& err);
// The server's Retry-After as a delay from `now` (seconds or an HTTP date
// in any of its three forms); zero or negative when absent or unusable.
Duration retryAfter(const Error& err, TimePoint now);
// A 404 (or a "notFound" text) of the error itself becomes the provider
// layer's not-found error; anything else is returned unchanged.
Error mapNotFound(const Error& err);

}  // namespace kestiva::mailprovider::gmailapi
