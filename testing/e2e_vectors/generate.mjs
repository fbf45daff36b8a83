// Writes fixtures.json: the sealed channel's envelopes, a signed key
// configuration, join answers, a sealed box, the typed-code exchange and
// the derived join values, each made with independent implementations
// (@hpke/core with @hpke/dhkem-x25519 for HPKE, @noble/curves for Ed25519,
// X25519 and edwards25519, @noble/hashes and WebCrypto for the rest). The
// C++ tests read the committed file, so CI needs no npm. Every input is
// fixed, so a second run writes the same bytes.
//
//   npm ci && node generate.mjs
import { Aes128Gcm, Aes256Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { ed25519, x25519 } from "@noble/curves/ed25519.js";
import { hkdf, extract, expand } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256, sha512 } from "@noble/hashes/sha2.js";
import { webcrypto } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const b64 = (b) => Buffer.from(b).toString("base64");
const b64url = (b) => Buffer.from(b).toString("base64url");
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const u16 = (n) => new Uint8Array([(n >> 8) & 255, n & 255]);
const u32 = (n) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const i64 = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(n));
  return b;
};
const u64le = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
  return b;
};
const filled = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 255);
const Z = new Uint8Array([0]);

async function aesGcm(key, nonce, aad, pt) {
  const k = await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  return new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: aad }, k, pt));
}
const xorSeq = (base, seq) => {
  const n = Uint8Array.from(base);
  const s = u64le(0);
  new DataView(s.buffer).setBigUint64(0, BigInt(seq));
  for (let i = 0; i < 8; i++) n[4 + i] ^= s[i];
  return n;
};

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
const out = {};

// RFC 9180 A.1.1 through the same library, as a check of the harness.
{
  const v = JSON.parse(readFileSync(new URL("./rfc9180_a1_1.json", import.meta.url)));
  const s128 = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
  const pkR = await s128.kem.deserializePublicKey(unhex(v.pkRm));
  const sender = await s128.createSenderContext({ recipientPublicKey: pkR, info: unhex(v.info), ekm: unhex(v.ikmE) });
  if (hex(new Uint8Array(sender.enc)) !== v.enc) throw new Error("RFC 9180 A.1.1: enc differs");
  const ct = new Uint8Array(await sender.seal(unhex(v.encryptions[0].pt), unhex(v.encryptions[0].aad)));
  if (hex(ct) !== v.encryptions[0].ct) throw new Error("RFC 9180 A.1.1: ciphertext differs");
}

// Records: 64 KiB chunks, associated data 0x01 on the last, 0x00 before.
async function records(plain, seal) {
  const parts = [];
  let off = 0;
  do {
    const n = Math.min(65536, plain.length - off);
    const last = off + n === plain.length;
    const ct = await seal(plain.subarray(off, off + n), new Uint8Array([last ? 1 : 0]));
    parts.push(u32(ct.length), ct);
    off += n;
  } while (off < plain.length);
  return cat(...parts);
}
const inner = (head, body) => {
  const h = enc.encode(head);
  return cat(u32(h.length), h, body);
};

// The sealed channel.
const epoch = await suite.kem.deriveKeyPair(filled(32, (i) => i + 1));
const epochPriv = new Uint8Array(await suite.kem.serializePrivateKey(epoch.privateKey));
const epochPub = new Uint8Array(await suite.kem.serializePublicKey(epoch.publicKey));
const hubId = "hub-fixture";
const kid = 7;
{
  const info = cat(enc.encode("ks-e2e-1 req"), u16(hubId.length), enc.encode(hubId), u32(kid));
  const head = JSON.stringify({ m: "POST", p: "/sync/changes", q: "limit=5", h: { Authorization: ["Bearer fixture"] },
                                ts: 1700000000000, rid: "AAECAwQFBgcICQoLDA0ODw" });
  const body = filled(65600, (i) => i * 7);
  const sender = await suite.createSenderContext({ recipientPublicKey: epoch.publicKey, info, ekm: filled(32, (i) => 200 - i) });
  const encKey = new Uint8Array(sender.enc);
  const request = cat(new Uint8Array([1]), u32(kid), encKey,
                      await records(inner(head, body), async (c, aad) => new Uint8Array(await sender.seal(c, aad))));
  const secret = new Uint8Array(await sender.export(enc.encode("ks-e2e-1 resp"), 32));
  const nonce = filled(32, (i) => 0xa0 + i);
  const prk = extract(sha256, secret, cat(encKey, nonce));
  const key = expand(sha256, prk, enc.encode("key"), 32);
  const base = expand(sha256, prk, enc.encode("nonce"), 12);
  const rhead = JSON.stringify({ s: 201, h: { "Content-Type": ["application/json"] } });
  const rbody = enc.encode('{"cursor":"c-fixture"}');
  let seq = 0;
  const response = cat(new Uint8Array([1]), nonce,
                       await records(inner(rhead, rbody), (c, aad) => aesGcm(key, xorSeq(base, seq++), aad, c)));
  out.envelope = {
    hub_id: hubId, kid, epoch_priv: hex(epochPriv), request: b64(request), head,
    body_sha256: hex(sha256(body)), body_size: body.length, secret: hex(secret),
    response_nonce: hex(nonce), response: b64(response), response_head: rhead, response_body: new TextDecoder().decode(rbody),
  };
}

// The hub identity and its signed key configuration.
const hubSeed = filled(32, (i) => 0x40 + i);
const hubPub = ed25519.getPublicKey(hubSeed);
{
  const cfg = { v: 1, hubId, ik: b64url(hubPub), keys: [{ kid, pub: b64url(epochPub), notAfter: 1700172800 }], time: 1700000000 };
  const canon = cat(enc.encode("ks-e2e-1 config"), new Uint8Array([1]), u16(hubId.length), enc.encode(hubId), hubPub,
                    u16(1), u32(kid), epochPub, i64(1700172800), i64(1700000000), new Uint8Array([0]));
  cfg.sig = b64url(ed25519.sign(canon, hubSeed));
  out.config = { text: JSON.stringify(cfg), pin: b64url(hubPub), fingerprint: fingerprint(hubPub) };
}

function fingerprint(pub) {
  const d = sha256(cat(enc.encode("ks-e2e-1 fp"), pub));
  const alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  let bits = "";
  for (const byte of d.subarray(0, 13)) bits += byte.toString(2).padStart(8, "0");
  let s = "";
  for (let g = 0; g < 20; g++) {
    s += alphabet[parseInt(bits.slice(g * 5, g * 5 + 5), 2)];
    if (g % 4 === 3 && g !== 19) s += "-";
  }
  return s;
}

// Join values.
const rid = "00112233445566778899aabbccddeeff";
const device = await suite.kem.deriveKeyPair(filled(32, (i) => 0x70 + i));
const devicePriv = new Uint8Array(await suite.kem.serializePrivateKey(device.privateKey));
const devicePub = new Uint8Array(await suite.kem.serializePublicKey(device.publicKey));
const nonce = filled(16, (i) => 0x90 + i);
const noticeKey = filled(32, (i) => 0xc0 + i);
{
  const d = sha256(cat(enc.encode("ks-join-1 sas"), hubPub, devicePub, nonce));
  const sas = (new DataView(d.buffer).getBigUint64(0) % 1000000n).toString().padStart(6, "0");
  out.join_values = {
    rid, device_priv: hex(devicePriv), device_pub: hex(devicePub), nonce: hex(nonce), hub_pub: hex(hubPub),
    notice_key: hex(noticeKey), sas,
    proof: hex(hmac(sha256, nonce, cat(enc.encode("ks-join-1 proof"), enc.encode(rid), Z, devicePub, hubPub))).slice(0, 32),
    bind_tag: hex(hmac(sha256, noticeKey, cat(enc.encode("ks-join-1 bind"), Z, devicePub))),
    email_tag: hex(hmac(sha256, nonce, cat(enc.encode("ks-join-1 email"), Z, enc.encode("ann@example.com")))).slice(0, 32),
  };
}

// Join answers, version 2, sealed to the device.
async function sealAnswer(answer, ekm) {
  const p = JSON.stringify(answer);
  const sig = ed25519.sign(cat(enc.encode("ks-join-2 answer"), Z, enc.encode(rid), Z, devicePub, enc.encode(p)), hubSeed);
  const w = enc.encode(JSON.stringify({ p, s: b64url(sig) }));
  const padded = new Uint8Array(976);
  padded.set(u16(w.length), 0);
  padded.set(w, 2);
  const info = cat(enc.encode("ks-join-2 answer"), Z, enc.encode(rid));
  const sender = await suite.createSenderContext({ recipientPublicKey: device.publicKey, info, ekm });
  const ct = new Uint8Array(await sender.seal(padded, new Uint8Array(0)));
  return cat(new Uint8Array(sender.enc), ct);
}
{
  const codeKey = hkdf(sha256, noticeKey, enc.encode(rid), enc.encode("ks-join-2 code"), 32);
  const codeNonce = filled(12, (i) => 0x11 * (i + 1));
  const sealedCode = cat(codeNonce, await aesGcm(codeKey, codeNonce, enc.encode("ks-join-pake-1" + rid), enc.encode("PAIR-FIXTURE")));
  const pending = { v: 2, kind: "pending", rid, hubId, hubPk: b64url(hubPub), sas: "", ts: 0 };
  const approved = { v: 2, kind: "approved", rid, hubId, hubUrl: "https://hub-fixture.relay.example", hubPk: b64url(hubPub),
                     sas: "", sc: b64url(sealedCode), ts: 0 };
  out.answers = {
    pending: b64(await sealAnswer(pending, filled(32, (i) => 0x30 + i))),
    approved: b64(await sealAnswer(approved, filled(32, (i) => 0x31 + i))),
    pair_code: "PAIR-FIXTURE",
    hub_url: approved.hubUrl,
  };
}

// A sealed box to the device's key.
{
  const ephPriv = filled(32, (i) => 0x55 + i);
  const ephPub = x25519.getPublicKey(ephPriv);
  const shared = x25519.getSharedSecret(ephPriv, devicePub);
  const key = hkdf(sha256, shared, undefined, cat(enc.encode("kestiva-metasync-v1|"), ephPub, devicePub), 32);
  const boxNonce = filled(12, (i) => 0xe0 + i);
  const plaintext = enc.encode("the group data key, 32 bytes...!");
  const box = cat(ephPub, boxNonce, await aesGcm(key, boxNonce, new Uint8Array(0), plaintext));
  out.sealed_box = { recipient_priv: hex(devicePriv), box: b64(box), plaintext: hex(plaintext) };
}

// The typed-code exchange on edwards25519.
{
  const P = ed25519.Point;
  const l = P.Fn.ORDER;
  const leScalar = (bytes) => {
    let n = 0n;
    for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) + BigInt(bytes[i]);
    return n % l;
  };
  const le32 = (n) => {
    const b = new Uint8Array(32);
    for (let i = 0; i < 32; i++) {
      b[i] = Number(n & 255n);
      n >>= 8n;
    }
    return b;
  };
  const hashToPoint = (label) => {
    for (let c = 0; ; c++) {
      const h = sha256(cat(enc.encode(label), u32(c)));
      let p;
      try {
        p = P.fromBytes(h, true);
      } catch {
        continue;
      }
      const q = p.double().double().double();
      if (!q.equals(P.ZERO)) return { point: q, counter: c };
    }
  };
  const M = hashToPoint("ks-join-pake-1 M");
  const N = hashToPoint("ks-join-pake-1 N");
  const code = "482 913";
  const digits = code.replace(/[^0-9]/g, "");
  const w = leScalar(sha512(cat(enc.encode("ks-join-pake-1 w"), Z, enc.encode(rid), Z, devicePub, Z, enc.encode(digits))));
  const x = leScalar(filled(64, (i) => i * 3 + 1));
  const y = leScalar(filled(64, (i) => i * 5 + 2));
  const X = P.BASE.multiply(x).add(M.point.multiply(w));
  const Y = P.BASE.multiply(y).add(N.point.multiply(w));
  const Zs = X.subtract(M.point.multiply(w)).multiply(y).double().double().double();
  const Zc = Y.subtract(N.point.multiply(w)).multiply(x).double().double().double();
  if (!Zs.equals(Zc)) throw new Error("pake: the two sides disagree");
  const item = (b) => cat(u64le(b.length), b);
  const transcript = cat(item(enc.encode("ks-join-pake-1")), item(enc.encode(rid)), item(devicePub), item(X.toBytes()),
                         item(Y.toBytes()), item(Zs.toBytes()), item(le32(w)));
  const tt = sha256(transcript);
  const k = (what) => hkdf(sha256, tt, undefined, enc.encode("ks-join-pake-1 " + what), 32);
  const encKey = k("enc"), confirmKey = k("confirm"), bind = k("bind");
  const confirm = hmac(sha256, confirmKey, cat(enc.encode("hub"), tt));
  const payload = JSON.stringify({ hubId, hubPk: b64url(hubPub), code: "PAIR-BY-CODE" });
  const boxNonce = filled(12, (i) => 0x77 - i);
  const box = cat(boxNonce, await aesGcm(encKey, boxNonce, enc.encode("ks-join-pake-1" + rid), enc.encode(payload)));
  out.pake = {
    M: hex(M.point.toBytes()), M_counter: M.counter, N: hex(N.point.toBytes()), N_counter: N.counter,
    code, rid, device_pub: hex(devicePub), w: hex(le32(w)), x: hex(le32(x)), y: hex(le32(y)),
    X: hex(X.toBytes()), Y: hex(Y.toBytes()), Z: hex(Zs.toBytes()), tt: hex(tt),
    enc: hex(encKey), confirm_key: hex(confirmKey), bind: hex(bind), confirm: hex(confirm), box: hex(box),
    pair_code: "PAIR-BY-CODE", hub_id: hubId, hub_pub: hex(hubPub),
  };
}

writeFileSync(new URL("./fixtures.json", import.meta.url), JSON.stringify(out, null, 1) + "\n");
console.log("wrote fixtures.json");
