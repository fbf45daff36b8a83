// The order Tab and F6 move focus in, over the window's controls as the
// page lists them. Tab visits every stop in document order and wraps at
// either end, so focus never leaves the page (the web view would hand it to
// a toolkit that has nothing to take it, and it could not come back). A
// group such as the sidebar is one stop: Tab enters it at its current entry
// and the next Tab leaves it; the arrow keys move inside. F6 moves between
// the window's regions (title bar, sidebar, list, reader) as GNOME
// applications do.

export interface Stop {
  // The group the control belongs to ("" for none): consecutive controls of
  // one group are a single Tab stop.
  group: string;
  // Whether it is the group's current entry, where Tab enters the group.
  current: boolean;
}

// The index of each Tab stop in `controls`: every control outside a group,
// and one per run of a group's controls (its current one, else its first).
export function tabStops(controls: Stop[]): number[] {
  const out: number[] = [];
  for (let i = 0; i < controls.length; ) {
    const g = controls[i].group;
    if (!g) {
      out.push(i++);
      continue;
    }
    let j = i;
    let pick = -1;
    while (j < controls.length && controls[j].group === g) {
      if (pick < 0 && controls[j].current) pick = j;
      j++;
    }
    out.push(pick >= 0 ? pick : i);
    i = j;
  }
  return out;
}

// The control Tab (dir 1) or Shift+Tab (dir -1) moves to from `at` (an
// index into controls, or -1 when focus is on none of them), wrapping at
// either end; -1 when there is none.
export function nextTabStop(controls: Stop[], at: number, dir: 1 | -1): number {
  const stops = tabStops(controls);
  if (!stops.length) return -1;
  if (at < 0 || at >= controls.length) return dir > 0 ? stops[0] : stops[stops.length - 1];
  // Where `at` stands among the stops: a control inside a group stands at
  // its group's stop.
  const k = stops.findIndex((s) => s === at || (controls[at].group !== "" && sameRun(controls, s, at)));
  if (k < 0) return stops[0];
  const n = stops.length;
  return stops[(((k + dir) % n) + n) % n];
}

function sameRun(controls: Stop[], a: number, b: number): boolean {
  const g = controls[a].group;
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) if (controls[i].group !== g) return false;
  return true;
}

// The region F6 (dir 1) or Shift+F6 (dir -1) moves to from region `at` of
// `count` (or -1 when focus is in none), wrapping.
export function nextRegion(count: number, at: number, dir: 1 | -1): number {
  if (count <= 0) return -1;
  if (at < 0) return dir > 0 ? 0 : count - 1;
  return (((at + dir) % count) + count) % count;
}
