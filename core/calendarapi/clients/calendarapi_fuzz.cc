// libFuzzer target: the calendar clients' readings of provider answers (a
// Google or Graph event, an error document, a Retry-After value, a
// description) must never crash on arbitrary bytes, and every description
// they make stays within its 8192 bytes. Build with clang
// -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/calendarapi/clients/google.h"
#include "core/calendarapi/clients/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::calendarapi;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (PlainText(in).size() > kMaxDescriptionBytes) __builtin_trap();
  (void)classifyGoogle(403, in);
  (void)classifyGraph(403, in);
  (void)retryAfterHeader(in, kestiva::TimePoint(std::chrono::seconds(1711800000)));
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  for (const char* zone : {"", "Europe/Berlin", "Nowhere/At_All"}) {
    if (normalizeGoogle(j, zone).Description.size() > kMaxDescriptionBytes) __builtin_trap();
  }
  if (normalizeGraph(j).Description.size() > kMaxDescriptionBytes) __builtin_trap();
  (void)parseGraphTime(j, false);
  (void)parseGraphTime(j, true);
  return 0;
}
