// The rest of an HTML body too large to show at once, once the user asked
// for the whole message: which of its parts the reader reads from the back
// end and lays out next, and which parts' HTML it keeps.
//
// A part is read and laid out only as it comes near the view. Laying a part
// out (some 500 rows of a report) takes the window a frame or two, so it is
// done for one part at a time, the part nearest the middle of the view
// first; meanwhile the next parts near the view are read, a few at once, so
// that each is there when its turn comes. A report of a hundred thousand
// rows is then never read, laid out or held whole: only what the user
// reads is.

// Parts read from the back end at once, at most.
export const partReadsAtOnce = 3;

// The HTML of the parts kept in the page (in characters): some sixty parts
// of a report, the latest used staying. A part read again comes from the
// back end's copy of the message.
export const partsKeptChars = 4 * 1024 * 1024;

// The parts' HTML, the latest used last; bounded by its length in
// characters, except that a part the caller pins (one in a frame) stays.
export class KeptParts {
  private readonly html = new Map<number, string>();
  private chars = 0;

  constructor(private readonly bound: number = partsKeptChars) {}

  has(part: number): boolean {
    return this.html.has(part);
  }

  // The part's HTML, without counting as a use.
  peek(part: number): string | undefined {
    return this.html.get(part);
  }

  // The part's HTML, now the latest used.
  use(part: number): string | undefined {
    const text = this.html.get(part);
    if (text === undefined) return undefined;
    this.html.delete(part);
    this.html.set(part, text);
    return text;
  }

  // Keeps the part's HTML as the latest used, and lets go of the parts used
  // longest ago while more than the bound is kept.
  put(part: number, text: string, pinned: (part: number) => boolean): void {
    const before = this.html.get(part);
    if (before !== undefined) this.chars -= before.length;
    this.html.delete(part);
    this.html.set(part, text);
    this.chars += text.length;
    for (const [i, t] of this.html) {
      if (this.chars <= this.bound) break;
      if (i === part || pinned(i)) continue;
      this.html.delete(i);
      this.chars -= t.length;
    }
  }

  get keptChars(): number {
    return this.chars;
  }
}

export interface PartsNow {
  // The parts in or near the view, each with its distance in pixels from
  // the middle of the view (0 for a part across it).
  near: readonly { part: number; distance: number }[];
  // The parts that have a frame, the one being laid out among them.
  framed: ReadonlySet<number>;
  // The part whose frame is being laid out; 0 for none.
  loading: number;
  kept: (part: number) => boolean;
  reading: ReadonlySet<number>;
  // Parts whose reading failed: not read again until the user asks.
  failed: ReadonlySet<number>;
  // The view moved more than a screen since the last look: a part laid out
  // now would be gone before it was seen, and a drag through the whole
  // message would read and lay out every part it passed.
  flung: boolean;
}

export interface PartsStep {
  // Frames to let go (their places keep their height).
  drop: number[];
  // Parts to read, nearest first.
  read: number[];
  // The part to lay out in a frame now; 0 for none.
  layOut: number;
}

// What to do about the parts now.
export function nextPartsStep(now: PartsNow, readsAtOnce: number = partReadsAtOnce): PartsStep {
  const isNear = new Set(now.near.map((n) => n.part));
  const drop = [...now.framed].filter((i) => i !== now.loading && !isNear.has(i));
  if (now.flung) return { drop, read: [], layOut: 0 };
  const wanted = now.near
    .filter((n) => !now.framed.has(n.part) && !now.failed.has(n.part))
    .sort((a, b) => a.distance - b.distance || a.part - b.part)
    .map((n) => n.part);
  const room = Math.max(0, readsAtOnce - now.reading.size);
  const read = wanted.filter((i) => !now.kept(i) && !now.reading.has(i)).slice(0, room);
  // The nearest part is laid out first, even when one farther off was read
  // before it: what the user looks at comes before what is about it.
  const first = wanted[0];
  const layOut = !now.loading && first !== undefined && now.kept(first) ? first : 0;
  return { drop, read, layOut };
}

// How far to move the view when a part's place changes height from
// `before` to `after` pixels: a place wholly above the view moves the view
// with it, so that what the user reads stays where it is, unless the
// browser already kept it there (`moved`). `bottom` and `viewTop` are where
// the place ended and where the view began before the change.
export function viewShift(bottom: number, viewTop: number, before: number, after: number, moved: boolean): number {
  if (moved || bottom > viewTop) return 0;
  return after - before;
}
