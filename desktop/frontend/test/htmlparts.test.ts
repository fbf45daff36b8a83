import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { KeptParts, type PartsNow, nextPartsStep, viewShift } from "../src/logic/htmlparts";

describe("the next step of a message shown a part at a time", () => {
  // Parts 4, 5 and 6 about the view, 5 across its middle.
  const about = [
    { part: 6, distance: 500 },
    { part: 5, distance: 0 },
    { part: 4, distance: 300 },
  ];
  const none = new Set<number>();
  const now = (o: Partial<PartsNow> & { keptParts?: number[] }): PartsNow => ({
    near: about,
    framed: none,
    loading: 0,
    kept: (i) => (o.keptParts ?? []).includes(i),
    reading: none,
    failed: none,
    flung: false,
    ...o,
  });
  const cases: { what: string; now: PartsNow; want: { drop: number[]; read: number[]; layOut: number } }[] = [
    {
      what: "the parts about the view are read, nearest the middle first",
      now: now({}),
      want: { drop: [], read: [5, 4, 6], layOut: 0 },
    },
    {
      what: "no more are read at once than the window holds",
      now: now({ reading: new Set([9, 10]) }),
      want: { drop: [], read: [5], layOut: 0 },
    },
    {
      what: "a part already being read is not asked for again",
      now: now({ reading: new Set([5]) }),
      want: { drop: [], read: [4, 6], layOut: 0 },
    },
    {
      what: "the nearest part read is laid out, and the next ones are read meanwhile",
      now: now({ keptParts: [5] }),
      want: { drop: [], read: [4, 6], layOut: 5 },
    },
    {
      what: "while a part is laid out no other is, but the next ones are still read",
      now: now({ framed: new Set([5]), loading: 5, keptParts: [5, 4] }),
      want: { drop: [], read: [6], layOut: 0 },
    },
    {
      what: "a farther part read first waits for the nearest one",
      now: now({ keptParts: [4, 6], reading: new Set([5]) }),
      want: { drop: [], read: [], layOut: 0 },
    },
    {
      what: "frames far from the view go, but not the one being laid out",
      now: now({ framed: new Set([1, 2, 5]), loading: 2, keptParts: [1, 2, 5, 4, 6] }),
      want: { drop: [1], read: [], layOut: 0 },
    },
    {
      what: "once a part is laid out, the next nearest is",
      now: now({ framed: new Set([5]), keptParts: [5, 4, 6] }),
      want: { drop: [], read: [], layOut: 4 },
    },
    {
      what: "a part that failed is neither read nor laid out again by itself; the others go on",
      now: now({ failed: new Set([5]), keptParts: [4] }),
      want: { drop: [], read: [6], layOut: 4 },
    },
    {
      what: "a flung view lets frames go and reads and lays out nothing",
      now: now({ flung: true, framed: new Set([1]), keptParts: [1, 5] }),
      want: { drop: [1], read: [], layOut: 0 },
    },
    {
      what: "two parts as near are taken in the message's order",
      now: now({ near: [
        { part: 8, distance: 0 },
        { part: 7, distance: 0 },
      ] }),
      want: { drop: [], read: [7, 8], layOut: 0 },
    },
    {
      what: "with nothing about the view there is nothing to do",
      now: now({ near: [] }),
      want: { drop: [], read: [], layOut: 0 },
    },
  ];
  for (const c of cases) {
    it(c.what, () => assert.deepEqual(nextPartsStep(c.now, 3), c.want));
  }
});

describe("the parts' HTML kept in the page", () => {
  const unpinned = () => false;

  it("lets go of the parts used longest ago once past its bound, keeping the latest", () => {
    const kept = new KeptParts(10);
    kept.put(1, "aaaa", unpinned);
    kept.put(2, "bbbb", unpinned);
    assert.equal(kept.use(1), "aaaa");
    kept.put(3, "cccc", unpinned);
    assert.deepEqual([kept.has(1), kept.has(2), kept.has(3)], [true, false, true]);
    assert.equal(kept.keptChars, 8);
  });

  it("keeps a pinned part and the part just put, even past its bound", () => {
    const kept = new KeptParts(5);
    kept.put(1, "aaaa", unpinned);
    kept.put(2, "bbbb", (i) => i === 1);
    assert.deepEqual([kept.has(1), kept.has(2)], [true, true]);
    kept.put(3, "cccccccc", unpinned);
    assert.deepEqual([kept.has(1), kept.has(2), kept.has(3)], [false, false, true]);
    assert.equal(kept.keptChars, 8);
  });

  it("counts a part put again once, at its new length", () => {
    const kept = new KeptParts(100);
    kept.put(1, "aaaa", unpinned);
    kept.put(1, "aa", unpinned);
    assert.equal(kept.keptChars, 2);
    assert.equal(kept.peek(1), "aa");
  });
});

describe("the view as a part's place changes height", () => {
  const cases: { what: string; args: [number, number, number, number, boolean]; want: number }[] = [
    { what: "a place above the view that grows moves the view down with it", args: [100, 400, 1000, 1300, false], want: 300 },
    { what: "a place above the view that shrinks moves it up", args: [400, 400, 1000, 800, false], want: -200 },
    { what: "a place reaching into the view moves nothing", args: [401, 400, 1000, 1300, false], want: 0 },
    { what: "nor does one the browser already kept the view across", args: [100, 400, 1000, 1300, true], want: 0 },
  ];
  for (const c of cases) {
    it(c.what, () => assert.equal(viewShift(...c.args), c.want));
  }
});
