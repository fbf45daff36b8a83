/*
 * Checks the key code against published vectors, against a fixture from another implementation and
 * against its own round trips. Most tests first show that a value opens or verifies, then change
 * one input at a time and expect refusal, so that a failure points at the input that was not
 * bound. Exact sizes and error texts are compared as well, which pins the stored formats and the
 * order of the checks. The vector files are read from the directory that KESTIVA_E2E_VECTORS names
 * at build time.
 */
#include "core/keys/keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/encryption/gcm.h"
#include "core/keys/hpke.h"

namespace kestiva::keys {
namespace {

// Dereferences without a check, so it is only for hex known to be valid.
std::string H(std::string_view hex) { return *DecodeHex(hex); }
std::string S(const Secret& s) { return std::string(s.begin(), s.end()); }

Json ReadVectors(const std::string& name) {
  std::ifstream in(std::string(KESTIVA_E2E_VECTORS) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return *ParseJSON(ss.str());
}

// The fixed ephemeral key makes set-up repeatable, so each derived value can be compared with the
// vector. The receiver is then built from the enc just produced, which shows that both roles reach
// the same keys.
TEST(HPKETest, RFC9180BaseVectorsMatchByteForByte) {
  Json v = ReadVectors("rfc9180_a1_1.json");
  auto s = SetupBaseSWithEphemeral(HPKEAEAD::kAES128GCM, H(v["pkRm"].get<std::string>()),
                                   H(v["info"].get<std::string>()), H(v["skEm"].get<std::string>()));
  // ASSERT and not EXPECT, because the lines below dereference the result.
  ASSERT_OK(s);
  EXPECT_EQ(Hex(s->enc), v["enc"]);
  EXPECT_EQ(Hex(S(s->ctx.key_for_test())), v["key"]);
  EXPECT_EQ(Hex(S(s->ctx.base_nonce_for_test())), v["base_nonce"]);
  EXPECT_EQ(Hex(S(s->ctx.exporter_secret_for_test())), v["exporter_secret"]);

  auto r = SetupBaseR(HPKEAEAD::kAES128GCM, s->enc, H(v["skRm"].get<std::string>()), H(v["info"].get<std::string>()));
  ASSERT_OK(r);
  for (const auto& e : v["encryptions"]) {
    uint64_t seq = e["seq"].get<uint64_t>();
    SCOPED_TRACE(seq);
    // Each vector names its own sequence number, and these need not be consecutive, so both
    // contexts are set to it before use.
    s->ctx.aead().set_seq(seq);
    auto ct = s->ctx.Seal(H(e["aad"].get<std::string>()), H(e["pt"].get<std::string>()));
    ASSERT_OK(ct);
    EXPECT_EQ(Hex(*ct), e["ct"]);
    // A successful seal moves the counter by exactly one.
    EXPECT_EQ(s->ctx.aead().seq(), seq + 1);
    r->aead().set_seq(seq);
    auto pt = r->Open(H(e["aad"].get<std::string>()), *ct);
    ASSERT_OK(pt);
    EXPECT_EQ(Hex(*pt), e["pt"]);
  }
  for (const auto& x : v["exports"]) {
    // Exports depend on neither the sequence number nor the messages sealed before, so they can be
    // checked after the loop, on both sides.
    EXPECT_EQ(Hex(S(s->ctx.Export(H(x["exporter_context"].get<std::string>()), x["L"].get<size_t>()))),
              x["exported_value"]);
    EXPECT_EQ(Hex(S(r->Export(H(x["exporter_context"].get<std::string>()), x["L"].get<size_t>()))),
              x["exported_value"]);
  }
}

TEST(HPKETest, OpeningNeedsTheSameInfoSequenceAndKeyAndRefusesLowOrderPoints) {
  auto kp = NewX25519();
  ASSERT_OK(kp);
  auto sealed = SealBase(HPKEAEAD::kAES256GCM, kp->pub, "info", "aad", "hello");
  ASSERT_OK(sealed);
  // The encapsulated key, the five bytes of "hello" and the GCM tag: 53 bytes.
  EXPECT_EQ(sealed->size(), 32u + 5u + 16u);
  ASSERT_OK(OpenBase(HPKEAEAD::kAES256GCM, kp->priv, "info", "aad", *sealed));
  EXPECT_EQ(*OpenBase(HPKEAEAD::kAES256GCM, kp->priv, "info", "aad", *sealed), "hello");
  // One input differs in each of the next three calls: info, which changes the derived key; the
  // associated data, which fails the tag; and the AEAD, which changes both suite and key length.
  EXPECT_FALSE(OpenBase(HPKEAEAD::kAES256GCM, kp->priv, "other", "aad", *sealed));
  EXPECT_FALSE(OpenBase(HPKEAEAD::kAES256GCM, kp->priv, "info", "other", *sealed));
  EXPECT_FALSE(OpenBase(HPKEAEAD::kAES128GCM, kp->priv, "info", "aad", *sealed));

  // The all-zero point and the other small-order points give an all-zero
  // shared secret.
  const std::string zero(32, '\0');
  std::string one(32, '\0');
  one[0] = 1;
  // Each point is tried in both roles, as the recipient's key when sealing and as the encapsulated
  // key when receiving. The error must be the specific one, not a later authentication failure.
  for (const std::string& low : {zero, one}) {
    auto bad = SealBase(HPKEAEAD::kAES256GCM, low, "info", "", "x");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrLowOrderPoint));
    auto recv = SetupBaseR(HPKEAEAD::kAES256GCM, low, kp->priv, "info");
    ASSERT_FALSE(recv);
    EXPECT_TRUE(Is(recv.error(), ErrLowOrderPoint));
  }
}

TEST(Ed25519Test, RFC8032FirstVectorAndStrictVerification) {
  const std::string seed = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = Ed25519Public(seed);
  ASSERT_OK(pub);
  EXPECT_EQ(Hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(seed, "");
  ASSERT_OK(sig);
  EXPECT_EQ(Hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(*pub, "", *sig));
  EXPECT_FALSE(Ed25519Verify(*pub, "x", *sig));
  // A key one byte short must give false and not be read past its end.
  EXPECT_FALSE(Ed25519Verify(pub->substr(0, 31), "", *sig));
  // S + l is the same point arithmetic but not canonical: refused.
  std::string malleable = *sig;
  const std::string l = H("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds l to S, the second half of the signature, as little-endian numbers. For the first byte
  // 0x5f + 0xed = 0x14c, so 0x4c is stored and 1 carried; the next is 0xb8 + 0xd3 + 1 = 0x18c. S
  // is below l and l is below 2^253, so the sum fits in 32 bytes and no carry is lost at the end.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    malleable[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_FALSE(Ed25519Verify(*pub, "", malleable));
  // The neutral element as key with R = neutral and S = 0 satisfies the
  // group equation for every message; a small-order key is refused.
  const std::string neutral = H("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(Ed25519Verify(neutral, "any message", neutral + std::string(32, '\0')));
}

TEST(BytesTest, TextFormsAndComparison) {
  // The length is given because these bytes are data, not text. They encode to the two characters
  // in which the URL alphabet differs from the standard one.
  EXPECT_EQ(Base64URL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(*DecodeBase64URL("-_8"), std::string("\xfb\xff", 2));
  // In turn: padding, the standard alphabet, a lone character that cannot hold a whole byte, a
  // space and a line break.
  for (const char* bad : {"-_8=", "+/8", "a", "ab c", "ab\n"}) EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  // 256 bits at 6 bits a character need 43 characters, with no padding added.
  EXPECT_EQ(Base64URL(std::string(32, 'k')).size(), 43u);
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
  // Upper case is accepted on input, though Hex writes lower case.
  EXPECT_EQ(*DecodeHex("01AB"), "\x01\xab");
  EXPECT_FALSE(DecodeHex("1"));
  EXPECT_FALSE(DecodeHex("zz"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths compare unequal even when one value is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // RFC 5869 A.1.
  Secret okm = HKDF(H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), H("000102030405060708090a0b0c"),
                    H("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(Hex(S(okm)), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// A file's digest read in pieces is the digest of its whole text, also
// across the reader's piece boundaries; a missing file is an error.
TEST(BytesTest, AFilesDigestIsTheDigestOfItsBytes) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/kestiva-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  // Covers an empty file, a short one, exactly 256 KiB, one byte more, and a size that is no
  // multiple of it.
  for (size_t size : {size_t{0}, size_t{3}, size_t{256 * 1024}, size_t{256 * 1024 + 1}, size_t{700 * 1024}}) {
    std::string text(size, '\0');
    // The product alone repeats every 256 bytes; mixing in i >> 9 makes neighbouring 512-byte
    // blocks differ.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131) ^ (i >> 9));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before SHA256File opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto got = SHA256File(path);
    ASSERT_OK(got);
    EXPECT_EQ(*got, SHA256({text})) << size;
  }
  EXPECT_EQ(Hex(*SHA256File("/dev/null")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ::unlink(path.c_str());
  EXPECT_FALSE(SHA256File(path));
  ::rmdir(dir);
}

TEST(DataKeyTest, BlobAndBoxSizesErrorsAndTampering) {
  auto dek = NewDEK();
  ASSERT_OK(dek);
  ASSERT_EQ(dek->size(), 32u);
  auto empty = EncryptWithKey(*dek, "");
  ASSERT_OK(empty);
  // 12 bytes of nonce, no ciphertext and a 16-byte tag.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*DecryptWithKey(*dek, *empty), "");
  // The random nonce makes two encryptions of the same text differ.
  EXPECT_NE(*EncryptWithKey(*dek, "same"), *EncryptWithKey(*dek, "same"));

  // 16 and 24 bytes are valid AES key lengths, so this shows that the refusal comes from the data
  // key rule and not from the cipher.
  for (size_t n : {16u, 24u}) {
    auto r = EncryptWithKey(std::string(n, 'k'), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "keys: key must be 32 bytes, got " + std::to_string(n));
  }
  // Below 12 bytes there is no whole nonce. From 12 to 27 the nonce is there but the tag is cut
  // short, and that counts as failed authentication.
  for (size_t n = 0; n < 28; ++n) {
    auto r = DecryptWithKey(*dek, std::string(n, 'x'));
    ASSERT_FALSE(r);
    if (n < 12) {
      EXPECT_EQ(r.error().Message(), "keys: ciphertext too short") << n;
    } else {
      EXPECT_TRUE(Is(r.error(), encryption::ErrAuthFailed)) << n;
    }
  }

  auto device = GenerateKeypair();
  auto other = GenerateKeypair();
  ASSERT_OK(device);
  ASSERT_OK(other);
  auto box = SealTo(device->pub, "");
  ASSERT_OK(box);
  // The 32-byte ephemeral key followed by the 28 bytes of an empty blob.
  EXPECT_EQ(box->size(), 60u);
  EXPECT_EQ(*OpenSealed(device->priv, *box), "");
  EXPECT_NE(*SealTo(device->pub, "k"), *SealTo(device->pub, "k"));
  // Below 32 bytes the private key is bad too, and the error must still be about the box, which
  // proves that the box is checked first. From 32 to 43 the key is good and the remaining 0 to 11
  // bytes are too short for a nonce.
  for (size_t n = 0; n < 44; ++n) {
    auto r = OpenSealed(n < 32 ? std::string("short") : std::string(device->priv.begin(), device->priv.end()),
                        box->substr(0, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), n < 32 ? "keys: sealed blob too short" : "keys: ciphertext too short") << n;
  }
  EXPECT_EQ(SealTo(device->pub.substr(0, 31), "x").error().Message(),
            "keys: recipient pub: X25519 public key must be 32 bytes, got 31");
  EXPECT_EQ(OpenSealed("short", *box).error().Message(),
            "keys: recipient priv: X25519 private key must be 32 bytes, got 5");
  EXPECT_FALSE(OpenSealed(other->priv, *box));

  auto secret_box = SealTo(device->pub, "the group key");
  auto blob = EncryptWithKey(*dek, "payload");
  // Walks through all parts of the box. A flip in the first 32 bytes changes the ephemeral key and
  // so the box key; later flips hit the nonce, the ciphertext or the tag.
  for (size_t i = 0; i < secret_box->size(); ++i) {
    std::string t = *secret_box;
    t[i] ^= 0x01;
    EXPECT_FALSE(OpenSealed(device->priv, t)) << "box byte " << i;
  }
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string t = *blob;
    t[i] ^= 0x80;
    EXPECT_FALSE(DecryptWithKey(*dek, t)) << "blob byte " << i;
  }

  auto text = EncryptString(*dek, "héllo");
  ASSERT_OK(text);
  EXPECT_EQ(*DecryptString(*dek, *text), "héllo");
  std::string url_safe = *text;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The random text may hold neither "+" nor "/", so one URL-safe character is forced in to make
  // sure that the decoder has something to refuse.
  url_safe[0] = '-';
  EXPECT_FALSE(DecryptString(*dek, url_safe));
}

TEST(DataKeyTest, BoundBlobsOpenOnlyWithTheirPurposeAndBindingAndPlainFormsStillRead) {
  auto dek = NewDEK();
  ASSERT_OK(dek);
  // The explicit length keeps the zero bytes: 8 + 1 + 2 + 1 + 8 = 20. The literal is split after
  // the second \0 because "\01700" would be read as the octal escape \017 followed by "00".
  auto bound = EncryptStringBound(*dek, Purpose::kRecords, std::string("settings\0k1\0" "1700-0-d", 20), "value");
  ASSERT_OK(bound);
  EXPECT_EQ(bound->substr(0, 4), "ks2:");
  EXPECT_EQ(*DecryptStringBound(*dek, Purpose::kRecords, std::string("settings\0k1\0" "1700-0-d", 20), *bound), "value");
  struct Case {
    const char* what;
    Purpose purpose;
    std::string binding;
  } cases[] = {
      {"another record's key", Purpose::kRecords, std::string("settings\0k2\0" "1700-0-d", 20)},
      {"an older clock", Purpose::kRecords, std::string("settings\0k1\0" "1699-0-d", 20)},
      {"another purpose", Purpose::kSecretFields, std::string("settings\0k1\0" "1700-0-d", 20)},
  };
  // Each case changes one part only, and its binding keeps the length of 20, so the refusal comes
  // from the content.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecryptStringBound(*dek, c.purpose, c.binding, *bound)) << c.what;
  }
  // The bound text is no plain text: an old reader cannot be fooled into
  // taking it without its binding.
  EXPECT_FALSE(DecryptString(*dek, *bound));

  // A plain text carries no binding, so whatever the caller passes is ignored.
  auto plain = EncryptString(*dek, "old");
  EXPECT_EQ(*DecryptStringBound(*dek, Purpose::kRecords, "anything", *plain), "old");

  auto blob = EncryptBound(*dek, Purpose::kPhoneSnapshots, "snap", std::string("\0\1\2", 3));
  ASSERT_OK(blob);
  EXPECT_EQ(*DecryptBound(*dek, Purpose::kPhoneSnapshots, "snap", *blob), std::string("\0\1\2", 3));
  // The prefix matches here, so DecryptBound tries the bound form and then the plain one, and both
  // must fail.
  EXPECT_FALSE(DecryptBound(*dek, Purpose::kCommands, "snap", *blob));
  EXPECT_FALSE(DecryptBound(*dek, Purpose::kPhoneSnapshots, "other", *blob));
  auto old_blob = EncryptWithKey(*dek, "old blob");
  EXPECT_EQ(*DecryptBound(*dek, Purpose::kPhoneSnapshots, "snap", *old_blob), "old blob");
}

}  // namespace
}  // namespace kestiva::keys

namespace kestiva::keys {
namespace {

// Round trips alone would also pass if sealing and opening shared the same mistake. A box made
// elsewhere fixes the label, the order of the public keys and the layout.
TEST(DataKeyTest, ABoxSealedByAnIndependentImplementationOpens) {
  Json f = ReadVectors("fixtures.json")["sealed_box"];
  auto box = encryption::Base64Decode(f["box"].get<std::string>());
  ASSERT_OK(box);
  auto opened = OpenSealed(H(f["recipient_priv"].get<std::string>()), *box);
  ASSERT_OK(opened);
  EXPECT_EQ(Hex(*opened), f["plaintext"]);
}

}  // namespace
}  // namespace kestiva::keys
