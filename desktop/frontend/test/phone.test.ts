import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { phonePairLink } from "../src/logic/phone";

describe("phonePairLink", () => {
  const cases: { what: string; url: string; code: string; pin: string; want: string | null }[] = [
    { what: "a hub's own address", url: "https://hub.example.com/lumbet/", code: "AB-12", pin: "k+y/=",
      want: "https://hub.example.com/lumbet/#code=AB-12&pk=k%2By%2F%3D" },
    { what: "a shared phone host with the hub id", url: "https://lumbet.kestiva.app/h7", code: "c", pin: "p",
      want: "https://lumbet.kestiva.app/h7/lumbet/#code=c&pk=p" },
    { what: "trailing slashes after /lumbet", url: "https://h.example/lumbet///", code: "c", pin: "p",
      want: "https://h.example/lumbet/#code=c&pk=p" },
    { what: "no address: the public one", url: "", code: "c d", pin: "p",
      want: "https://lumbet.kestiva.app/lumbet/#code=c%20d&pk=p" },
    { what: "no pin", url: "https://h.example/lumbet/", code: "c", pin: "", want: null },
    { what: "no code", url: "https://h.example/lumbet/", code: " ", pin: "p", want: null },
  ];
  for (const c of cases) it(c.what, () => assert.equal(phonePairLink(c.url, c.code, c.pin), c.want));
});
