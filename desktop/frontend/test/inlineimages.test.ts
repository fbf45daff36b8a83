import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { askOrder, contentIdOf, inlineContentIds, maxInlineImages, pictureURL, withInlineImages } from "../src/logic/inlineimages";

describe("a message's inline pictures", () => {
  it("reads the content id an address names", () => {
    const cases: [string, string][] = [
      ["cid:logo@x", "logo@x"],
      ["CID:logo@x", "logo@x"],
      ["cid:<logo@x>", "logo@x"],
      ["cid:logo%40x", "logo@x"],
      ["cid:logo&#64;x", "logo@x"],
      ["cid:a%zz", "a%zz"],
      ["cid:", ""],
      ["cid:<>", ""],
      ["cid:a%0Ab", ""],
      ["https://x/logo.png", ""],
      ["cid:" + "a".repeat(2000), ""],
    ];
    for (const [address, want] of cases) assert.equal(contentIdOf(address), want, address);
  });

  it("lists each picture the HTML shows once, in order, whatever the letter case", () => {
    const html =
      '<img src="cid:one@x"><img src=\'cid:TWO@x\'><img src=cid:one@X>' +
      '<td background="cid:three@x"></td><div style="background:url(cid:four@x)"></div>' +
      '<a href="cid:link@x">not a picture</a><img src="https://x/remote.png">';
    assert.deepEqual(inlineContentIds(html), ["one@x", "TWO@x", "three@x", "four@x"]);
    assert.deepEqual(inlineContentIds("<p>no pictures</p>"), []);
  });

  it("asks for a bounded number of pictures however many the HTML names", () => {
    const html = Array.from({ length: 500 }, (_, i) => `<img src="cid:p${i}@x">`).join("");
    const ids = inlineContentIds(html);
    assert.equal(ids.length, maxInlineImages);
    assert.equal(ids[0], "p0@x");
  });

  it("accepts only pictures from the back end, without the type's parameters", () => {
    const cases: [unknown, string | null][] = [
      ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
      ["data:IMAGE/JPEG;name=a.jpg;base64,/9j/", "data:image/jpeg;base64,/9j/"],
      ["data:image/gif; name=\"x\";base64,R0lG", "data:image/gif;base64,R0lG"],
      ["data:text/html;base64,PHNjcmlwdD4=", null],
      ["data:image/svg+xml;base64,PHN2Zz4=", null],
      ["data:application/octet-stream;base64,AAAA", null],
      ["data:image/png;base64,\"onerror=x", null],
      ["javascript:alert(1)", null],
      [42, null],
    ];
    for (const [answer, want] of cases) assert.equal(pictureURL(answer), want, String(answer));
  });

  it("puts the pictures in place of their addresses and leaves the others", () => {
    const png = "data:image/png;base64,iVBO";
    const html =
      '<img src="cid:one@x" alt="1"><img src=cid:ONE@x><img src="cid:missing@x">' +
      "<div style=\"background:url('cid:one@x')\"></div><p>cid:one@x in text</p>";
    assert.equal(
      withInlineImages(html, { "one@x": png }),
      `<img src="${png}" alt="1"><img src="${png}"><img src="cid:missing@x">` +
        `<div style="background:url('${png}')"></div><p>cid:one@x in text</p>`,
    );
    assert.equal(withInlineImages(html, {}), html);
  });

  it("asks first for the pictures the message's stored parts name", () => {
    assert.deepEqual(askOrder(["a@x", "B@x", "c@x"], [undefined, "<b@X>", "c@x"]), ["B@x", "c@x", "a@x"]);
    assert.deepEqual(askOrder(["a@x"], []), ["a@x"]);
  });
});
