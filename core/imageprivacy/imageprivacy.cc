#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::imageprivacy {

Analysis Analyze(std::string_view) {
  Analysis a;
  a.Summary.Version = 1;
  return a;
}

}  // namespace kestiva::imageprivacy
