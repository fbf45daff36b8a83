/*
 * Converts between bytes and padded base64, with one encoder and one decoder template behind the
 * four public functions. The template argument is the string type of the result, so key material
 * is built directly in a SecretString and never passes through a plain std::string. The decoder
 * looks characters up in a reverse table derived from the encoder's alphabet, which keeps the two
 * in step.
 */
#include "core/encryption/base64.h"

#include <array>

namespace kestiva::encryption {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeReverse() {
  std::array<int, 256> r{};
  // Minus one marks a byte outside the alphabet. Zero would not do, as it is the value of 'A'.
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr std::array<int, 256> kReverse = MakeReverse();

template <class S>
S EncodeTo(std::string_view bytes) {
  S out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xff would otherwise widen to
    // 0xffffffff and spoil its neighbours' bits.
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills two characters: 'M' is 0x4D, whose bits split into 19 and 16, giving
  // "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

template <class S>
Result<S> DecodeTo(std::string_view text) {
  // Empty text passes this check, skips the loop and decodes to an empty result.
  if (text.size() % 4 != 0) return Fail(Errorf("illegal base64 data: length %zu", text.size()));
  S out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. Anywhere else '=' has no entry in kReverse
    // and is refused, so "a===" fails at byte 1.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - size_t(pad)) {
        d = 0;
      } else {
        d = kReverse[static_cast<unsigned char>(text[i + k])];
        if (d < 0) return Fail(Errorf("illegal base64 data at input byte %zu", i + k));
      }
      v = (v << 6) | uint32_t(d);
    }
    // Padding drops output bytes: "TQ==" gives 0x4D0000 with pad 2, and only 0x4D is written.
    out += char((v >> 16) & 0xff);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return EncodeTo<std::string>(bytes); }
Result<std::string> Base64Decode(std::string_view text) { return DecodeTo<std::string>(text); }
SecretString Base64EncodeSecret(std::string_view bytes) { return EncodeTo<SecretString>(bytes); }
Result<SecretString> Base64DecodeSecret(std::string_view text) { return DecodeTo<SecretString>(text); }

}  // namespace kestiva::encryption
