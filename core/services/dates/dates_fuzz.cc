// libFuzzer target: the date finder, its masking and quoted-text stripping
// must never crash or read out of bounds on arbitrary bytes, and every hit
// must be cut from the text at its own offsets. Build with clang
// -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/dates/dates.h"
#include "core/services/quoted/quoted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::services;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const auto* zone = new kestiva::tz::Zone(kestiva::tz::Load("Europe/London").value());
  dates::DateFindOptions o;
  o.Now = {std::chrono::system_clock::time_point(std::chrono::seconds(1711800000)), *zone};  // around a DST change
  o.MaxHits = 50;
  for (bool skip : {false, true}) {
    o.SkipMasking = skip;
    for (const dates::DateHit& h : dates::FindDates(in, o)) {
      if (h.Start < 0 || h.End > static_cast<int>(in.size()) || h.Start > h.End ||
          in.substr(h.Start, h.End - h.Start) != h.Text) {
        __builtin_trap();
      }
    }
  }
  if (dates::MaskForDates(in).size() != in.size() || dates::MaskForProse(in).size() != in.size()) __builtin_trap();
  if (quoted::stripQuotedCut(in) > in.size()) __builtin_trap();
  (void)quoted::stripQuoted(in);
  (void)quoted::ownQuotedMessages(in, "ann@example.com", "Ann Lee");
  return 0;
}
