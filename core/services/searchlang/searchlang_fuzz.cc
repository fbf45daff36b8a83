// libFuzzer target for the search language: text typed in the search box or
// stored in a tab rule (which may arrive from another device) is parsed in
// both modes and the result evaluated against a message row.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/db/records/records.h"
#include "core/services/searchlang/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::services::searchlang;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kestiva::db::EmailDB row;
  row.Subject = "Invoice 42";
  row.SenderEmail = "billing@example.com";
  const std::vector<std::string> labels = {"INBOX", "work"};
  for (bool box : {false, true}) {
    auto q = parseQuery(in, box);
    if (q && *q) (*q)->Match(labels, row);
  }
  LenientQuery lenient = ParseSearchQueryLenient(in);
  if (lenient.query) lenient.query->Match(labels, row);
  return 0;
}
