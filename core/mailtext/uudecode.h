// Lenient decoding of uuencoded attachment data (the "x-uuencode" transfer
// encoding and "begin ... end" blocks). Mail in the wild is uuencoded by
// old tools and then mangled in transit: trailing blanks are stripped,
// lines are cut short, the "end" line is lost, length characters disagree
// with the line. The decoder keeps every byte it can account for and never
// reads past its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::mailtext {

struct UUDecoded {
  std::string bytes;
  // The file name of the "begin" line; empty when there was none.
  std::string filename;
  // A "begin-base64" block: `bytes` holds its base64 text, still encoded,
  // for the caller's base64 decoder.
  bool base64 = false;
};

// Decodes the first uuencoded block of `data`. Text before a "begin" line
// is skipped; without one the data is read as encoded lines from the top.
// A line's length character says how many bytes it holds: characters the
// line lacks (blanks stripped in transit) count as zero bits, characters
// beyond it are ignored. A line with characters outside the encoding's
// range is skipped. Data ends at a zero-length line, at "end" or at the end
// of the input.
//
// Errors: no decodable line at all, or an output larger than
// `max_output` bytes (short lines padded with zeros can inflate a small
// hostile part; the cap bounds that).
Result<UUDecoded> DecodeUUEncoded(std::string_view data, size_t max_output);

// Whether `data` holds a "begin <mode> <name>" line within its first lines,
// the sign of a uuencoded block in a part labelled with something else.
bool LooksUUEncoded(std::string_view data);

}  // namespace kestiva::mailtext
