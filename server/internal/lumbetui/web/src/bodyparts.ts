// The rest of a body too large to show at once (a report of megabytes of
// HTML, a table of a hundred thousand rows, a log of a million lines of
// text): the reader shows its first part, and the whole message when the
// user asks for it. Asked for, the message takes its whole length at once,
// each later part in a place of its own held at the height the first part
// has; a part is read from the hub and laid out (HTML in a frame of its
// own, text as text) only as it comes near the view, one a frame, and its
// place then takes its real height (the view stays where it was when a
// place above it changes). Only the parts in and near the view stay laid
// out, and only the latest parts stay in memory, so a message of a hundred
// thousand rows never has them all laid out, or all held, at once: a
// phone's tab stays within a few hundred megabytes however far the user
// reads.
import { MAIL_SANDBOX, bodyPart } from "./mail.js";
import { type MailDocument, h } from "./render.js";
import { sizeText } from "./widgets.js";

// What the reader does about the parts of a body.
export interface PartHooks {
  // A part could not be read: true when the reader dealt with the failure
  // itself (a dead pairing).
  failed(e: unknown): boolean;
  // The height a part not laid out yet is held at (the first part's).
  estimate(): number;
}
// And with each part's frame, for HTML.
export interface PartFrames extends PartHooks {
  // The part's document, built as the first part's was.
  build(html: string): MailDocument;
  // Its frame has loaded: the reader wires its taps and images; `fit`
  // measures it again (an image that arrived changes its height).
  loaded(doc: Document, built: MailDocument, fit: () => void): void;
}

// The parts kept in memory (in characters), the latest used staying; some
// sixty parts of a report, a hundred and twenty of a text.
const PARTS_KEPT = 4 * 1024 * 1024;

class RestOfBody {
  readonly el: HTMLElement;
  private readonly list = h("div", { class: "whole-parts" });
  private readonly foot = h("div", { class: "whole-foot" });
  private asked = false;
  // How many parts the HTML has (the first one included); 0 until known.
  private total = 0;
  // Per part (index 1 is the message's second part): its place, its height
  // once laid out, its HTML or text while kept, its frame (or its block of
  // text) while it has one.
  private readonly slots = new Map<number, HTMLElement>();
  private readonly heights = new Map<number, number>();
  private readonly kept = new Map<number, string>();
  private keptChars = 0;
  private readonly frames = new Map<number, HTMLElement>();
  private readonly near = new Set<number>();
  private readonly reading = new Map<number, Promise<void>>();
  private observer: IntersectionObserver | null = null;
  // The part whose frame is being laid out (one at a time), and the next
  // animation frame's settling.
  private loading = 0;
  private step = 0;
  // Where the view stood at the last settling.
  private lastTop = 0;
  private failure: { index: number; text: string } | null = null;

  // `hooks` with frames for HTML; without, the parts are text.
  constructor(
    private readonly row: any,
    private readonly whole: number,
    private readonly hooks: PartHooks | PartFrames,
  ) {
    this.el = h("div", { class: "whole" }, this.list, this.foot);
    this.drawFoot();
  }

  private pane(): Element | null {
    return this.el.closest(".reader");
  }

  private alive(): boolean {
    if (this.el.isConnected) return true;
    this.observer?.disconnect();
    if (this.step) cancelAnimationFrame(this.step);
    this.step = 0;
    return false;
  }

  private drawFoot(): void {
    if (this.failure) {
      const index = this.failure.index;
      const retry = () => {
        this.failure = null;
        this.drawFoot();
        void this.read(index).then(() => this.settle());
      };
      this.foot.replaceChildren(h("p", { class: "whole-error" }, this.failure.text + " ", h("button", { class: "whole-retry", text: "Try again", onclick: retry })));
    } else if (!this.asked) {
      this.foot.replaceChildren(h("button", { class: "show-whole", text: `Show the whole message (${sizeText(this.whole)})`, onclick: () => this.start() }));
    } else if (!this.total) {
      this.foot.replaceChildren(h("p", { class: "whole-status quiet", role: "status", text: "Showing the rest…" }));
    } else this.foot.replaceChildren();
  }

  private start(): void {
    this.asked = true;
    this.drawFoot();
    void this.read(1).then(() => this.settle());
  }

  // Reads part `index` (again, when its HTML went); the first answer says
  // how many parts there are, and their places are made.
  private read(index: number): Promise<void> {
    const on = this.reading.get(index);
    if (on) return on;
    const job = bodyPart(this.row, index, !("build" in this.hooks)).then(
      ({ content, parts }) => {
        this.reading.delete(index);
        if (!this.alive()) return;
        this.keep(index, content);
        if (!this.total) {
          this.total = parts;
          this.place();
          this.drawFoot();
        }
      },
      (e) => {
        this.reading.delete(index);
        if (!this.alive() || this.hooks.failed(e)) return;
        this.failure = { index, text: (e as Error)?.message || "Could not load the rest of the message." };
        this.drawFoot();
      },
    );
    this.reading.set(index, job);
    return job;
  }

  private keep(index: number, html: string): void {
    const before = this.kept.get(index);
    if (before !== undefined) this.keptChars -= before.length;
    this.kept.delete(index);
    this.kept.set(index, html);
    this.keptChars += html.length;
    for (const [i, text] of this.kept) {
      if (this.keptChars <= PARTS_KEPT) break;
      if (i === index || this.frames.has(i)) continue;
      this.kept.delete(i);
      this.keptChars -= text.length;
    }
  }

  // The places of all later parts, at the first part's height.
  private place(): void {
    const held = `${Math.max(40, Math.round(this.hooks.estimate()))}px`;
    this.observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const at = Number((e.target as HTMLElement).dataset.part);
          if (e.isIntersecting) this.near.add(at);
          else this.near.delete(at);
        }
        this.settle();
      },
      { root: this.pane(), rootMargin: "100% 0px 100% 0px" },
    );
    for (let i = 1; i < this.total; i++) {
      const slot = h("div", { class: "mail-part", "data-part": String(i) });
      slot.style.height = held;
      this.slots.set(i, slot);
      this.list.appendChild(slot);
      this.observer.observe(slot);
    }
  }

  // Once an animation frame: frames of parts no longer near go (their place
  // keeps their height), and the near part closest to the middle of the
  // view without a frame gets one, its HTML read first when it went.
  private settle(): void {
    if (this.step || !this.alive()) return;
    this.step = requestAnimationFrame(() => {
      this.step = 0;
      if (!this.alive()) return;
      for (const [i, frame] of this.frames) {
        if (i === this.loading || this.near.has(i)) continue;
        const slot = this.slots.get(i)!;
        slot.style.height = `${this.heights.get(i) ?? slot.offsetHeight}px`;
        frame.remove();
        this.frames.delete(i);
      }
      if (this.loading || this.failure) return;
      // A view flung past the parts (more than a screen since the last
      // frame) lays none out until it slows down: each would be gone
      // before it was seen, and a fling through the whole message would
      // read and lay out every part of it.
      const pane = this.pane();
      const top = pane?.scrollTop ?? 0;
      const flung = pane !== null && Math.abs(top - this.lastTop) > pane.clientHeight;
      this.lastTop = top;
      if (flung) return this.settle();
      const add = this.nearest();
      if (add === undefined) return;
      const content = this.kept.get(add);
      if (content === undefined) {
        void this.read(add).then(() => this.settle());
        return;
      }
      this.kept.delete(add);
      this.kept.set(add, content);
      if ("build" in this.hooks) this.frame(add, content, this.hooks);
      else this.text(add, content);
    });
  }

  private nearest(): number | undefined {
    const view = this.pane()?.getBoundingClientRect();
    if (!view) return undefined;
    const middle = (view.top + view.bottom) / 2;
    let best: number | undefined;
    let gap = Infinity;
    for (const i of this.near) {
      const r = this.frames.has(i) ? null : this.slots.get(i)?.getBoundingClientRect();
      if (!r) continue;
      const d = r.bottom < middle ? middle - r.bottom : r.top > middle ? r.top - middle : 0;
      if (d < gap) (best = i), (gap = d);
    }
    return best;
  }

  // A change of a place's height: when the place lies above the view, the
  // view moves with it, so what the user reads stays where it is (unless
  // the browser kept it there itself).
  private resize(slot: HTMLElement, change: () => void): void {
    const pane = this.pane();
    const before = slot.getBoundingClientRect();
    const scrolled = pane?.scrollTop;
    change();
    if (!pane) return;
    const delta = slot.getBoundingClientRect().height - before.height;
    if (delta && pane.scrollTop === scrolled && before.bottom <= pane.getBoundingClientRect().top) pane.scrollTop += delta;
  }

  // A part of text is laid out at once: its place takes its height, and the
  // next settling goes on to the next part.
  private text(index: number, text: string): void {
    const slot = this.slots.get(index)!;
    const block = h("div", { class: "plain", text });
    this.frames.set(index, block);
    this.resize(slot, () => {
      slot.replaceChildren(block);
      slot.style.height = "";
      const px = Math.max(1, slot.offsetHeight);
      this.heights.set(index, px);
      slot.style.height = `${px}px`;
    });
    this.settle();
  }

  private frame(index: number, html: string, hooks: PartFrames): void {
    const slot = this.slots.get(index)!;
    const built = hooks.build(html);
    const frame = h("iframe", { class: "mail", sandbox: MAIL_SANDBOX, title: "Message, continued" }) as HTMLIFrameElement;
    // The place keeps its height while the frame loads; the frame starts
    // low, so that what it measures is its document's own height.
    frame.style.height = "40px";
    this.loading = index;
    this.frames.set(index, frame);
    frame.srcdoc = built.html;
    frame.addEventListener(
      "load",
      () => {
        const doc = frame.contentDocument;
        if (this.loading === index) this.loading = 0;
        if (!doc || !this.alive()) return;
        const fit = () => {
          if (this.frames.get(index) !== frame) return;
          const px = Math.max(40, doc.documentElement.scrollHeight);
          this.heights.set(index, px);
          this.resize(slot, () => {
            frame.style.height = slot.style.height = `${px}px`;
          });
        };
        fit();
        hooks.loaded(doc, built, fit);
        this.settle();
      },
      { once: true },
    );
    slot.replaceChildren(frame);
  }
}

// The control that shows the rest of a body the hub gave in parts
// (`whole`: the whole HTML's size), and the parts once asked for.
export function restOfBody(row: any, whole: number, hooks: PartFrames): HTMLElement {
  return new RestOfBody(row, whole, hooks).el;
}
// The same for a body shown as text (`whole`: the whole text's size).
export function restOfText(row: any, whole: number, hooks: PartHooks): HTMLElement {
  return new RestOfBody(row, whole, hooks).el;
}
