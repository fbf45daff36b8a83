// The page's own diagnostics on their way to the program's log: a bound on
// how much one page can write, and the start-up question whether the log is
// on at all. A page stuck in a loop that logs on every turn must cost the
// log a few lines, not the disk.

// Bursts of this many lines, then one line per `refillMs`.
export const burstLines = 20;
export const refillMs = 2000;
// The same line again within this time is counted, not written.
export const repeatWindowMs = 10_000;
// The longest line sent; the rest is cut.
export const maxLineChars = 4000;

export interface Line {
  source: string;
  message: string;
}

export class LineLimiter {
  private tokens = burstLines;
  private last: number;
  private dropped = 0;
  private recent = new Map<string, number>();

  constructor(private now: () => number) {
    this.last = now();
  }

  // The lines to send for one diagnostic: none when it is over the bound,
  // else the line, after a note of what was left out since the last one
  // that went.
  admit(source: string, message: string): Line[] {
    const t = this.now();
    const elapsed = t - this.last;
    if (elapsed > 0) {
      this.tokens = Math.min(burstLines, this.tokens + elapsed / refillMs);
      this.last = t;
    }
    const src = source.slice(0, 64);
    const msg = message.length > maxLineChars ? message.slice(0, maxLineChars) + "…" : message;
    const key = src + "\u0000" + msg;
    const seen = this.recent.get(key);
    if (seen !== undefined && t - seen < repeatWindowMs) {
      this.dropped++;
      return [];
    }
    if (this.tokens < 1) {
      this.dropped++;
      return [];
    }
    this.tokens -= 1;
    this.remember(key, t);
    const out: Line[] = [];
    if (this.dropped > 0) {
      out.push({ source: "debuglog", message: `${this.dropped} diagnostic line(s) left out (too many or repeated)` });
      this.dropped = 0;
    }
    out.push({ source: src, message: msg });
    return out;
  }

  private remember(key: string, t: number): void {
    this.recent.set(key, t);
    if (this.recent.size <= 256) return;
    for (const [k, at] of this.recent) {
      if (t - at >= repeatWindowMs || this.recent.size > 256) this.recent.delete(k);
    }
  }
}

// Asks whether the log is on: once, and again up to three times 300 ms
// apart while the call fails. A back end that never answers counts as off.
export async function askDebugEnabled(
  ask: () => Promise<unknown>,
  sleep: (ms: number) => Promise<void>,
): Promise<boolean> {
  for (let attempt = 0; attempt < 4; attempt++) {
    if (attempt > 0) await sleep(300);
    try {
      return (await ask()) === true;
    } catch {
      // asked again below
    }
  }
  return false;
}

// Console arguments as one line of text.
export function argsText(args: unknown[]): string {
  return args
    .map((a) => {
      if (typeof a === "string") return a;
      if (a instanceof Error) return a.stack && a.stack.includes(a.message) ? a.stack : `${a.name}: ${a.message}\n${a.stack ?? ""}`;
      try {
        const s = JSON.stringify(a);
        return s === undefined ? String(a) : s;
      } catch {
        return String(a);
      }
    })
    .join(" ");
}

// Counts the page's render passes per second; answers the count once when a
// second holds more than `limit` of them (a component that re-renders itself
// without end), then stays quiet for a minute.
export class RenderLoopWatch {
  private windowStart = -Infinity;
  private count = 0;
  private quietUntil = -Infinity;

  constructor(
    private now: () => number,
    private limit = 1000,
  ) {}

  tick(): number | null {
    const t = this.now();
    if (t - this.windowStart >= 1000) {
      this.windowStart = t;
      this.count = 0;
    }
    this.count++;
    if (this.count === this.limit + 1 && t >= this.quietUntil) {
      this.quietUntil = t + 60_000;
      return this.count;
    }
    return null;
  }
}
