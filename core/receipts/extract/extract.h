// The receipt extractor: decides whether one stored message is a purchase
// document (an invoice, a payment receipt, an order or shipping update) and
// reads out what a spending overview needs, as a receipts::Result.
//
// Schema.org data embedded in the HTML (JSON-LD or microdata) is read
// first; whatever it leaves open, and every other message, goes through
// line rules over the visible text. The work per message is bounded (512
// KiB of HTML, 96 KiB of text, a few hundred lines per rule), the tables
// and patterns are built once, and every function is pure and safe to call
// from any number of threads. Nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/receipts/receipts.h"

namespace kestiva::receipts {

// The cheap gate over the subject alone, applied before a body is read.
bool Precheck(std::string_view subject);

// The message's receipt, or nullopt when it is none. `html` may be empty;
// `text` is the stored text body (or the preview when no body is stored).
// A zero `sent` stands for now.
std::optional<Result> Extract(std::string_view subject, std::string_view sender_name, std::string_view sender_address,
                              std::string_view html, std::string_view text, TimePoint sent);

// The registrable part of a host name ("shop.example.co.uk" gives
// "example.co.uk"), lower case.
std::string RegistrableDomain(std::string_view host);

}  // namespace kestiva::receipts
