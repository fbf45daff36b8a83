// The sealed channel's bytes against the shared fixtures (made by the
// desktop's peers) and against @hpke/core, an independent HPKE.
import assert from "node:assert/strict";
import { test, asset, fixtures, hex, pkg, unhex } from "./harness.mjs";

const e2e = await asset("e2e.js");
const crypto_ = await asset("crypto.js");
const te = new TextEncoder();
const td = new TextDecoder();
const filled = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 255);

test("a request with the fixture's inputs is the fixture's bytes, and its answer opens", async () => {
  const f = fixtures.envelope;
  const { x25519 } = await pkg("@noble/curves/ed25519.js");
  const pub = x25519.getPublicKey(unhex(f.epoch_priv));
  const head = JSON.parse(f.head);
  // The head's bytes equal the desktop client's for the same head.
  assert.equal(e2e.encodeHead(head), f.head);
  const body = filled(f.body_size, (i) => i * 7);
  const sealed = await e2e.sealRequest(f.hub_id, { kid: f.kid, pub }, head, body, filled(32, (i) => 200 - i));
  assert.equal(Buffer.from(sealed.bytes).toString("base64"), f.request);
  const answer = await e2e.openResponse(unhex(f.secret), sealed.bytes.subarray(5, 37), new Uint8Array(Buffer.from(f.response, "base64")));
  assert.equal(answer.status, 201);
  assert.deepEqual(answer.headers, { "Content-Type": ["application/json"] });
  assert.equal(td.decode(answer.body), f.response_body);
  const broken = new Uint8Array(Buffer.from(f.response, "base64"));
  broken[broken.length - 1] ^= 1;
  await assert.rejects(e2e.openResponse(unhex(f.secret), sealed.bytes.subarray(5, 37), broken), { code: "bad_envelope" });
});

test("a request sealed here opens with @hpke/core, and its export matches", async () => {
  const { CipherSuite, HkdfSha256, Aes256Gcm, DhkemX25519HkdfSha256 } = await pkg("@hpke/core");
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
  const r = await suite.kem.generateKeyPair();
  const pub = new Uint8Array(await suite.kem.serializePublicKey(r.publicKey));
  const info = te.encode("any info");
  const s = await e2e.hpkeSender(pub, info);
  const c1 = await s.seal(te.encode("first"), new Uint8Array([0]));
  const c2 = await s.seal(te.encode(""), new Uint8Array([1]));
  const rc = await suite.createRecipientContext({ recipientKey: r.privateKey, enc: s.enc, info });
  assert.equal(td.decode(await rc.open(c1, new Uint8Array([0]))), "first");
  assert.equal(td.decode(await rc.open(c2, new Uint8Array([1]))), "");
  assert.equal(hex(s.exportSecret(te.encode("ks-e2e-1 resp"), 32)), hex(new Uint8Array(await rc.export(te.encode("ks-e2e-1 resp"), 32))));
});

test("the key configuration verifies only against its pin, hub, clock and version", () => {
  const f = fixtures.config;
  const pin = e2e.parsePin(f.pin);
  const t = 1700000000;
  const ok = e2e.verifyConfig(e2e.parseConfig(f.text), pin, "hub-fixture", t);
  assert.equal(ok.key.kid, 7);
  assert.equal(ok.newPin, null);
  const tampered = JSON.parse(f.text);
  tampered.time += 1;
  const other = new Uint8Array(pin);
  other[0] ^= 1;
  const v2 = JSON.parse(f.text);
  v2.v = 2;
  const cases = [
    ["another pin", f.text, other, "hub-fixture", t, "pin_mismatch"],
    ["no pin", f.text, null, "hub-fixture", t, "no_pin"],
    ["a changed field", JSON.stringify(tampered), pin, "hub-fixture", t, "bad_signature"],
    ["another hub id", f.text, pin, "hub-other", t, "hub_mismatch"],
    ["past the key's end and its grace", f.text, pin, "hub-fixture", 1700172800 + 601, "config_expired"],
    ["another version", JSON.stringify(v2), pin, "hub-fixture", t, "config_version"],
  ];
  for (const [name, text, p, hub, now, code] of cases) {
    assert.throws(() => e2e.verifyConfig(e2e.parseConfig(text), p, hub, now), { code }, name);
  }
  // Within the grace it still verifies; an empty expected hub id takes any.
  assert.ok(e2e.verifyConfig(e2e.parseConfig(f.text), pin, "", 1700172800 + 599));
  assert.throws(() => e2e.parseConfig("{not json"), { code: "bad_config" });
});

test("a cross-signed identity rotation moves the pin, an unsigned one does not", async () => {
  const { ed25519 } = await pkg("@noble/curves/ed25519.js");
  const oldSeed = filled(32, (i) => i + 3);
  const newSeed = filled(32, (i) => i + 90);
  const oldPub = ed25519.getPublicKey(oldSeed);
  const newPub = ed25519.getPublicKey(newSeed);
  const b64url = (b) => Buffer.from(b).toString("base64url");
  const i64 = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigInt64BE(BigInt(n));
    return b;
  };
  const notAfter = 1700500000;
  const rotSig = ed25519.sign(Buffer.concat([Buffer.from("ks-e2e-1 rotate"), oldPub, newPub, i64(notAfter)]), oldSeed);
  const make = (sig) => {
    const epoch = filled(32, (i) => i);
    const cfg = { v: 1, hubId: "h", ik: b64url(newPub), keys: [{ kid: 1, pub: b64url(epoch), notAfter: 1700100000 }], time: 1700000000,
                  rot: { prev: b64url(oldPub), notAfter, sig: b64url(sig) } };
    const canon = Buffer.concat([Buffer.from("ks-e2e-1 config"), Buffer.from([1]), Buffer.from([0, 1]), Buffer.from("h"), newPub,
      Buffer.from([0, 1]), Buffer.from([0, 0, 0, 1]), epoch, i64(1700100000), i64(1700000000), Buffer.from([1]), oldPub, i64(notAfter), sig]);
    cfg.sig = b64url(ed25519.sign(canon, newSeed));
    return e2e.parseConfig(JSON.stringify(cfg));
  };
  const moved = e2e.verifyConfig(make(rotSig), oldPub, "h", 1700000000);
  assert.equal(hex(moved.newPin), hex(newPub));
  const forged = new Uint8Array(rotSig);
  forged[3] ^= 4;
  assert.throws(() => e2e.verifyConfig(make(forged), oldPub, "h", 1700000000), { code: "pin_mismatch" });
  assert.throws(() => e2e.verifyConfig(make(rotSig), oldPub, "h", notAfter + 1), { code: "pin_mismatch" });
});

test("the data key sealed to the device opens with its key pair", async () => {
  const f = fixtures.sealed_box;
  const { x25519 } = await pkg("@noble/curves/ed25519.js");
  const priv = unhex(f.recipient_priv);
  const plain = await crypto_.openSealed(new Uint8Array(Buffer.from(f.box, "base64")), { priv, pub: x25519.getPublicKey(priv) });
  assert.equal(hex(plain), f.plaintext);
  const other = crypto_.newKeyPair();
  await assert.rejects(crypto_.openSealed(new Uint8Array(Buffer.from(f.box, "base64")), other));
});

test("pins are 43 characters of base64url for 32 bytes", () => {
  const good = fixtures.config.pin;
  for (const [text, ok] of [[good, true], [good + "=", true], [good.slice(0, 42), false], [good.replace(/./, "+"), false], ["", false],
                            [Buffer.alloc(33).toString("base64url"), false]]) {
    assert.equal(Boolean(e2e.parsePin(text)), ok, text);
  }
});
