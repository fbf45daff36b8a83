// The image-privacy analysis of one HTML body: which images it loads and
// which of them are trackers. The analyser itself is not built yet; Analyze
// stands in for it so that every body write stores a summary of the right
// shape and version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::imageprivacy {

struct Ref {
  std::string URL;
  std::string Service;
};
struct Summary {
  int64_t Trackers = 0;
  std::vector<std::string> Services;
  int64_t Images = 0;
  int64_t Version = 0;
};
struct Analysis {
  std::vector<Ref> Images;
  std::vector<Ref> Trackers;
  int64_t DroppedImports = 0;
  imageprivacy::Summary Summary;
};

// Stands in for the analyser until it exists: no references, version 1.
Analysis Analyze(std::string_view html);

}  // namespace kestiva::imageprivacy
