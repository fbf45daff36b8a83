// Links to documents in Google's document service (Docs editors files,
// Drive files and folders) found in one message: at most ten, de-duplicated
// by file id, each with a kind and a readable title.
//
// Pure computation over the HTML body, the plain body and the subject; the
// subject is asked for only when a title or the forward test needs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::drivelinks {

struct DriveLink {
  std::string URL;     // "url"
  std::string FileID;  // "fileId"
  std::string Kind;    // "kind": doc, sheet, slides, form, drawing, file, folder
  std::string Title;   // "title"

  bool operator==(const DriveLink&) const = default;
};

// The public host names the recognition is built on.
struct Hosts {
  std::string_view Document = "docs.google.com";
  std::string_view Drive = "drive.google.com";
  std::string_view Redirect = "google.com";
  std::string_view RedirectWWW = "www.google.com";
  std::string_view ServiceDomain = "google.com";
  std::string_view IconDomain = "gstatic.com";
};
inline constexpr Hosts kHosts{};

inline constexpr size_t kMaxLinks = 10;
inline constexpr size_t kMaxCandidates = 40;

// Extract with a subject source that returns `subject`.
std::vector<DriveLink> Extract(std::string_view html, std::string_view plain, std::string_view subject);

// Scans the HTML body when it is not blank, else the plain body. Links in
// quoted text count only when the message is a forward (a forward marker in
// the body, or a forward prefix on the subject). `subject` is called at
// most once, and only when needed.
std::vector<DriveLink> ExtractLazy(std::string_view html, std::string_view plain,
                                   const std::function<std::string()>& subject);

// Recognises one document link, following at most one search redirect.
// The result has URL, FileID and Kind set and no Title.
std::optional<DriveLink> ParseURL(std::string_view raw);

// JSON list of links with the keys above, all always written.
std::string MarshalDriveLinks(const std::vector<DriveLink>& links);
Result<std::vector<DriveLink>> UnmarshalDriveLinks(std::string_view json);

}  // namespace kestiva::drivelinks
