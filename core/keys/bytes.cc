/*
 * Turns keys and digests into text and back, and hashes, authenticates and derives keys on top of
 * OpenSSL. The one-shot digests share Digest, and HKDF is built from HMACSHA256: extract makes a
 * 32-byte key, expand stretches it. Bad text and file errors come back as a Result, while a
 * failing crypto call ends the process, so callers of the digests have no error to handle.
 */
#include "core/keys/bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kestiva::keys {
namespace {

constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value, or -1 for anything else, "=", "+", "/" and white space included. That
// is how DecodeBase64URL refuses them.
int B64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The parts are joined without separators or lengths: {"ab", "c"} and {"a", "bc"} give the same
// digest. Callers that need them told apart must use fixed lengths or labels.
std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // Once a step has failed, `ok` skips the rest, so a null context is never used.
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // only an allocation failure gets here
  return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 32 bytes give 130 / 3 = 43 characters, 16 bytes give 66 / 3 =
  // 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Through unsigned char, because a negative char would spread its sign bit over the other bytes
  // of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
    out += kB64URL[v & 63];
  }
  // One byte left over makes two characters, two bytes make three; the unused low bits are zero.
  // With nothing left over, neither branch runs.
  if (bytes.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(Error::New("illegal base64 data: impossible length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = B64URLValue(text[i]);
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte %zu", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error::New("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(text.size() / 2);
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("encoding/hex: invalid byte"));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Returns early, so the time does reveal whether the lengths match. Compare values whose length
  // is no secret.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which is not handed on to the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SHA256(std::initializer_list<std::string_view> parts) { return Digest(EVP_sha256(), parts); }
std::string SHA512(std::initializer_list<std::string_view> parts) { return Digest(EVP_sha512(), parts); }

Result<std::string> SHA256File(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile on another
  // thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
  std::array<char, 256 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is no error; the same piece is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may overwrite errno.
      Error e = Errorf("read %s: %s", path.c_str(), std::strerror(errno));
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) std::abort();
  return out;
}

std::string HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string out(32, '\0');
  // Fetched once: a fetch looks the algorithm up in the provider tables.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // A length of 0 lets OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init takes a null key pointer to mean that no key is given, so an empty key needs a
  // real address with length 0.
  static const unsigned char kEmpty = 0;
  bool ok = ctx != nullptr &&
            EVP_MAC_init(ctx, key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
                         key.size(), params) == 1;
  for (std::string_view p : parts) {
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
  }
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1 && len == 32;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();  // only an allocation failure gets here
  return out;
}

Secret HKDFExtract(std::string_view salt, std::string_view ikm) {
  static const std::string kZeroSalt(32, '\0');
  std::string prk = HMACSHA256(salt.empty() ? std::string_view(kZeroSalt) : salt, {ikm});
  Secret out(prk.begin(), prk.end());
  // The plain string would otherwise leave a copy of the key in freed memory; the Secret wipes its
  // own.
  Wipe(prk);
  return out;
}

Secret HKDFExpand(std::string_view prk, std::string_view info, size_t length) {
  Secret out;
  // Blocks are appended whole, so the output can overshoot by up to 31 bytes before it is trimmed.
  // The spare room avoids a reallocation on the way: 40 bytes take two blocks, 64 bytes, and are
  // cut back to 40.
  out.reserve(length + 32);
  std::string t;
  for (unsigned char i = 1; out.size() < length; ++i) {
    const char counter = static_cast<char>(i);
    // Each block covers the previous block, the info and a counter byte starting at 1. In the
    // first round t is empty.
    std::string next = HMACSHA256(prk, {t, info, std::string_view(&counter, 1)});
    Wipe(t);
    t = std::move(next);
    out.append(t);
    // The counter is one byte and would wrap to 0 after 255. Stopping here caps the output at 8160
    // bytes, which is also what a longer request gets.
    if (i == 255) break;
  }
  Wipe(t);
  out.resize(std::min(length, out.size()));
  return out;
}

Secret HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  // The argument orders differ: this function takes the secret first, HKDFExtract the salt.
  Secret prk = HKDFExtract(salt, secret);
  return HKDFExpand(prk, info, length);
}

void Wipe(std::string& s) {
  // A plain memset on a string about to be freed may be optimised away; OPENSSL_cleanse is not.
  // The string keeps its length.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace kestiva::keys
