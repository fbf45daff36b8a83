// The image-privacy analysis of one HTML body: every remote image it would
// load, which of them are trackers, and a stable key for each image.
//
// Analyze is a pure function: no network, no disk, no state between calls,
// safe on any number of threads (the rule tables are built once and only
// read). The key scheme (KeyOf of NormalizeURL) names a remote image in every
// other place that caches or proxies it, on the hub and on the desktops, so
// it must not change without a version bump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::imageprivacy {

// The analyser's version, stored with every summary.
inline constexpr int64_t kVersion = 1;
// Only this much of a body is read.
inline constexpr size_t kMaxInputBytes = 4 * 1024 * 1024;
// References kept per message, and raw spellings kept per reference.
inline constexpr size_t kMaxRefs = 500;
inline constexpr size_t kMaxSources = 8;

// One remote image reference.
struct Ref {
  std::string Key;      // KeyOf(URL): 64 lower-case hex characters
  std::string URL;      // normalised
  std::string Kind;     // "img", "srcset", "background", "input", "poster", "source" or "css"
  bool Tracker = false;
  std::string Service;  // tracking service label, when a known rule names one
  std::string Reason;   // "known", "pattern", "tiny", "hidden"; empty for images
  // Raw spellings as they stood in the HTML, trimmed, distinct, in order,
  // at most kMaxSources.
  std::vector<std::string> Sources;
  // Seen at least once where the message shows it as a picture: an img's
  // src or srcset, a source of a picture, a background attribute, or a
  // background in CSS; not where CSS uses it otherwise (a cursor, a list
  // marker). Read from the HTML only: the JSON form does not carry it.
  bool Picture = false;

  bool operator==(const Ref&) const = default;
};

// The privacy summary of one message, stored with it.
struct Summary {
  int64_t Trackers = 0;
  std::vector<std::string> Services;  // distinct, byte-sorted; never null in JSON
  int64_t Images = 0;
  int64_t Version = 0;

  bool operator==(const Summary&) const = default;
};

struct Analysis {
  std::vector<Ref> Images;    // non-trackers, in order of first appearance
  std::vector<Ref> Trackers;  // trackers, in order of first appearance
  // Remote style and font loads (link href, @import, url() in @font-face):
  // counted, never listed.
  int64_t DroppedImports = 0;
  imageprivacy::Summary Summary;

  // The reference with this key, trackers first.
  std::optional<Ref> Lookup(std::string_view key) const;
  // Lookup of KeyForURL(raw); none when the URL does not normalise.
  std::optional<Ref> LookupURL(std::string_view raw) const;
  // Keys of Images in order; tracker keys are left out.
  std::vector<std::string> Keys() const;
};

// Never fails: unusable input gives fewer references.
Analysis Analyze(std::string_view html);

// The normal form of an http(s) URL, or none when the text is not one.
std::optional<std::string> NormalizeURL(std::string_view raw);
// Lower-case hex SHA-256 of the bytes.
std::string KeyOf(std::string_view normalized_url);
// KeyOf(NormalizeURL(raw)); none when the URL does not normalise.
std::optional<std::string> KeyForURL(std::string_view raw);

}  // namespace kestiva::imageprivacy
