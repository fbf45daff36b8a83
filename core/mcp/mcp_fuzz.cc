// libFuzzer target: what an MCP server or its authorization server sends
// must never crash the reader: event streams split anywhere, JSON-RPC
// answers and their results, stored tokens and challenge headers; and the
// answer parser must read every input as the general JSON parser does. Build
// with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mcp/internal.h"
#include "core/mcp/oauth.h"
#include "core/mcp/sse.h"

using namespace kestiva::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The stream in two chunks cut at the first byte's value, each event
  // decoded as an answer to request 1.
  size_t cut = size ? data[0] % (size + 1) : 0;
  SSEReader reader(
      [](std::string_view event) {
        auto env = internal::DecodeEnvelope(event);
        if (env) {
          auto r = internal::ResultFrom(std::move(*env), 1, "tools/call");
          if (r) {
            (void)internal::ParseToolCallResult(*r);
            (void)internal::ParseToolsListResult(*r);
            (void)internal::ParseInitializeResult(*r);
          }
        }
        return false;
      },
      4096);
  reader.Feed(in.substr(0, cut));
  reader.Feed(in.substr(cut));
  reader.Finish();
  if (auto env = internal::DecodeEnvelope(in)) {
    (void)internal::EncodeEnvelope(*env);
  }
  auto fast = internal::ParseAnswerJSON(in);
  auto general = kestiva::ParseJSON(in);
  if (fast.has_value() != general.has_value() || (fast && kestiva::DumpJSON(*fast) != kestiva::DumpJSON(*general))) {
    std::abort();
  }
  (void)DecodeToken(in);
  (void)AuthServerFromChallenge(in);
  (void)internal::ToolCallParams("tool", in);
  return 0;
}
