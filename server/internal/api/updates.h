// The update channel's pieces that the page and the tests share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::server::api {

// Release uploads are held to this size.
inline constexpr size_t kMaxReleaseBytes = size_t{2} << 30;

struct UpdateManifest {
  struct Artifact {
    std::string filename;
    int64_t size = 0;
  };
  std::string channel, version, published_at;
  std::vector<std::pair<std::string, Artifact>> artifacts;
};
// A member of the wrong type fails, like text that is not JSON.
Result<UpdateManifest> ParseUpdateManifest(std::string_view text);

struct UpdateRow {
  std::string Key, Label, Filename, Href, Size, Kind;
};
struct UpdatePage {
  std::string Channel, Version, Published;
  std::vector<UpdateRow> Rows;
  std::map<std::string, UpdateRow> ByKind;
  bool HasMac = false;
  UpdateRow Mac;
};
UpdatePage BuildUpdatePage(const std::string& channel, const std::string& token, const UpdateManifest& m);
std::string RenderUpdatePage(const UpdatePage& p);

std::string HumanSize(int64_t n);
// The system and, when the key names one, the artifact kind.
std::pair<std::string, std::string> SplitArtifactKey(std::string_view key);
// A file of at most 16 MiB.
Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace kestiva::server::api
