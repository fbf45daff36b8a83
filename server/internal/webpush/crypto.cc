#include "server/internal/webpush/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"

namespace kestiva::server::webpush {

namespace {

using Secret = encryption::SecretString;

constexpr uint32_t kRecordSize = 4096;
constexpr int64_t kTokenLife = 12 * 3600;
constexpr int64_t kTokenReuseMargin = 3600;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Browsers hand out unpadded base64url; some clients pad or use the
// standard alphabet.
Result<std::string> DecodeKey(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return keys::DecodeBase64URL(s);
}

// The uncompressed public point of a scalar.
Result<std::string> PublicOf(std::string_view priv) {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BigNum d(BN_bin2bn(reinterpret_cast<const unsigned char*>(priv.data()), static_cast<int>(priv.size()), nullptr));
  if (!g || !d) return Fail(Error::New("webpush: key"));
  Point p(EC_POINT_new(g.get()));
  if (!p || EC_POINT_mul(g.get(), p.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return Fail(Error::New("webpush: key"));
  }
  unsigned char out[65];
  if (EC_POINT_point2oct(g.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr) != 65) {
    return Fail(Error::New("webpush: key"));
  }
  return std::string(reinterpret_cast<char*>(out), 65);
}

Result<PKey> FromData(std::string_view pub, std::string_view priv) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return Fail(Error::New("webpush: key"));
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  if (!pub.empty()) OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BigNum d;
  if (!priv.empty()) {
    d.reset(BN_secure_new());
    if (!d || !BN_bin2bn(reinterpret_cast<const unsigned char*>(priv.data()), static_cast<int>(priv.size()),
                         d.get())) {
      return Fail(Error::New("webpush: key"));
    }
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(Error::New("webpush: key does not load"));
  }
  return PKey(key);
}

Result<Secret> ECDH(std::string_view own_pub, std::string_view own_priv, std::string_view peer_pub) {
  auto own = FromData(own_pub, own_priv);
  if (!own) return Fail(own.error());
  auto peer = FromData(peer_pub, {});
  if (!peer) return Fail(Error::New("webpush: subscription key is not a P-256 point"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(own->get(), nullptr));
  size_t len = 32;
  Secret out(32, '\0');
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    return Fail(Error::New("webpush: key agreement failed"));
  }
  return out;
}

struct Keys {
  Secret cek, nonce;
};

// RFC 8291 section 3.4 and RFC 8188 section 2.2.
Keys Derive(std::string_view ecdh, std::string_view auth, std::string_view ua_pub, std::string_view as_pub,
            std::string_view salt) {
  Secret prk_key = keys::HKDFExtract(auth, ecdh);
  std::string info = "WebPush: info";
  info.push_back('\0');
  info.append(ua_pub);
  info.append(as_pub);
  Secret ikm = keys::HKDFExpand(prk_key, info, 32);
  Secret prk = keys::HKDFExtract(salt, ikm);
  static const std::string kCEK("Content-Encoding: aes128gcm\0", 28);
  static const std::string kNonce("Content-Encoding: nonce\0", 24);
  return {keys::HKDFExpand(prk, kCEK, 16), keys::HKDFExpand(prk, kNonce, 12)};
}

Result<std::string> GCM(bool seal, std::string_view key, std::string_view nonce, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::New("webpush: cipher"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  if (seal) {
    std::string out(in.size() + 16, '\0');
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) != 1) {
      return Fail(Error::New("webpush: encrypt"));
    }
    return out;
  }
  if (in.size() < 16) return Fail(Error::New("webpush: record too short"));
  const size_t n_ct = in.size() - 16;
  std::string out(n_ct, '\0');
  std::string tag(in.substr(n_ct));
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k, n) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n_ct)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return Fail(Error::New("webpush: message does not open"));
  }
  return out;
}

std::string B64(std::string_view s) { return keys::Base64URL(s); }

}  // namespace

Result<std::pair<Secret, std::string>> NewKeyPair() {
  Secret priv(32, '\0');
  for (;;) {
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(priv.data()), 32) != 1) {
      return Fail(Error::New("webpush: no randomness"));
    }
    // A scalar of zero or at least the group order does not make a key;
    // the odds are negligible, but the loop makes them zero.
    auto pub = PublicOf(priv);
    if (pub) return std::make_pair(std::move(priv), std::move(*pub));
  }
}

Result<std::string> Encrypt(std::string_view p256dh, std::string_view auth, std::string_view plaintext,
                            const EncryptSeam& seam) {
  auto ua_pub = DecodeKey(p256dh);
  auto secret = DecodeKey(auth);
  if (!ua_pub || ua_pub->size() != 65 || (*ua_pub)[0] != 4) {
    return Fail(Error::New("webpush: subscription key is not a P-256 point"));
  }
  if (!secret || secret->size() != 16) return Fail(Error::New("webpush: subscription auth secret is not 16 bytes"));
  if (plaintext.size() + 17 + 86 > kRecordSize) return Fail(Error::New("webpush: payload too large"));
  std::string salt = seam.salt;
  if (!salt.empty() && salt.size() != 16) return Fail(Error::New("webpush: salt must be 16 bytes"));
  if (salt.empty()) {
    salt.assign(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
      return Fail(Error::New("webpush: no randomness"));
    }
  }
  Secret as_priv;
  std::string as_pub;
  if (!seam.ephemeral_private_key.empty()) {
    as_priv = Secret(std::string_view(seam.ephemeral_private_key));
    auto pub = PublicOf(as_priv);
    if (!pub) return Fail(pub.error());
    as_pub = std::move(*pub);
  } else {
    auto pair = NewKeyPair();
    if (!pair) return Fail(pair.error());
    as_priv = std::move(pair->first);
    as_pub = std::move(pair->second);
  }
  auto ecdh = ECDH(as_pub, as_priv, *ua_pub);
  if (!ecdh) return Fail(ecdh.error());
  Keys k = Derive(*ecdh, *secret, *ua_pub, as_pub, salt);
  std::string record(plaintext);
  record.push_back('\x02');  // the last (and only) record's delimiter
  auto ct = GCM(true, k.cek, k.nonce, record);
  if (!ct) return Fail(ct.error());
  std::string out = salt;
  out.push_back(static_cast<char>((kRecordSize >> 24) & 0xff));
  out.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  out.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  out.push_back(static_cast<char>(kRecordSize & 0xff));
  out.push_back(static_cast<char>(as_pub.size()));
  out += as_pub;
  out += *ct;
  return out;
}

Result<std::string> Decrypt(std::string_view ua_private_key, std::string_view ua_public_key, std::string_view auth,
                            std::string_view body) {
  if (body.size() < 21 + 65 + 17) return Fail(Error::New("webpush: body too short"));
  const std::string_view salt = body.substr(0, 16);
  const auto idlen = static_cast<unsigned char>(body[20]);
  if (idlen != 65 || body.size() < size_t{21} + idlen + 17) return Fail(Error::New("webpush: bad key id"));
  const std::string_view as_pub = body.substr(21, idlen);
  const std::string_view ct = body.substr(21 + idlen);
  auto ecdh = ECDH(ua_public_key, ua_private_key, as_pub);
  if (!ecdh) return Fail(ecdh.error());
  Keys k = Derive(*ecdh, auth, ua_public_key, as_pub, salt);
  auto plain = GCM(false, k.cek, k.nonce, ct);
  if (!plain) return Fail(plain.error());
  // Padding runs back to the delimiter; 0x02 marks the last record.
  while (!plain->empty() && plain->back() == '\0') plain->pop_back();
  if (plain->empty() || plain->back() != '\x02') return Fail(Error::New("webpush: bad record delimiter"));
  plain->pop_back();
  return plain;
}

std::string Origin(std::string_view endpoint) {
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t end = endpoint.find_first_of("/?#", scheme + 3);
  return std::string(endpoint.substr(0, end));
}

VAPID::VAPID(std::string public_key, Secret private_key, std::string subject, Clock* clock)
    : public_(std::move(public_key)),
      private_(std::move(private_key)),
      subject_(std::move(subject)),
      clock_(clock ? clock : &RealClock()) {}

Result<std::string> VAPID::Authorization(std::string_view endpoint) {
  const std::string aud = Origin(endpoint);
  if (aud.empty()) return Fail(Error::New("webpush: endpoint has no origin"));
  const int64_t now = UnixMillis(clock_->Now()) / 1000;
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(aud);
    if (it != cache_.end() && it->second.exp - now > kTokenReuseMargin) return it->second.header;
  }
  const int64_t exp = now + kTokenLife;
  auto jwt = sign(aud, exp);
  if (!jwt) return Fail(jwt.error());
  std::string header = "vapid t=" + *jwt + ", k=" + public_;
  std::lock_guard lk(mu_);
  cache_[aud] = {header, exp};
  return header;
}

Result<std::string> VAPID::sign(std::string_view audience, int64_t exp) {
  auto pub = DecodeKey(public_);
  auto priv = DecodeKey(private_);
  if (!pub || !priv || priv->size() != 32) return Fail(Error::New("webpush: VAPID key pair unreadable"));
  Secret scalar{std::string_view(*priv)};
  keys::Wipe(*priv);
  auto key = FromData(*pub, scalar);
  if (!key) return Fail(key.error());
  OrderedJson claims;
  claims["aud"] = std::string(audience);
  claims["exp"] = exp;
  claims["sub"] = subject_;
  const std::string input = B64(R"({"typ":"JWT","alg":"ES256"})") + "." + B64(DumpJSON(claims));
  MDCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return Fail(Error::New("webpush: sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(Error::New("webpush: sign"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail(Error::New("webpush: sign"));
  // JOSE wants r ‖ s, 32 bytes each, not the DER form.
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return Fail(Error::New("webpush: sign"));
  }
  return input + "." + B64(std::string_view(reinterpret_cast<char*>(raw), 64));
}

Result<VerifiedToken> VerifyToken(std::string_view jwt, std::string_view public_key) {
  const size_t a = jwt.find('.');
  const size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos) return Fail(Error::New("jwt: not three parts"));
  auto head = keys::DecodeBase64URL(jwt.substr(0, a));
  auto body = keys::DecodeBase64URL(jwt.substr(a + 1, b - a - 1));
  auto raw = keys::DecodeBase64URL(jwt.substr(b + 1));
  auto pub = DecodeKey(public_key);
  if (!head || !body || !raw || raw->size() != 64 || !pub) return Fail(Error::New("jwt: unreadable"));
  auto h = nlohmann::json::parse(*head, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "ES256") return Fail(Error::New("jwt: not ES256"));
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(Error::New("jwt: bad signature"));
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(der, [](unsigned char* p) { OPENSSL_free(p); });
  auto key = FromData(*pub, {});
  if (der_len <= 0 || !key) return Fail(Error::New("jwt: bad signature"));
  MDCtx md(EVP_MD_CTX_new());
  const std::string_view input = jwt.substr(0, b);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
    return Fail(Error::New("jwt: signature does not hold"));
  }
  auto claims = nlohmann::json::parse(*body, nullptr, false);
  if (!claims.is_object()) return Fail(Error::New("jwt: claims unreadable"));
  VerifiedToken t;
  t.aud = claims.value("aud", "");
  t.sub = claims.value("sub", "");
  t.exp = claims.value("exp", int64_t{0});
  return t;
}

}  // namespace kestiva::server::webpush
