// Graph message ids and the per-mailbox folder cache.
//
// A provider message id is the immutable Graph id, a colon and a synthetic
// UID (FNV-1a 64 of the id with the top bit cleared, never 0), so the rest
// of the system can read a number after the colon as it does for IMAP.
// Graph ids holding a colon are refused: the id must split in one place.
//
// Folders are named by path: the six well-known folders by their fixed
// display names ("INBOX", "Sent Items", ...), any other folder by its display
// name under its parent's path ("INBOX/Receipts"). The cache maps those
// names to Graph folder ids and back; it is shared by every provider of the
// mailbox in the process and is refreshed by the Provider's operations
// (folders.cc), never by itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::mailprovider::graph {

Result<std::string> encodeMessageID(std::string_view graph_id);
uint64_t syntheticUID(std::string_view graph_id);
// A bare Graph id (no ":digits" suffix) is accepted unchanged.
Result<std::string> decodeMessageID(std::string_view provider_id);

// Display name -> well-known name, and the well-known folders never listed.
const std::map<std::string, std::string>& wellKnownFolders();
const std::vector<std::string>& hiddenWellKnownFolders();

struct GraphFolder {
  std::string ID;
  std::string DisplayName;
  int64_t TotalItemCount = 0;
  int64_t ChildFolderCount = 0;
};
struct NamedFolder {
  GraphFolder folder;
  std::string Name;  // path name
};

// Escapes one URL path segment ("/" included).
std::string PathEscape(std::string_view s);

class FolderCache {
 public:
  explicit FolderCache(Clock& clock = RealClock()) : clock_(clock) {}

  // Marks the walk stale; the maps stay until the next walk replaces them.
  void invalidate();
  std::optional<std::string> lookupName(const std::string& name) const;
  std::optional<std::string> lookupID(const std::string& id) const;
  // Since the last walk; very large when never loaded or invalidated.
  Duration folderCacheAge() const;

  struct WellKnown {
    std::map<std::string, std::string> by_id;  // id -> display name
    std::map<std::string, bool> hidden;
    bool loaded = false;
  };
  WellKnown wellKnown() const;
  void StoreWellKnown(WellKnown wk);
  void StoreWalk(std::vector<NamedFolder> list);
  // The walk when younger than max_age.
  std::optional<std::vector<NamedFolder>> Fresh(Duration max_age) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;  // guards every field below
  WellKnown wk_;
  std::vector<NamedFolder> list_;
  std::map<std::string, std::string> by_name_;
  std::map<std::string, std::string> by_id_;
  TimePoint loaded_at_{};
};

// The process-wide cache of a mailbox (address trimmed and lower-cased).
std::shared_ptr<FolderCache> folderCacheFor(const std::string& address);

// The service refused a create because the folder exists.
bool isFolderExists(const Error& err);

}  // namespace kestiva::mailprovider::graph
