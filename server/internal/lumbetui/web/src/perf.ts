// The speed overlay: the start-up marks and, for the last opens, each
// open's marks from its tap and its flicker counters. The app records plain
// numbers whether or not the overlay shows; this module, its drawing and its
// timer run only while it is shown (a tap on the side menu's version line
// shows or hides it, and the choice is kept on the phone).
import { BUILD, marks } from "./core.js";
import { opens } from "./mail.js";
import { toast } from "./widgets.js";
import { h, replace } from "./render.js";

export const PERF_KEY = "kestiva.lumbet.perf";
export const BOOT_MARKS = ["boot:shell", "boot:snapshot", "boot:paint", "boot:live"];
export const OPEN_MARKS = ["reader:mounted", "reader:enter-end", "body:ready", "frame:first-measure", "frame:settled", "thread:applied", "info:applied"];

interface Open {
  id: string;
  marks: Record<string, number>;
  flicker: { mounts: number; loads: number; heights: number; shifts: number };
}

const ms = (n: number) => `${Math.round(n)} ms`;
const flickerText = (f: Open["flicker"]) => `${f.mounts}, ${f.loads}, ${f.heights}, ${f.shifts}`;
// A smooth open: one reader mount, one frame load, one height change, no shift.
const smooth = (f: Open["flicker"]) => f.mounts === 1 && f.loads === 1 && f.heights === 1 && f.shifts === 0;
const since = (o: Open) => OPEN_MARKS.filter((m) => o.marks[m] !== undefined).map((m) => `${m} +${ms(o.marks[m] - o.marks.tap)}`);

// The numbers as Copy puts them on the clipboard.
export function speedText(bootMarks: Record<string, number>, list: Open[], build: string, now: Date): string {
  const lines = ["Lumbet speed", `b${build} · ${now.toISOString()}`];
  for (const m of BOOT_MARKS) lines.push(`${m} ${bootMarks[m] === undefined ? "–" : ms(bootMarks[m])}`);
  list.forEach((o, i) => lines.push(`open ${i + 1}: ${since(o).join(", ") || "–"}; flicker ${flickerText(o.flicker)} (target 1, 1, 1, 0)`));
  return lines.join("\n");
}

function panel(): HTMLElement {
  return h(
    "div",
    { class: "speed-panel" },
    h("div", { class: "speed-head" }, h("strong", { text: "Lumbet speed" }), h("span", { class: "quiet", text: "b" + BUILD }), h("button", { class: "speed-copy", action: "perf-copy", text: "Copy" })),
    h("dl", { class: "speed-boot" }, ...BOOT_MARKS.flatMap((m) => [h("dt", { text: m }), h("dd", { text: marks[m] === undefined ? "–" : ms(marks[m]) })])),
    opens.length
      ? h(
          "ol",
          { class: "speed-opens" },
          ...opens.map((o) => h("li", { class: smooth(o.flicker) ? "open" : "open rough" }, h("span", { class: "marks", text: since(o).join(" · ") || "–" }), h("span", { class: "flicker", text: "flicker " + flickerText(o.flicker) }))),
        )
      : h("p", { class: "quiet", text: "Open a mail to see its marks." }),
  );
}

let el: HTMLElement | null = null;
let timer = 0;
function draw(): void {
  if (el) replace(el, panel());
}

export function showSpeed(): void {
  if (!el) {
    el = h("div", { class: "speed-overlay" });
    document.body.appendChild(el);
  }
  draw();
  clearInterval(timer);
  timer = window.setInterval(draw, 1000);
}

export function hideSpeed(): void {
  clearInterval(timer);
  el?.remove();
  el = null;
}

export function onAction(action: string): void {
  if (action === "perf-toggle") {
    const on = !el;
    try {
      if (on) localStorage.setItem(PERF_KEY, "1");
      else localStorage.removeItem(PERF_KEY);
    } catch {
      // The choice is only not kept.
    }
    return on ? showSpeed() : hideSpeed();
  }
  if (action === "perf-copy") {
    const text = speedText(marks, opens, BUILD, new Date());
    navigator.clipboard?.writeText(text).then(
      () => toast("Copied"),
      () => toast("Lumbet could not copy the numbers.", true),
    ) ?? toast("Lumbet could not copy the numbers.", true);
  }
}
