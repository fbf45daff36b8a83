// The Calendar tab (loaded when first needed): the day grid, the to-do
// tray, the event detail and editor, calendar switches, Meet, day labels
// and working hours.
import { currentGroup, hasCap, hub, nav, paintUnlessSheet, phoneZone, root, state } from "./core.js";
import { userRefresh } from "./sync.js";
import { confirmBox, toast } from "./widgets.js";
import { type CalDraft, TIME, addDays, calDraftToCommand, decodeEntities, eventToDraft, h, utcOf, validDay } from "./render.js";
import { Refusal } from "./hub.js";
import { hex, randomBytes } from "./e2e.js";

// ---- the Calendar tab ----

const CAL_SPAN_KEY = "kestiva.lumbet.calSpan";
const HOUR_PX = 60;
const MIN_BLOCK_MIN = 22;

export function localDay(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}
const dayStart = (day: string) => {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d, 0, 0, 0, 0);
};

const cal = {
  day: localDay(new Date()),
  span: localStorage.getItem(CAL_SPAN_KEY) === "3" ? 3 : 1,
  switches: new Map<string, boolean>(),
  removed: new Set<string>(),
  placed: new Map<string, any>(),
  status: new Map<string, string>(),
  labels: new Map<string, string>(),
  ticked: new Map<string, string>(),
  added: [] as any[],
  editor: null as null | { draft: CalDraft; editing: any; error: string; busy: boolean; guests0: string },
  detail: null as any,
  sheet: "" as "" | "calendars" | "tasks" | "meet" | "month",
  // The month the picker shows ("YYYY-MM").
  month: "",
  // The tray task being put on the calendar, with the day and time picked.
  planning: null as null | { id: string; date: string; time: string },
  // Tasks put on the calendar from this phone this session (id -> start).
  scheduled: new Map<string, string>(),
};

const eventKey = (ev: any) => `${ev?.accountId ?? ""}|${ev?.apiEventId || ev?.startUtc + "|" + ev?.title}`;
const switchKey = (accountId: unknown, calendarId: unknown) => `${accountId}|${calendarId}`;

// The selected group's events: switched-off calendars hidden at once, a
// hidden calendar switched on shown at once, one copy of a meeting that
// sits on two accounts.
function calendarEvents(): any[] {
  const snap = state.snapshot || {};
  const gid = currentGroup().id;
  const shown: any[] = Array.isArray(snap.calendar) ? snap.calendar : [];
  const hidden: any[] = Array.isArray(snap.calendarHidden) ? snap.calendarHidden : [];
  const all: any[] = [];
  const on = (ev: any, base: boolean) => cal.switches.get(switchKey(ev?.accountId, ev?.calendarId)) ?? base;
  for (const ev of shown) if (on(ev, true)) all.push(ev);
  for (const ev of hidden) if (on(ev, false)) all.push(ev);
  const placedKeys = new Set(Array.from(cal.placed.keys()));
  const seen = new Set<string>();
  const out: any[] = [];
  for (const raw of [...all.filter((e) => !placedKeys.has(eventKey(e))), ...cal.placed.values()]) {
    if (raw?.groupId !== undefined && raw?.groupId !== null && raw.groupId !== gid) continue;
    if (cal.removed.has(eventKey(raw))) continue;
    const same = `${raw?.startUtc}|${raw?.time}|${raw?.title}`;
    if (seen.has(same)) continue;
    seen.add(same);
    const st = cal.status.get(`${raw?.emailId}|${raw?.startUtc}`);
    out.push(st ? { ...raw, myStatus: st } : raw);
  }
  return out;
}

function eventsOn(day: string): { allDay: any[]; timed: any[] } {
  const start = dayStart(day).getTime();
  const end = dayStart(addDays(day, 1)).getTime();
  const allDay: any[] = [];
  const timed: any[] = [];
  for (const ev of calendarEvents()) {
    if (ev.allDay) {
      const s = String(ev.startUtc || "").slice(0, 10);
      const e = String(ev.endUtc || "").slice(0, 10) || addDays(s, 1);
      if (s <= day && day < (e > s ? e : addDays(s, 1))) allDay.push(ev);
      continue;
    }
    const s = Date.parse(ev.startUtc);
    const e = Date.parse(ev.endUtc) || s;
    if (s < end && (e > start || (e === s && s >= start))) timed.push(ev);
  }
  timed.sort((a, b) => Date.parse(a.startUtc) - Date.parse(b.startUtc));
  return { allDay, timed };
}

export function countdown(fromDay: string, toDay: string): string {
  const n = Math.round((dayStart(toDay).getTime() - dayStart(fromDay).getTime()) / 86400_000);
  if (n <= 0 || n > 60) return "";
  if (n === 1) return "tomorrow";
  if (n < 14) return `in ${n} days`;
  return `in ${Math.round(n / 7)} weeks`;
}

const hhmm = (d: Date) => d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

// The free time of a working day between its events: 09:00 to 18:00,
// Monday to Friday, gaps of 30 minutes or more; never on a past day, and on
// today only from now (rounded up to 5 minutes). Declined events do not
// count as busy.
export function freeGaps(day: string, timed: any[], now: number): { start: number; end: number }[] {
  const d = dayStart(day);
  const wd = d.getDay();
  if (wd === 0 || wd === 6) return [];
  const open = new Date(d).setHours(9, 0, 0, 0);
  const close = new Date(d).setHours(18, 0, 0, 0);
  let from = open;
  if (day < localDay(new Date(now))) return [];
  if (day === localDay(new Date(now))) from = Math.max(open, Math.ceil(now / 300_000) * 300_000);
  const busy = timed
    .filter((ev) => !ev.declined && String(ev.myStatus || "") !== "DECLINED")
    .map((ev) => [Date.parse(ev.startUtc), Date.parse(ev.endUtc) || Date.parse(ev.startUtc)] as [number, number])
    .filter(([a, b]) => Number.isFinite(a) && b > from && a < close)
    .sort((x, y) => x[0] - y[0]);
  const gaps: { start: number; end: number }[] = [];
  let at = from;
  for (const [a, b] of [...busy, [close, close] as [number, number]]) {
    const end = Math.min(a, close);
    if (end - at >= 30 * 60_000) gaps.push({ start: at, end });
    at = Math.max(at, b);
    if (at >= close) break;
  }
  return gaps;
}

function dayColumn(day: string): HTMLElement {
  const { allDay, timed } = eventsOn(day);
  const today = localDay(new Date());
  const label = cal.labels.get(day) ?? String(state.snapshot?.dayLabels?.[day] || "");
  const grid = h("div", { class: "grid", "data-day": day, style: `height:${24 * HOUR_PX}px` });
  for (let hr = 1; hr < 24; hr++) grid.appendChild(h("div", { class: "hour", style: `top:${hr * HOUR_PX}px`, text: `${String(hr).padStart(2, "0")}:00` }));
  const base = dayStart(day).getTime();
  for (const g of freeGaps(day, timed, Date.now())) {
    const top = ((g.start - base) / 3600_000) * HOUR_PX;
    const height = ((g.end - g.start) / 3600_000) * HOUR_PX;
    grid.appendChild(h("div", { class: "free", style: `top:${top}px;height:${height}px`, text: `Free ${hhmm(new Date(g.start))}–${hhmm(new Date(g.end))}` }));
  }
  const next = dayStart(addDays(day, 1)).getTime();
  meet.people.forEach((p, i) => {
    for (const b of p.busy) {
      if (b.end <= base || b.start >= next) continue;
      const s = Math.max(base, b.start);
      const e = Math.min(next, b.end);
      grid.appendChild(
        h("div", { class: "busy", "data-email": p.email, style: `top:${((s - base) / 3600_000) * HOUR_PX}px;height:${((e - s) / 3600_000) * HOUR_PX}px;margin-left:${i * 4}px;--meet:${p.colour}` }),
      );
    }
  });
  for (const ev of timed) {
    const s = Math.max(base, Date.parse(ev.startUtc));
    const e = Math.min(base + 86400_000, Math.max(Date.parse(ev.endUtc) || s, s));
    const mins = (e - s) / 60_000;
    const top = ((s - base) / 3600_000) * HOUR_PX;
    const height = (Math.max(MIN_BLOCK_MIN, mins) / 60) * HOUR_PX;
    const cls = mins <= 30 ? "event pill" : mins < 45 ? "event one-line" : "event";
    grid.appendChild(
      h(
        "button",
        { class: cls + (ev.declined ? " declined" : ""), "data-event": eventKey(ev), action: "event:" + eventKey(ev), style: `top:${top}px;height:${height}px` },
        h("span", { class: "title", text: decodeEntities(String(ev.title || "")) || "(No title)" }),
        h("span", { class: "time", text: `${hhmm(new Date(Date.parse(ev.startUtc)))}–${hhmm(new Date(Date.parse(ev.endUtc) || s))}` }),
      ),
    );
  }
  return h(
    "div",
    { class: "day", "data-day": day },
    h(
      "div",
      { class: "date-line" },
      h("span", { class: "date", text: dayStart(day).toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" }) }),
      hasCap("daylabel")
        ? h("input", { class: "day-label", "data-day": day, value: label, maxlength: 40, placeholder: "Add a label", "aria-label": "Day label" })
        : label
          ? h("span", { class: "day-label", text: label })
          : null,
    ),
    h(
      "div",
      { class: "all-day" },
      allDay.map((ev) => {
        const chip = countdown(today, String(ev.startUtc || "").slice(0, 10));
        return h("button", { class: "event all-day-event", "data-event": eventKey(ev), action: "event:" + eventKey(ev) }, h("span", { class: "title", text: decodeEntities(String(ev.title || "")) }), chip ? h("span", { class: "countdown", text: chip }) : null);
      }),
    ),
    grid,
  );
}

function inWindow(day: string): boolean {
  const now = Date.now();
  const s = dayStart(day).getTime();
  return s + 86400_000 > now - 86400_000 && s < now + 15 * 86400_000;
}

export function calendarView(): HTMLElement {
  const days = Array.from({ length: cal.span }, (_, i) => addDays(cal.day, i));
  const writable = writableCalendars().length > 0 && hasCap("eventwrite");
  return h(
    "div",
    { class: "calendar" },
    h(
      "div",
      { class: "cal-bar" },
      h("button", { class: "prev-day", action: "cal-move:-1", "aria-label": "Earlier", text: "‹" }),
      h("button", { class: "today", action: "cal-today", text: "Today" }),
      h("button", { class: "next-day", action: "cal-move:1", "aria-label": "Later", text: "›" }),
      h("button", { class: "span", action: "cal-span", text: cal.span === 3 ? "1 day" : "3 days" }),
      h("button", { class: "month-open", action: "cal-sheet:month", "aria-expanded": cal.sheet === "month" ? "true" : "false", text: dayStart(cal.day).toLocaleDateString([], { month: "long", year: "numeric" }) }),
      hasCap("calvis") ? h("button", { class: "calendars-open", action: "cal-sheet:calendars", text: "Calendars" }) : null,
      hasCap("tasks") ? h("button", { class: "tasks-open", action: "cal-sheet:tasks", text: "To-dos" }) : null,
      canMeet() ? h("button", { class: "meet-open", action: "cal-sheet:meet", text: "Meet" }) : null,
      writable ? h("button", { class: "new-event primary", action: "cal-new", "aria-label": "New event", text: "+" }) : null,
    ),
    meetLegend(),
    days.some((d) => !inWindow(d)) ? h("p", { class: "quiet note", text: "Your phone has the calendar from yesterday to two weeks ahead." }) : null,
    h("div", { class: "days span-" + cal.span }, days.map(dayColumn)),
    cal.sheet === "tasks" ? taskTray() : null,
    cal.sheet === "calendars" ? calendarsSheet() : null,
    cal.sheet === "meet" ? meetSheet() : null,
    cal.sheet === "month" ? monthSheet() : null,
  );
}

// ---- events: detail, answers, the editor ----

function writableCalendars(): { accountId: number; cal: any; primary: boolean }[] {
  const out: { accountId: number; cal: any; primary: boolean }[] = [];
  for (const a of Array.isArray(currentGroup().calendars) ? currentGroup().calendars : []) {
    for (const c of Array.isArray(a?.calendars) ? a.calendars : []) if (c?.writable) out.push({ accountId: Number(a.accountId), cal: c, primary: Boolean(c.primary) });
  }
  return out;
}
function calendarName(accountId: unknown, calendarId: unknown): string {
  for (const a of Array.isArray(currentGroup().calendars) ? currentGroup().calendars : []) {
    if (String(a?.accountId) !== String(accountId)) continue;
    const c = (a.calendars || []).find((x: any) => String(x?.id) === String(calendarId));
    if (c) return decodeEntities(String(c.name || ""));
  }
  return "";
}

function findEvent(key: string): any {
  return calendarEvents().find((e) => eventKey(e) === key) || null;
}

const STATUS_TEXT: Record<string, string> = { ACCEPTED: "You are going", TENTATIVE: "You said maybe", DECLINED: "You declined" };
const GUEST_TEXT: Record<string, string> = { ACCEPTED: "Yes", DECLINED: "No", TENTATIVE: "Maybe" };

// The organizer's clock beside the phone's when the event's zone is another one.
function organizerClock(ev: any, s: Date, e: Date): string {
  const zone = String(ev?.tzid || "");
  if (!zone || zone === phoneZone()) return "";
  try {
    const f = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", timeZone: zone });
    if (f.format(s) === hhmm(s) && f.format(e) === hhmm(e)) return "";
    return ` (${f.format(s)}–${f.format(e)} ${zone.replaceAll("_", " ")})`;
  } catch {
    return "";
  }
}

function eventDetail(ev: any): HTMLElement {
  const s = new Date(Date.parse(ev.startUtc));
  const e = new Date(Date.parse(ev.endUtc) || s.getTime());
  const when = ev.allDay
    ? (() => {
        const d = eventToDraft(ev, phoneZone());
        return d.startDate === d.endDate ? d.startDate : `${d.startDate} – ${d.endDate}`;
      })()
    : `${s.toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" })} ${hhmm(s)}–${hhmm(e)}${organizerClock(ev, s, e)}`;
  const guests: any[] = Array.isArray(ev.attendees) ? ev.attendees : [];
  const video = /^https:\/\//i.test(String(ev.videoUrl || "")) ? String(ev.videoUrl) : "";
  return h(
    "section",
    { class: "event-detail sheet", role: "dialog" },
    h(
      "div",
      { class: "bar" },
      h("button", { class: "back", action: "close-event", text: "Close" }),
      ev.editable && hasCap("eventwrite") ? h("button", { class: "edit", action: "event-edit", text: "Edit" }) : null,
      ev.editable && hasCap("eventwrite") ? h("button", { class: "delete danger", action: "event-delete", text: "Delete" }) : null,
    ),
    h("h2", { class: "title", text: decodeEntities(String(ev.title || "")) || "(No title)" }),
    h("p", { class: "when", text: when }),
    calendarName(ev.accountId, ev.calendarId) ? h("p", { class: "quiet calendar-name", text: calendarName(ev.accountId, ev.calendarId) }) : null,
    ev.location ? h("p", { class: "location", text: decodeEntities(String(ev.location)) }) : null,
    video ? h("a", { class: "video", href: video, target: "_blank", rel: "noopener noreferrer", text: "Join the video call" }) : null,
    guests.length
      ? h("ul", { class: "guests" }, guests.map((g) => h("li", null, h("span", { text: decodeEntities(String(g?.name || g?.email || "")) }), h("span", { class: "quiet", text: " " + (GUEST_TEXT[String(g?.status || "").toUpperCase()] || "Awaiting") }))))
      : null,
    ev.myStatus ? h("p", { class: "my-status", text: STATUS_TEXT[String(ev.myStatus).toUpperCase()] || "" }) : null,
    ev.emailId
      ? h(
          "div",
          { class: "rsvp" },
          h("button", { action: "rsvp:accepted", text: "Yes" }),
          h("button", { action: "rsvp:tentative", text: "Maybe" }),
          h("button", { action: "rsvp:declined", text: "No" }),
        )
      : null,
  );
}

function showEventDetail(key: string): void {
  const ev = findEvent(key);
  if (!ev) return;
  cal.detail = ev;
  document.querySelector(".event-detail")?.remove();
  document.body.appendChild(eventDetail(ev));
}
function closeEventDetail(): void {
  cal.detail = null;
  document.querySelector(".event-detail")?.remove();
}

async function rsvpEvent(answer: string): Promise<void> {
  const ev = cal.detail;
  if (!ev?.emailId) return;
  const status = { accepted: "ACCEPTED", tentative: "TENTATIVE", declined: "DECLINED" }[answer] || "";
  const k = `${ev.emailId}|${ev.startUtc}`;
  const before = cal.status.get(k);
  cal.status.set(k, status);
  paintCalendar();
  try {
    const r = await hub.runCommand({ type: "rsvp", emailId: String(ev.emailId), answer });
    const via = String(r?.via || "");
    toast(via === "calendar" ? ({ accepted: "Accepted", tentative: "Answered maybe", declined: "Declined" } as Record<string, string>)[answer] : `Reply sent to ${decodeEntities(String(r?.organizer || "")) || "the organizer"}`);
  } catch (e) {
    if (before === undefined) cal.status.delete(k);
    else cal.status.set(k, before);
    paintCalendar();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot send your answer now.", true);
  }
}

function nextHourDraft(day: string): { startDate: string; startTime: string } {
  const now = new Date();
  if (day !== localDay(now)) return { startDate: day, startTime: "09:00" };
  if (now.getHours() >= 23) return { startDate: addDays(day, 1), startTime: "09:00" };
  return { startDate: day, startTime: `${String(now.getHours() + 1).padStart(2, "0")}:00` };
}
const plusMinutes = (day: string, time: string, m: number) => {
  const [hh, mm] = time.split(":").map(Number);
  const d = new Date(dayStart(day).getTime() + (hh * 60 + mm + m) * 60_000);
  return { date: localDay(d), time: `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}` };
};

function openEditor(editing: any, at?: { startDate: string; startTime: string }): void {
  const cals = writableCalendars();
  const target = editing ? { accountId: Number(editing.accountId), cal: { id: editing.calendarId } } : cals.find((c) => c.primary) || cals[0];
  let draft: CalDraft;
  if (editing) {
    const d = eventToDraft(editing, phoneZone());
    draft = { title: decodeEntities(String(editing.title || "")), location: decodeEntities(String(editing.location || "")), description: decodeEntities(String(editing.description || "")), guests: (editing.attendees || []).map((g: any) => String(g?.email || "")).filter(Boolean), addVideoCall: false, calendarId: String(target?.cal?.id || ""), accountId: Number(target?.accountId || 0), ...d };
  } else {
    const s = at || nextHourDraft(cal.day);
    const e = plusMinutes(s.startDate, s.startTime, at ? 30 : 60);
    draft = { title: "", allDay: false, startDate: s.startDate, startTime: s.startTime, endDate: e.date, endTime: e.time, location: "", description: "", guests: [], addVideoCall: false, calendarId: String(target?.cal?.id || ""), accountId: Number(target?.accountId || 0), timeZone: phoneZone() };
  }
  cal.editor = { draft, editing, error: "", busy: false, guests0: draft.guests.join(",") };
  closeEventDetail();
  paintEditor();
}

// Typed addresses become pills on Enter, a comma or a space; Backspace in
// the empty field takes the last one off. `list` is the caller's own array.
function withTyped(list: string[], typed: string): string[] {
  const out = [...list];
  for (const a of typed.split(/[\s,]+/).map((x) => x.trim()).filter(Boolean)) if (!out.some((x) => x.toLowerCase() === a.toLowerCase())) out.push(a);
  return out;
}
function pillField(list: string[], name: string, placeholder: string): HTMLElement {
  const input = h("input", { name, type: "text", inputmode: "email", autocomplete: "off", autocapitalize: "off", spellcheck: "false", placeholder }) as HTMLInputElement;
  const box = h("div", { class: "pills", "data-field": name }, input);
  const draw = () => {
    box.querySelectorAll(".pill").forEach((p) => p.remove());
    list.forEach((a, i) =>
      box.insertBefore(
        h(
          "span",
          { class: "pill", "data-address": a },
          h("span", { text: a }),
          h("button", { type: "button", class: "pill-remove", "aria-label": "Remove " + a, text: "✕", onclick: () => (list.splice(i, 1), draw()) }),
        ),
        input,
      ),
    );
  };
  const commit = () => {
    list.splice(0, list.length, ...withTyped(list, input.value));
    input.value = "";
    draw();
  };
  input.addEventListener("keydown", (ev) => {
    const k = (ev as KeyboardEvent).key;
    if (k === "Enter" || k === "," || k === " ") {
      ev.preventDefault();
      commit();
    } else if (k === "Backspace" && !input.value && list.length) {
      list.pop();
      draw();
    }
  });
  // Phone keyboards often name no key: a comma or space typed still ends a pill.
  input.addEventListener("input", () => {
    if (/[\s,]/.test(input.value)) commit();
  });
  draw();
  return box;
}

function paintEditor(): void {
  document.querySelector(".event-editor")?.remove();
  const ed = cal.editor;
  if (!ed) return;
  const d = ed.draft;
  const input = (name: string, value: string, type = "text") => h("input", { name, value, type, autocomplete: "off" });
  const box = h(
    "section",
    { class: "event-editor sheet", role: "dialog" },
    h("div", { class: "bar" }, h("button", { class: "back", action: "close-editor", text: "Cancel" }), h("button", { class: "primary save", action: "save-event", disabled: ed.busy, text: "Save" })),
    h("label", { class: "field" }, h("span", { text: "Title" }), input("title", d.title)),
    h("label", { class: "field check" }, h("input", { type: "checkbox", name: "allDay", checked: d.allDay }), h("span", { text: "All day" })),
    h("label", { class: "field" }, h("span", { text: "Starts" }), input("startDate", d.startDate, "date"), d.allDay ? null : input("startTime", d.startTime, "time")),
    h("label", { class: "field" }, h("span", { text: "Ends" }), input("endDate", d.endDate, "date"), d.allDay ? null : input("endTime", d.endTime, "time")),
    h("label", { class: "field" }, h("span", { text: "Location" }), input("location", d.location)),
    h("div", { class: "field" }, h("span", { text: "Guests" }), pillField(d.guests, "guests", "Add guests")),
    h("label", { class: "field check" }, h("input", { type: "checkbox", name: "addVideoCall", checked: d.addVideoCall }), h("span", { text: "Add a video call" })),
    h("textarea", { name: "description", text: d.description }),
    ed.error ? h("p", { class: "error editor-error", text: ed.error }) : null,
  );
  box.querySelector('[name="allDay"]')?.addEventListener("change", () => {
    readEditor();
    paintEditor();
  });
  document.body.appendChild(box);
}

function readEditor(): void {
  const ed = cal.editor;
  const box = document.querySelector(".event-editor");
  if (!ed || !box) return;
  const v = (n: string) => (box.querySelector(`[name="${n}"]`) as HTMLInputElement | null)?.value ?? "";
  const c = (n: string) => Boolean((box.querySelector(`[name="${n}"]`) as HTMLInputElement | null)?.checked);
  const d = ed.draft;
  d.title = v("title");
  d.allDay = c("allDay");
  d.startDate = v("startDate");
  d.endDate = v("endDate");
  if (!d.allDay) {
    d.startTime = v("startTime") || d.startTime;
    d.endTime = v("endTime") || d.endTime;
  }
  d.location = v("location");
  d.description = v("description");
  d.guests = withTyped(d.guests, v("guests"));
  d.addVideoCall = c("addVideoCall");
}

async function saveEvent(): Promise<void> {
  const ed = cal.editor;
  if (!ed || ed.busy) return;
  readEditor();
  const built = calDraftToCommand(ed.draft, { editing: Boolean(ed.editing), guestsChanged: ed.draft.guests.join(",") !== ed.guests0 });
  if ("error" in built) {
    ed.error = built.error;
    return paintEditor();
  }
  ed.busy = true;
  ed.error = "";
  paintEditor();
  const gid = ed.editing?.groupId ?? currentGroup().id ?? 0;
  const cmd: Record<string, unknown> = ed.editing
    ? { type: "event_update", accountId: ed.draft.accountId, event: built.event, eventId: String(ed.editing.apiEventId || ""), groupId: gid }
    : { type: "event_create", accountId: ed.draft.accountId, event: built.event, calendarId: ed.draft.calendarId, groupId: gid };
  try {
    const r = await hub.runCommand(cmd);
    const answered = r?.event && typeof r.event === "object" ? { groupId: gid, ...r.event } : null;
    if (ed.editing) cal.removed.add(eventKey(ed.editing));
    if (answered) {
      cal.removed.delete(eventKey(answered));
      cal.placed.set(eventKey(answered), answered);
    }
    cal.editor = null;
    paintEditor();
    paintCalendar();
    toast(ed.editing ? "Event updated" : "Event created");
    void userRefresh();
  } catch (e) {
    ed.busy = false;
    ed.error = (e instanceof Refusal && e.message) || "Kestiva cannot save the event.";
    paintEditor();
  }
}

async function deleteEvent(): Promise<void> {
  const ev = cal.detail;
  if (!ev) return;
  if (!(await confirmBox("Delete this event?", decodeEntities(String(ev.title || "")), "Delete", true))) return;
  try {
    await hub.runCommand({ type: "event_delete", groupId: ev.groupId ?? currentGroup().id ?? 0, accountId: ev.accountId, eventId: String(ev.apiEventId || "") });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot delete the event.", true);
  }
  cal.removed.add(eventKey(ev));
  cal.placed.delete(eventKey(ev));
  closeEventDetail();
  paintCalendar();
  toast("Event deleted");
  void userRefresh();
}

// A tap on an empty slot starts a 30-minute event on the half hour at or before it.
export function slotTap(day: string, offsetY: number): void {
  if (!hasCap("eventwrite") || !writableCalendars().length) return;
  const mins = Math.max(0, Math.min(23 * 60 + 30, Math.floor((offsetY / HOUR_PX) * 2) * 30));
  openEditor(null, { startDate: day, startTime: `${String(Math.floor(mins / 60)).padStart(2, "0")}:${String(mins % 60).padStart(2, "0")}` });
}

// ---- day labels, the to-do tray, calendar switches ----

export async function saveDayLabel(day: string, raw: string): Promise<void> {
  const label = raw.replace(/\s+/g, " ").trim().slice(0, 40);
  const before = cal.labels.get(day) ?? String(state.snapshot?.dayLabels?.[day] || "");
  if (label === before) return;
  cal.labels.set(day, label);
  paintCalendar();
  try {
    await hub.runCommand({ type: "day_label", day, label });
  } catch (e) {
    cal.labels.set(day, before);
    paintCalendar();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot save the label.", true);
  }
}

const weekSunday = (day: string) => addDays(day, -dayStart(day).getDay());

function trayTasks(): any[] {
  const week = weekSunday(cal.day);
  const thisWeek = weekSunday(localDay(new Date()));
  const all: any[] = [...(Array.isArray(currentGroup().tasks) ? currentGroup().tasks : []), ...cal.added].map((t) => {
    const st = cal.ticked.get(String(t.id)) ?? (cal.scheduled.has(String(t.id)) ? "scheduled" : "");
    return st ? { ...t, state: st } : t;
  });
  // A task put on the calendar here this session stays where it was, marked.
  const open = (t: any) => t.state === "open" || (t.state === "scheduled" && cal.scheduled.has(String(t.id)));
  const weekOf = (t: any) => weekSunday(String(t.weekOf || week));
  if (week < thisWeek) return all.filter((t) => weekOf(t) === week && t.state === "done");
  const rolled = week === thisWeek ? all.filter((t) => weekOf(t) < week && open(t)).sort((a, b) => weekOf(a).localeCompare(weekOf(b))) : [];
  const mine = all.filter((t) => weekOf(t) === week);
  const tickedHere = week === thisWeek ? all.filter((t) => weekOf(t) < week && t.state === "done" && cal.ticked.has(String(t.id))) : [];
  return [...rolled.map((t) => ({ ...t, rolled: true })), ...mine.filter(open), ...mine.filter((t) => t.state === "done"), ...tickedHere];
}

function taskTray(): HTMLElement {
  const input = h("input", { name: "task", placeholder: "Add a task", maxlength: 200, autocomplete: "off" }) as HTMLInputElement;
  input.addEventListener("keydown", (ev) => {
    if ((ev as KeyboardEvent).key === "Enter") {
      ev.preventDefault();
      void addTask(input.value);
      input.value = "";
    }
  });
  return h(
    "section",
    { class: "tray" },
    h("h3", { text: "Sometime this week" }),
    h(
      "ul",
      { class: "tasks" },
      trayTasks().map((t) =>
        h(
          "li",
          { class: "task " + String(t.state || ""), "data-id": String(t.id) },
          h("button", { class: "tick", action: "task-tick:" + String(t.id), "aria-pressed": t.state === "done" ? "true" : "false", text: t.state === "done" ? "☑" : "☐" }),
          h("span", { class: "text", action: t.emailId ? "task-mail:" + String(t.emailId) : undefined, text: decodeEntities(String(t.text || "")) }),
          t.rolled ? h("span", { class: "quiet week", text: "Week of " + weekSunday(String(t.weekOf)) }) : null,
          t.state === "scheduled" ? h("span", { class: "quiet planned", text: "On your calendar · " + whenText(cal.scheduled.get(String(t.id)) || "") }) : null,
          t.state === "open" && !String(t.id).startsWith("tmp-") ? h("button", { class: "plan", action: "task-plan:" + String(t.id), "aria-label": "Put on the calendar", text: "Schedule" }) : null,
          cal.planning?.id === String(t.id) ? planForm(cal.planning) : null,
        ),
      ),
    ),
    input,
  );
}

async function addTask(raw: string): Promise<void> {
  const text = raw.replace(/\s+/g, " ").trim().slice(0, 200);
  if (!text) return;
  const week = weekSunday(cal.day);
  const current = week === weekSunday(localDay(new Date()));
  const temp = { id: "tmp-" + hex(randomBytes(4)), text, weekOf: week, state: "open" };
  cal.added.push(temp);
  paintCalendar();
  try {
    const r = await hub.runCommand({ type: "task_add", groupId: currentGroup().id ?? 0, text, weekOf: current ? localDay(new Date()) : week });
    const i = cal.added.indexOf(temp);
    if (i >= 0) cal.added.splice(i, 1, r?.task && typeof r.task === "object" ? { weekOf: week, state: "open", ...r.task } : temp);
  } catch (e) {
    cal.added = cal.added.filter((t) => t !== temp);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot add the task.", true);
  }
  paintCalendar();
}

async function tickTask(id: string): Promise<void> {
  const t = trayTasks().find((x) => String(x.id) === id);
  if (!t || id.startsWith("tmp-")) return;
  const next = t.state === "done" ? "open" : "done";
  const before = cal.ticked.get(id);
  cal.ticked.set(id, next);
  paintCalendar();
  try {
    await hub.runCommand({ type: "task_state", groupId: currentGroup().id ?? 0, taskId: Number(id), state: next });
  } catch (e) {
    if (before === undefined) cal.ticked.delete(id);
    else cal.ticked.set(id, before);
    paintCalendar();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change the task.", true);
  }
}

// Where a tray task lands unless the user picks otherwise: the day on
// screen when it is not past, else today when the week holds it, else the
// week's first day; at the next whole hour today (after 23:00, 09:00 the
// next day, as a new event starts), else at 09:00.
export function planDefaults(dayOnScreen: string, now: Date): { date: string; time: string } {
  const today = localDay(now);
  const week = weekSunday(dayOnScreen);
  const date = dayOnScreen >= today ? dayOnScreen : weekSunday(today) === week ? today : week;
  if (date !== today) return { date, time: "09:00" };
  if (now.getHours() >= 23) return { date: addDays(today, 1), time: "09:00" };
  return { date, time: `${String(now.getHours() + 1).padStart(2, "0")}:00` };
}

const whenText = (utc: string) => {
  const d = new Date(Date.parse(utc));
  return Number.isNaN(d.getTime()) ? "" : `${d.toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" })} ${hhmm(d)}`;
};

function planForm(plan: { date: string; time: string }): HTMLElement {
  return h(
    "div",
    { class: "plan-form" },
    h("input", { type: "date", name: "plan-date", value: plan.date, "aria-label": "Day" }),
    h("input", { type: "time", name: "plan-time", value: plan.time, "aria-label": "Time" }),
    h("button", { class: "primary plan-save", action: "task-schedule", text: "Add to calendar" }),
    h("button", { class: "plan-cancel", action: "task-plan-close", text: "Cancel" }),
  );
}

async function scheduleTask(): Promise<void> {
  const plan = cal.planning;
  if (!plan) return;
  const form = document.querySelector(".tray .plan-form");
  const date = (form?.querySelector('[name="plan-date"]') as HTMLInputElement | null)?.value ?? plan.date;
  const time = (form?.querySelector('[name="plan-time"]') as HTMLInputElement | null)?.value ?? plan.time;
  if (!validDay(date) || !TIME.test(time)) return toast("Kestiva does not know that time.", true);
  const id = plan.id;
  const start = utcOf(date, time);
  cal.planning = null;
  cal.scheduled.set(id, start);
  paintCalendar();
  try {
    await hub.runCommand({ type: "task_schedule", groupId: currentGroup().id ?? 0, taskId: Number(id), start, timeZone: phoneZone() });
    toast("Added to your calendar");
    // The event the hub made comes with the next snapshot.
    void userRefresh();
  } catch (e) {
    cal.scheduled.delete(id);
    paintCalendar();
    toast((e instanceof Refusal && e.message) || "Kestiva cannot add it to the calendar.", true);
  }
}

function calendarsSheet(): HTMLElement {
  const accounts: any[] = Array.isArray(currentGroup().calendars) ? currentGroup().calendars : [];
  return h(
    "section",
    { class: "calendars-sheet" },
    h("h3", { text: "Calendars" }),
    accounts.map((a) => [
      h("p", { class: "quiet", text: String(a?.accountEmail || "") }),
      (Array.isArray(a?.calendars) ? a.calendars : []).map((c: any) => {
        const k = switchKey(a.accountId, c.id);
        const on = cal.switches.get(k) ?? c.visible !== false;
        return h("button", { class: "cal-switch", "data-cal": k, action: "cal-vis:" + k, "aria-pressed": on ? "true" : "false" }, h("span", { text: decodeEntities(String(c?.name || "")) }), h("span", { class: "state", text: on ? "On" : "Off" }));
      }),
    ]),
  );
}

async function flipCalendar(k: string): Promise<void> {
  const [accountId, ...rest] = k.split("|");
  const calendarId = rest.join("|");
  const acct = (currentGroup().calendars || []).find((a: any) => String(a?.accountId) === accountId);
  const c = (acct?.calendars || []).find((x: any) => String(x?.id) === calendarId);
  if (!c) return;
  const was = cal.switches.get(k) ?? c.visible !== false;
  const before = cal.switches.get(k);
  cal.switches.set(k, !was);
  paintCalendar();
  try {
    await hub.runCommand({ type: "calendar_visible", groupId: currentGroup().id ?? 0, accountId: Number(accountId), calendarId, on: !was });
  } catch (e) {
    if (before === undefined) cal.switches.delete(k);
    else cal.switches.set(k, before);
    paintCalendar();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change the calendar.", true);
  }
}

// A phone switch is forgotten once a snapshot agrees or the calendar is gone.
export function settleCalendarSwitches(snapshot: any): void {
  for (const [k, on] of Array.from(cal.switches.entries())) {
    let found: any = null;
    for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : [])
      for (const a of Array.isArray(g?.calendars) ? g.calendars : []) for (const c of Array.isArray(a?.calendars) ? a.calendars : []) if (switchKey(a.accountId, c.id) === k) found = c;
    if (!found || (found.visible !== false) === on) cal.switches.delete(k);
  }
  // Events written here stay drawn until a snapshot carries them, and
  // deleted ones stay hidden until a snapshot drops them.
  const keys = new Set([...(Array.isArray(snapshot?.calendar) ? snapshot.calendar : []), ...(Array.isArray(snapshot?.calendarHidden) ? snapshot.calendarHidden : [])].map(eventKey));
  for (const k of Array.from(cal.placed.keys())) if (keys.has(k)) cal.placed.delete(k);
  for (const k of Array.from(cal.removed)) if (!keys.has(k)) cal.removed.delete(k);
}

function paintCalendar(): void {
  if (state.tab !== "calendar") return;
  const el = root().querySelector(".calendar");
  if (el) el.replaceWith(calendarView());
  else paintUnlessSheet();
}

// ---- Meet: other people's busy time on the grid (cap "freebusy") ----

const MEET_COLOURS = ["#e8590c", "#0c8599", "#9c36b5", "#2f9e44", "#c2255c", "#1971c2"];
const MEET_DAYS = 7;
interface MeetPerson {
  email: string;
  label: string;
  colour: string;
  busy: { start: number; end: number }[];
  error: string;
  loading: boolean;
}
const meet = {
  people: [] as MeetPerson[],
  // The sheet's addresses (as pills) and its refusal.
  typed: [] as string[],
  error: "",
  // The days [from, to) of the question on its way and of the last answer.
  asking: null as null | { from: string; to: string },
  covered: null as null | { from: string; to: string },
  question: 0,
};

// Busy time needs an account of the group with a provider calendar the hub can read.
function canMeet(): boolean {
  if (!hasCap("freebusy")) return false;
  const accounts: any[] = Array.isArray(currentGroup().calendars) ? currentGroup().calendars : [];
  return accounts.some((a) => a?.state !== "needs_reconsent" && a?.state !== "api_disabled" && (Array.isArray(a?.calendars) ? a.calendars : []).some((c: any) => !c?.synthetic));
}

const utcMidnight = (day: string) => dayStart(day).toISOString().replace(/\.\d{3}Z$/, "Z");

function busySpans(list: unknown): { start: number; end: number }[] {
  const out: { start: number; end: number }[] = [];
  for (const b of Array.isArray(list) ? list : []) {
    const start = Date.parse(String((b as any)?.startUtc || ""));
    const end = Date.parse(String((b as any)?.endUtc || ""));
    if (Number.isFinite(start) && Number.isFinite(end) && end > start) out.push({ start, end });
  }
  return out;
}

// Seven days from `from`, local midnight to local midnight; only the
// newest question's answer is drawn.
async function askMeet(from: string): Promise<void> {
  const to = addDays(from, MEET_DAYS);
  const q = ++meet.question;
  meet.asking = { from, to };
  for (const p of meet.people) p.loading = true;
  paintCalendar();
  try {
    const r = await hub.runCommand({ type: "freebusy", groupId: currentGroup().id ?? 0, emails: meet.people.map((p) => p.email), from: utcMidnight(from), to: utcMidnight(to) });
    if (q !== meet.question) return;
    const results = new Map<string, any>();
    for (const x of Array.isArray(r?.results) ? r.results : []) results.set(String(x?.email || "").trim().toLowerCase(), x);
    for (const p of meet.people) {
      const got = results.get(p.email.toLowerCase());
      p.loading = false;
      p.busy = got && !got.error ? busySpans(got.busy) : [];
      p.error = !got ? "No answer for this person." : got.error ? `Kestiva cannot see this calendar (${String(got.error)}).` : "";
    }
    meet.covered = { from, to };
  } catch (e) {
    if (q !== meet.question) return;
    const text = (e instanceof Refusal && e.message) || "Kestiva cannot show busy time now.";
    for (const p of meet.people) Object.assign(p, { loading: false, busy: [], error: text });
    meet.covered = null;
    toast(text, true);
  } finally {
    if (q === meet.question) meet.asking = null;
  }
  paintCalendar();
}

// When the days on screen leave what the last question covers, ask again.
function meetFollow(): void {
  if (!meet.people.length) return;
  const last = addDays(cal.day, cal.span - 1);
  const covers = (r: { from: string; to: string } | null) => Boolean(r && r.from <= cal.day && last < r.to);
  if (meet.asking ? covers(meet.asking) : covers(meet.covered)) return;
  void askMeet(cal.day);
}

function showMeet(): void {
  const sheet = document.querySelector(".meet-sheet");
  const typed = (sheet?.querySelector('[name="meet-people"]') as HTMLInputElement | null)?.value || "";
  const day = (sheet?.querySelector('[name="meet-day"]') as HTMLInputElement | null)?.value || cal.day;
  meet.typed = withTyped(meet.typed, typed);
  if (!meet.typed.length) {
    meet.error = "Type the email address of a person.";
    return paintCalendar();
  }
  if (!validDay(day)) {
    meet.error = "Pick a day.";
    return paintCalendar();
  }
  meet.error = "";
  meet.people = meet.typed.map((email, i) => ({ email, label: email, colour: MEET_COLOURS[i % MEET_COLOURS.length], busy: [], error: "", loading: true }));
  meet.covered = null;
  cal.day = day;
  cal.sheet = "";
  void askMeet(day);
}

function clearMeet(): void {
  meet.question++;
  Object.assign(meet, { people: [], asking: null, covered: null, error: "" });
  paintCalendar();
}

function meetSheet(): HTMLElement {
  return h(
    "section",
    { class: "meet-sheet" },
    h("h3", { text: "Meet" }),
    h("p", { class: "quiet", text: "See when people are busy. Their busy time shows on your calendar." }),
    pillField(meet.typed, "meet-people", "Email addresses"),
    h("label", { class: "field" }, h("span", { text: "From" }), h("input", { type: "date", name: "meet-day", value: cal.day })),
    meet.error ? h("p", { class: "error meet-error", text: meet.error }) : null,
    h("div", { class: "buttons" }, h("button", { class: "primary meet-show", action: "cal-meet-show", text: "Show busy time" }), meet.people.length ? h("button", { class: "meet-clear", action: "cal-meet-clear", text: "Stop showing" }) : null),
  );
}

// Who is drawn, in their colours, with what went wrong for each.
function meetLegend(): HTMLElement | null {
  if (!meet.people.length) return null;
  return h(
    "ul",
    { class: "meet-people" },
    meet.people.map((p, i) =>
      h(
        "li",
        { class: "meet-person", "data-email": p.email, style: `--meet:${p.colour}` },
        h("span", { class: "swatch" }),
        h("span", { class: "label", text: p.label }),
        p.loading ? h("span", { class: "quiet", text: "…" }) : p.error ? h("span", { class: "error", text: p.error }) : null,
        h("button", { class: "meet-remove", action: "cal-meet-remove:" + i, "aria-label": "Stop showing " + p.label, text: "✕" }),
      ),
    ),
  );
}

function removeMeetPerson(i: number): void {
  const p = meet.people[i];
  if (!p) return;
  meet.people.splice(i, 1);
  meet.typed = meet.typed.filter((a) => a.toLowerCase() !== p.email.toLowerCase());
  if (!meet.people.length) return clearMeet();
  paintCalendar();
}

// ---- the month picker ----

function monthSheet(): HTMLElement {
  const month = cal.month || cal.day.slice(0, 7);
  const [y, m] = month.split("-").map(Number);
  const first = new Date(y, m - 1, 1);
  const days = new Date(y, m, 0).getDate();
  const today = localDay(new Date());
  const busy = new Set<string>();
  for (const ev of calendarEvents()) busy.add(ev.allDay ? String(ev.startUtc || "").slice(0, 10) : localDay(new Date(Date.parse(ev.startUtc))));
  const names = Array.from({ length: 7 }, (_, i) => new Date(2023, 0, 1 + i).toLocaleDateString([], { weekday: "narrow" }));
  const cells: HTMLElement[] = [];
  for (let i = 0; i < first.getDay(); i++) cells.push(h("span", { class: "blank" }));
  for (let d = 1; d <= days; d++) {
    const day = `${month}-${String(d).padStart(2, "0")}`;
    const cls = ["pick", day === today ? "today" : "", day === cal.day ? "on" : "", busy.has(day) ? "has-events" : ""].filter(Boolean).join(" ");
    cells.push(h("button", { class: cls, "data-day": day, action: "cal-pick:" + day, "aria-pressed": day === cal.day ? "true" : "false", text: String(d) }));
  }
  return h(
    "section",
    { class: "month-sheet" },
    h(
      "div",
      { class: "month-head" },
      h("button", { class: "month-prev", action: "cal-month:-1", "aria-label": "Previous month", text: "‹" }),
      h("h3", { class: "month-title", "data-month": month, text: first.toLocaleDateString([], { month: "long", year: "numeric" }) }),
      h("button", { class: "month-next", action: "cal-month:1", "aria-label": "Next month", text: "›" }),
    ),
    h("div", { class: "month-grid" }, names.map((n) => h("span", { class: "weekday", text: n })), cells),
  );
}

function shiftMonth(month: string, n: number): string {
  const [y, m] = month.split("-").map(Number);
  const d = new Date(y, m - 1 + n, 1);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

// ---- working hours (side menu, cap "availability") ----

const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MEETING_LENGTHS = [15, 30, 45, 60, 90, 120];
interface Hours {
  days: { day: number; on: boolean; start: string; end: string }[];
  timeZone: string;
  meetingMinutes: number;
  clock24h?: boolean;
}
let hoursEl: HTMLElement | null = null;
let hoursBusy = false;

// The editable copy: every day present (Monday to Friday on, 09:00 to
// 17:00 where the hub named none), a meeting length of 30 when none.
export function editableHours(wh: any): Hours {
  const given = new Map<number, any>((Array.isArray(wh?.days) ? wh.days : []).map((d: any) => [Number(d?.day), d]));
  const days = DAY_NAMES.map((_, day) => {
    const d = given.get(day);
    return d ? { day, on: Boolean(d.on), start: String(d.start || ""), end: String(d.end || "") } : { day, on: day >= 1 && day <= 5, start: "09:00", end: "17:00" };
  });
  return { days, timeZone: String(wh?.timeZone || ""), meetingMinutes: Number(wh?.meetingMinutes) || 30, clock24h: Boolean(wh?.clock24h) };
}

// What stops a save, in the words the user sees; "" when it may go.
export function hoursProblem(wh: Hours): string {
  if (!wh.days.some((d) => d.on)) return "Turn on at least one day.";
  const valid = (t: string) => /^([01]\d|2[0-3]):[0-5]\d$/.test(t);
  for (const d of wh.days.filter((x) => x.on)) {
    if (!valid(d.start) || !valid(d.end)) return `Set a start and an end time for ${DAY_NAMES[d.day]}.`;
    if (d.end <= d.start) return `On ${DAY_NAMES[d.day]}, the end must be after the start.`;
  }
  const m = wh.meetingMinutes;
  if (!Number.isInteger(m) || m < 15 || m > 240 || m % 15 !== 0) return "Pick a meeting length.";
  return "";
}

function zones(saved: string): string[] {
  let all: string[] = [];
  try {
    all = ((Intl as any).supportedValuesOf?.("timeZone") as string[]) || [];
  } catch {
    all = [];
  }
  if (saved && !all.includes(saved)) all = [saved, ...all];
  return all;
}

function hoursForm(wh: Hours, error: string): HTMLElement {
  const phone = phoneZone();
  return h(
    "section",
    { class: "hours sheet", role: "dialog" },
    h("div", { class: "bar" }, h("button", { class: "back", action: "hours-close", text: "Close" }), h("h2", { text: "Working hours" }), h("button", { class: "primary hours-save", action: "hours-save", disabled: hoursBusy, text: "Save" })),
    h(
      "ul",
      { class: "hours-days" },
      wh.days.map((d) =>
        h(
          "li",
          { class: "hours-day", "data-day": String(d.day) },
          h("label", null, h("input", { type: "checkbox", name: "on", checked: d.on }), h("span", { text: DAY_NAMES[d.day] })),
          h("input", { type: "time", name: "start", value: d.start, "aria-label": DAY_NAMES[d.day] + " start" }),
          h("input", { type: "time", name: "end", value: d.end, "aria-label": DAY_NAMES[d.day] + " end" }),
        ),
      ),
    ),
    h(
      "label",
      { class: "field" },
      h("span", { text: "Time zone" }),
      h(
        "select",
        { name: "zone" },
        h("option", { value: "", selected: !wh.timeZone, text: `Phone zone (${phone.replaceAll("_", " ")})` }),
        zones(wh.timeZone).map((z) => h("option", { value: z, selected: z === wh.timeZone, text: z.replaceAll("_", " ") })),
      ),
    ),
    h(
      "label",
      { class: "field" },
      h("span", { text: "Meetings last" }),
      h("select", { name: "meeting" }, MEETING_LENGTHS.map((m) => h("option", { value: String(m), selected: m === wh.meetingMinutes, text: `${m} minutes` }))),
    ),
    h("p", { class: "error hours-error", text: error }),
  );
}

function readHours(base: Hours): Hours {
  const el = hoursEl!;
  const days = base.days.map((d) => {
    const li = el.querySelector(`.hours-day[data-day="${d.day}"]`)!;
    const v = (n: string) => (li.querySelector(`[name="${n}"]`) as HTMLInputElement).value;
    return { day: d.day, on: (li.querySelector('[name="on"]') as HTMLInputElement).checked, start: v("start"), end: v("end") };
  });
  return { ...base, days, timeZone: (el.querySelector('[name="zone"]') as HTMLSelectElement).value, meetingMinutes: Number((el.querySelector('[name="meeting"]') as HTMLSelectElement).value) };
}

let hoursShown: Hours | null = null;
function showHours(wh: Hours, error = ""): void {
  hoursShown = wh;
  const el = hoursForm(wh, error);
  if (hoursEl) hoursEl.replaceWith(el);
  else document.body.appendChild(el);
  hoursEl = el;
}

async function openHours(): Promise<void> {
  try {
    const r = await hub.runCommand({ type: "working_hours", timeZone: phoneZone() });
    showHours(editableHours(r?.workingHours));
  } catch (e) {
    toast((e instanceof Refusal && e.message) || "Kestiva cannot read your working hours now.", true);
  }
}

async function saveHours(): Promise<void> {
  if (!hoursEl || !hoursShown || hoursBusy) return;
  const wh = readHours(hoursShown);
  const problem = hoursProblem(wh);
  if (problem) return showHours(wh, problem);
  hoursBusy = true;
  showHours(wh);
  try {
    const r = await hub.runCommand({ type: "working_hours_set", workingHours: wh });
    hoursBusy = false;
    showHours(editableHours(r?.workingHours || wh));
    toast("Working hours saved");
  } catch (e) {
    hoursBusy = false;
    showHours(wh, (e instanceof Refusal && e.message) || "Kestiva cannot save your working hours now.");
  }
}

function closeHours(): void {
  hoursEl?.remove();
  hoursEl = null;
  hoursShown = null;
}

export function onAction(action: string): boolean {
  switch (action) {
    case "hours":
      void openHours();
      return true;
    case "hours-save":
      void saveHours();
      return true;
    case "hours-close":
      closeHours();
      return true;
    case "cal-today":
      cal.day = localDay(new Date());
      meetFollow();
      paintCalendar();
      return true;
    case "cal-span":
      cal.span = cal.span === 3 ? 1 : 3;
      localStorage.setItem(CAL_SPAN_KEY, String(cal.span));
      meetFollow();
      paintCalendar();
      return true;
    case "cal-meet-show":
      showMeet();
      return true;
    case "cal-meet-clear":
      cal.sheet = "";
      clearMeet();
      return true;
    case "task-schedule":
      void scheduleTask();
      return true;
    case "task-plan-close":
      cal.planning = null;
      paintCalendar();
      return true;
    case "cal-new":
      openEditor(null);
      return true;
    case "close-event":
      closeEventDetail();
      return true;
    case "event-edit":
      if (cal.detail) openEditor(cal.detail);
      return true;
    case "event-delete":
      void deleteEvent();
      return true;
    case "close-editor":
      cal.editor = null;
      paintEditor();
      return true;
    case "save-event":
      void saveEvent();
      return true;
    default:
      if (action.startsWith("cal-move:")) {
        cal.day = addDays(cal.day, Number(action.slice(9)) * cal.span);
        meetFollow();
        paintCalendar();
      } else if (action.startsWith("cal-sheet:")) {
        const which = action.slice(10) as typeof cal.sheet;
        cal.sheet = cal.sheet === which ? "" : which;
        cal.month = cal.day.slice(0, 7);
        meet.error = "";
        paintCalendar();
      } else if (action.startsWith("cal-month:")) {
        cal.month = shiftMonth(cal.month || cal.day.slice(0, 7), Number(action.slice(10)));
        paintCalendar();
      } else if (action.startsWith("cal-pick:")) {
        const day = action.slice(9);
        if (!validDay(day)) return true;
        cal.day = day;
        cal.sheet = "";
        meetFollow();
        paintCalendar();
      } else if (action.startsWith("cal-meet-remove:")) removeMeetPerson(Number(action.slice(16)));
      else if (action.startsWith("task-plan:")) {
        const id = action.slice(10);
        cal.planning = cal.planning?.id === id ? null : { id, ...planDefaults(cal.day, new Date()) };
        paintCalendar();
      } else if (action.startsWith("event:")) showEventDetail(action.slice(6));
      else if (action.startsWith("rsvp:")) void rsvpEvent(action.slice(5));
      else if (action.startsWith("task-tick:")) void tickTask(action.slice(10));
      else if (action.startsWith("task-mail:")) {
        cal.sheet = "";
        nav.openAnyRow(action.slice(10));
      } else if (action.startsWith("cal-vis:")) void flipCalendar(action.slice(8));
      else return false;
      return true;
  }
}
