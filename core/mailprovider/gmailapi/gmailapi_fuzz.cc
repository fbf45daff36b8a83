// libFuzzer target: a message resource from the API and the message texts
// the provider reads itself must never crash, hang or read out of bounds,
// whatever the bytes. Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/gmailapi/convert.h"

namespace gm = kestiva::mailprovider::gmailapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto m = gm::ParseMessage(in)) {
    (void)gm::convertMessage(*m);
    std::string plain, html;
    gm::extractBody(m->payload ? &*m->payload : nullptr, plain, html);
    (void)gm::decodeB64(m->raw);
  }
  (void)gm::addrList(in);
  (void)gm::parseReferences(in);
  (void)gm::decodeB64(in);
  (void)gm::withBccHeader(in, {in, "x@example.org"});
  (void)gm::MessageIDTerm(in);
  return 0;
}
