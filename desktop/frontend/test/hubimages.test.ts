import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { type ImageRef, trackerBanner, withHubImages } from "../src/logic/hubimages";

const ref = (key: string, url: string, sources: string[], extra: Partial<ImageRef> = {}): ImageRef => ({
  key,
  url,
  kind: "img",
  sources,
  ...extra,
});

describe("hub images in the reader", () => {
  it("puts each image's data URL in place of every spelling it had", () => {
    const html =
      '<img src="https://a.example/x.png?a=1&amp;b=2"><img src="//a.example/x.png?a=1&b=2">' +
      '<div style="background:url(https://a.example/bg.png)"></div><img src="https://a.example/missing.png">';
    const refs = [
      ref("k1", "https://a.example/x.png?a=1&b=2", ["https://a.example/x.png?a=1&b=2", "//a.example/x.png?a=1&b=2"]),
      ref("k2", "https://a.example/bg.png", ["https://a.example/bg.png"]),
      ref("k3", "https://a.example/missing.png", ["https://a.example/missing.png"]),
    ];
    const out = withHubImages(html, refs, { k1: "data:image/png;base64,AAA", k2: "data:image/gif;base64,BBB", k3: "javascript:x" });
    assert.equal(
      out,
      '<img src="data:image/png;base64,AAA"><img src="data:image/png;base64,AAA">' +
        '<div style="background:url(data:image/gif;base64,BBB)"></div><img src="https://a.example/missing.png">',
    );
  });

  it("names the blocked trackers and their services", () => {
    const t = (service?: string) => ref("t", "https://t.example/o.gif", [], { tracker: true, service });
    const cases: [Parameters<typeof trackerBanner>[0], string][] = [
      [{ trackers: [], privacy: { trackers: 0, services: [], images: 1, v: 1 } }, ""],
      [{ trackers: [t("Mailchimp")], privacy: { trackers: 1, services: ["Mailchimp"], images: 0, v: 1 } }, "1 tracker blocked (Mailchimp)"],
      [{ trackers: [t("HubSpot"), t()], privacy: { trackers: 2, services: ["HubSpot"], images: 0, v: 1 } }, "2 trackers blocked (HubSpot)"],
      [{ trackers: [t(), t()], privacy: { trackers: 2, services: [], images: 0, v: 1 } }, "2 trackers blocked"],
    ];
    for (const [info, want] of cases) assert.equal(trackerBanner(info), want);
  });
});
