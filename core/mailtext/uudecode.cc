/*
 * Both public functions split their input with NextLine and test lines with BeginLine.
 * DecodeUUEncoded then takes one of two paths: a base64 block is copied line by line, while other
 * data goes through Sextet, four characters making three bytes. The read position is passed by
 * reference, so the data loops pick up right after the begin line.
 */
#include "core/mailtext/uudecode.h"

#include <optional>

#include "core/base/text.h"

namespace kestiva::mailtext {
namespace {

// The next line of `data` from `pos`, without its CR/LF; pos moves past it.
std::string_view NextLine(std::string_view data, size_t& pos) {
  size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) end = data.size();
  std::string_view line = data.substr(pos, end - pos);
  // Stepping over the newline moves pos even for a blank line, so loops on pos < data.size() end.
  pos = end < data.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsOctal(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

// "begin 644 name" (or "begin-base64 644 name"): the name, or nullopt when
// the line is no begin line.
std::optional<std::string> BeginLine(std::string_view line, bool* base64) {
  std::string_view rest;
  if (line.rfind("begin-base64 ", 0) == 0) {
    *base64 = true;
    rest = line.substr(13);
  } else if (line.rfind("begin ", 0) == 0) {
    *base64 = false;
    rest = line.substr(6);
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t sp = rest.find(' ');
  // The mode check turns away prose such as "begin the meeting". Without a second space sp is
  // npos, so the next line must return before sp + 1 wraps to 0 and gives the mode as the name.
  if (!IsOctal(rest.substr(0, sp))) return std::nullopt;
  if (sp == std::string_view::npos) return std::string();
  return std::string(TrimSpace(rest.substr(sp + 1)));
}

// One character's six bits; -1 outside the encoding's range. Space and
// backquote both stand for zero.
int Sextet(char c) {
  if (c < 0x20 || c > 0x60) return -1;
  // '#' (0x23) gives 3; backquote (0x60) gives 0x40, which the mask turns into 0.
  return (c - 0x20) & 0x3f;
}

}  // namespace

bool LooksUUEncoded(std::string_view data) {
  size_t pos = 0;
  for (int i = 0; i < 20 && pos < data.size(); ++i) {
    bool b64 = false;
    if (BeginLine(NextLine(data, pos), &b64)) return true;
  }
  return false;
}

Result<UUDecoded> DecodeUUEncoded(std::string_view data, size_t max_output) {
  UUDecoded out;
  size_t pos = 0;
  size_t start = 0;
  bool found_begin = false;
  while (pos < data.size()) {
    std::string_view line = NextLine(data, pos);
    if (auto name = BeginLine(line, &out.base64)) {
      out.filename = *name;
      found_begin = true;
      start = pos;
      break;
    }
  }
  // BeginLine sets the flag before it checks the mode, so a rejected "begin-base64 xyz" line
  // leaves it true.
  if (!found_begin) {
    out.base64 = false;
    start = 0;
  }
  pos = start;

  if (out.base64) {
    while (pos < data.size()) {
      std::string_view line = NextLine(data, pos);
      if (line == "====") break;
      if (out.bytes.size() + line.size() > max_output) return Fail(Error::New("uudecode: output over its size cap"));
      out.bytes.append(line);
      out.bytes += '\n';
    }
    if (TrimSpace(out.bytes).empty()) return Fail(Error::New("uudecode: no encoded data"));
    return out;
  }

  int decoded_lines = 0;
  while (pos < data.size()) {
    std::string_view line = NextLine(data, pos);
    // Tested before the length: 'e' lies above 0x60, so "end" would otherwise be skipped as
    // illegal and the data after it decoded.
    if (line == "end" || TrimSpace(line) == "end") break;
    if (line.empty()) continue;  // blank lines added in transit
    int n = Sextet(line[0]);
    if (n < 0) continue;
    if (n == 0) break;  // the zero-length line before "end"
    std::string_view chars = line.substr(1);
    bool legal = true;
    // Checking the whole line first means Sextet cannot give -1 below, where the cast would set
    // every bit of acc.
    for (char c : chars) {
      if (Sextet(c) < 0) {
        legal = false;
        break;
      }
    }
    if (!legal) continue;
    if (out.bytes.size() + static_cast<size_t>(n) > max_output) {
      return Fail(Error::New("uudecode: output over its size cap"));
    }
    size_t groups = (static_cast<size_t>(n) + 2) / 3;
    size_t before = out.bytes.size();
    for (size_t g = 0; g < groups; ++g) {
      uint32_t acc = 0;
      for (size_t k = 0; k < 4; ++k) {
        size_t i = g * 4 + k;
        acc = (acc << 6) | static_cast<uint32_t>(i < chars.size() ? Sextet(chars[i]) : 0);
      }
      out.bytes += static_cast<char>((acc >> 16) & 0xff);
      out.bytes += static_cast<char>((acc >> 8) & 0xff);
      out.bytes += static_cast<char>(acc & 0xff);
    }
    // Whole groups were written, so the surplus is cut: n = 5 makes 2 groups, 6 bytes, resized to
    // 5.
    out.bytes.resize(before + static_cast<size_t>(n));
    ++decoded_lines;
  }
  if (decoded_lines == 0) return Fail(Error::New("uudecode: no encoded data"));
  return out;
}

}  // namespace kestiva::mailtext
