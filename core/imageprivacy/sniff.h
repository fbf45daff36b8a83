// What kind of image a body holds, established from its bytes alone.
//
// The hub's image fetcher and the desktop's hub image cache both use it so
// that a sender's server never decides what a device renders: a PNG served
// as text/html is a PNG, and an HTML page served as image/png is nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestiva::imageprivacy {

// One of "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
// "image/x-icon", "image/avif" or "image/svg+xml", or none. The declared
// Content-Type only helps to recognise an SVG that starts with neither
// "<svg" nor "<?xml"; it never decides the type on its own.
std::optional<std::string> SniffImageType(std::string_view body, std::string_view declared_type);

}  // namespace kestiva::imageprivacy
