// Every payload reader and the coalescing key over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/db/operations/payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view has no terminating zero, so each reader must keep to its size.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestiva::db;
  (void)ParseMovePayload(text);
  (void)ParseSetFlagPayload(text);
  (void)ParseBulkFlagPayload(text);
  (void)ParseAppendSentPayload(text);
  // An accepted payload is encoded again, so the writer also meets field values that came from
  // arbitrary bytes.
  if (auto send = ParseSendPayload(text)) (void)EncodeSendPayload(*send);
  for (const char* kind : {"move", "set_flag", "set_flag_bulk", "send"}) (void)coalesceKey(kind, text);
  return 0;
}
