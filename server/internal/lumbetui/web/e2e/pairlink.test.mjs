import assert from "node:assert/strict";
import { test, asset, fixtures } from "./harness.mjs";

const { parsePairLink, hubIdOfURL, refusalText } = await asset("pairlink.js");
const pk = fixtures.config.pin;

test("pairing links: the three forms and every refusal", () => {
  const page = (host, hubId = "") => ({ host, protocol: "https:", hubId });
  const cases = [
    ["shared host", `https://lumbet.kestiva.app/h7/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("lumbet.kestiva.app"), "ok", "h7"],
    ["relay sub-domain", `https://h7.relay.kestiva.app/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("h7.relay.kestiva.app"), "ok", "h7"],
    ["own host, longer prefix", `https://mail.example/a/b/lumbet/index.html#code=ABCD-EFGH&pk=${pk}`, page("mail.example"), "ok", "b"],
    ["own loopback host over http", `http://127.0.0.1:8080/lumbet/#code=ABCD-EFGH&pk=${pk}`, { host: "127.0.0.1:8080" }, "ok", ""],
    ["not a URL", "hello", page("x"), "not_link"],
    ["plain http elsewhere", `http://lumbet.kestiva.app/h7/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x"), "wrong_host"],
    ["a user name", `https://u:p@lumbet.kestiva.app/h7/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x"), "wrong_host"],
    ["relay sub-domain with a port", `https://h7.relay.kestiva.app:444/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x"), "wrong_host"],
    ["a foreign host", `https://evil.example/h7/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("lumbet.kestiva.app"), "wrong_host"],
    ["two segments before lumbet on the shared host", `https://lumbet.kestiva.app/a/h7/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x"), "no_lumbet"],
    ["no lumbet segment", `https://lumbet.kestiva.app/h7/#code=ABCD-EFGH&pk=${pk}`, page("x"), "no_lumbet"],
    ["a page after lumbet", `https://lumbet.kestiva.app/h7/lumbet/app.js#code=ABCD-EFGH&pk=${pk}`, page("x"), "no_lumbet"],
    ["no hub id on the shared host", `https://lumbet.kestiva.app/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x"), "no_lumbet"],
    ["a bound app and another hub", `https://lumbet.kestiva.app/h8/lumbet/#code=ABCD-EFGH&pk=${pk}`, page("x", "h7"), "other_hub"],
    ["no pin", "https://lumbet.kestiva.app/h7/lumbet/#code=ABCD-EFGH", page("x"), "no_pin"],
    ["a short pin", `https://lumbet.kestiva.app/h7/lumbet/#code=ABCD-EFGH&pk=${pk.slice(1)}`, page("x"), "bad_pin"],
    ["no code", `https://lumbet.kestiva.app/h7/lumbet/#pk=${pk}`, page("x"), "no_code"],
    ["a bad code", `https://lumbet.kestiva.app/h7/lumbet/#code=AB%20CD&pk=${pk}`, page("x"), "bad_code"],
    ["a code in the query only", `https://lumbet.kestiva.app/h7/lumbet/?code=ABCD-EFGH#pk=${pk}`, page("x"), "no_code"],
  ];
  for (const [name, link, pg, want, hubId] of cases) {
    const r = parsePairLink(link, pg);
    if (want === "ok") {
      assert.ok(r.ok, `${name}: ${r.reason}`);
      assert.equal(r.link.hubId, hubId, name);
      assert.equal(r.link.pin.length, 32, name);
    } else {
      assert.equal(r.ok ? "ok" : r.reason, want, name);
    }
  }
  assert.equal(refusalText("other_hub"), "This QR code is for a different sync server than this app.");
  assert.equal(hubIdOfURL(new URL("https://h9.relay.kestiva.app/lumbet/")), "h9");
  assert.equal(hubIdOfURL(new URL("https://a.b.relay.kestiva.app/lumbet/")), "");
});
