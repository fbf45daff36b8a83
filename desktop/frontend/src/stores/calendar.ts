// The calendar view: whether it is open, the span it shows, the agenda
// items and open invitations of the current group, its calendars, and the
// strip of what comes in the next 24 hours. Answers go through the mail
// service; the view reloads on the back end's calendar events.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { addDays, type CalView, dayKey, spanOf, upcomingWithin } from "../logic/calendar";
import { currentGroupId } from "./accounts";
import { type WordedError, wordError, worded } from "../logic/errorwords";

export interface Attendee {
  email: string;
  name: string;
  partStat: string;
  self: boolean;
  organizer: boolean;
}

export interface AgendaEvent {
  id: string;
  source: "invite" | "parsed" | string;
  startUtc: string;
  endUtc: string;
  allDay: boolean;
  startLocal: string;
  summary: string;
  location: string;
  organizerName: string;
  organizerEmail: string;
  participants: string[];
  partStat: string;
  recurring: boolean;
  recurrenceLabel: string;
  cancelled: boolean;
  accountId: number;
  sourceEmailId: string;
  quote: string;
  subject: string;
  senderName: string;
  calendarId: string;
  calendarColor: string;
  apiSource: string;
  apiEventId: string;
  icalUid: string;
  recurrenceId: string;
  description: string;
  videoUrl: string;
  attendees: Attendee[];
  busy: boolean;
  editable: boolean;
  pending: boolean;
  calendarHidden: boolean;
}

export interface Invitation {
  id: string;
  accountId: number;
  icalUid: string;
  recurrenceId: string;
  startUtc: string;
  endUtc: string;
  allDay: boolean;
  summary: string;
  location: string;
  organizerName: string;
  organizerEmail: string;
  participants: string[];
  recurring: boolean;
  recurrenceLabel: string;
  sourceEmailId: string;
  conflictSummary: string;
  conflictStartUtc: string;
  scope: string;
  answerable: boolean;
  unanswerableReason: string;
  unread: boolean;
  calendarColor: string;
}

export interface CalendarInfo {
  id: string;
  name: string;
  color: string;
  primary: boolean;
  visible: boolean;
  writable: boolean;
  synthetic: boolean;
  syncState: string;
  syncError: string;
}

export interface CalendarAccount {
  accountId: number;
  accountEmail: string;
  writeEnabled: boolean;
  writeGranted: boolean;
  needsReauthForWrite: boolean;
  calendars: CalendarInfo[];
}

export interface DayLabel {
  day: string;
  label: string;
}

export interface WorkingDay {
  day: number;
  on: boolean;
  start: string;
  end: string;
}

export interface WorkingHours {
  days: WorkingDay[];
  timeZone: string;
  meetingMinutes: number;
  clock24h: boolean;
  effectiveTimeZone?: string;
  timeZoneLabel?: string;
  saved?: boolean;
}

export interface FreeSlot {
  start: string;
  end: string;
  label: string;
}

// The event editor's fields; an empty eventId makes a new event.
export interface EventDraft {
  accountId: number;
  calendarId: string;
  eventId: string;
  summary: string;
  location: string;
  description: string;
  allDay: boolean;
  startUtc: string;
  endUtc: string;
  startDate: string;
  endDate: string;
  timeZone: string;
  attendees: { email: string; name: string }[];
  setAttendees: boolean;
  addVideoCall: boolean;
}

export const calendarOpen = signal(false);
export const view = signal<CalView>("week");
export const anchor = signal<Date>(new Date());
export const items = signal<AgendaEvent[]>([]);
export const agendaError = signal<WordedError | null>(null);
export const invitations = signal<Invitation[]>([]);
export const invitationsError = signal<WordedError | null>(null);
export const calendars = signal<CalendarAccount[]>([]);
export const upcoming = signal<AgendaEvent[]>([]);
// An answer that failed, by invitation id, in the back end's words.
export const answerErrors = signal<Record<string, WordedError>>({});
// The event a reminder click asked for.
export const focusEvent = signal<string | null>(null);
// The user's labels of days in the span, by day key.
export const dayLabels = signal<Record<string, string>>({});
// Accounts whose calendars are being pulled from the sync server.
export const pulling = signal<number[]>([]);
export const refreshError = signal<WordedError | null>(null);
export const visibilityError = signal<WordedError | null>(null);
// The event open in the editor, and the back end's words when it refused.
export const editing = signal<EventDraft | null>(null);
export const editorError = signal<WordedError | null>(null);
export const editorBusy = signal(false);
// Why no event can be written from here ("" when one can), asked before
// the editor opens so that the user learns it before filling in a form.
export const writesBlocked = signal("");
export const blockedNotice = signal(false);
export const workingHours = signal<WorkingHours | null>(null);

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

let seq = 0;

export async function loadAgenda(): Promise<void> {
  const group = currentGroupId.value;
  const span = spanOf(view.value, anchor.value);
  const mine = ++seq;
  try {
    const got = await call("services.AgendaService.ListAgendaWithHidden", group, null, [], span.from.toISOString(), span.to.toISOString());
    if (mine !== seq) return;
    items.value = asList<AgendaEvent>(got);
    agendaError.value = null;
  } catch (e) {
    if (mine === seq) agendaError.value = worded(e, "Kestiva couldn't read your calendar.");
  }
}

// An event whose time zone is unknown: it has no instant, so the calendar
// cannot place it; the side panel lists it with its own wall-clock time.
export interface UnplacedEvent {
  accountId: number;
  icalUid: string;
  recurrenceId: string;
  cancelled: boolean;
  summary: string;
  location: string;
  organizerEmail: string;
  organizerName: string;
  startTzid: string;
  startLocal: string;
  endLocal: string;
  allDay: boolean;
}

export const unplaced = signal<UnplacedEvent[]>([]);
export const unplacedError = signal<WordedError | null>(null);

export async function loadUnplaced(): Promise<void> {
  try {
    unplaced.value = asList<UnplacedEvent>(await call("services.AgendaService.ListEventsWithUnknownZone", currentGroupId.value));
    unplacedError.value = null;
  } catch (e) {
    unplacedError.value = worded(e, "Kestiva couldn't read the events that have no time yet.");
  }
}

export async function loadInvitations(): Promise<void> {
  try {
    invitations.value = asList<Invitation>(await call("services.AgendaService.ListInvitations", currentGroupId.value, null, []));
    invitationsError.value = null;
  } catch (e) {
    invitationsError.value = worded(e, "Kestiva couldn't read your invitations.");
  }
}

export async function loadCalendars(): Promise<void> {
  try {
    calendars.value = asList<CalendarAccount>(await call("services.CalendarService.ListCalendars", currentGroupId.value));
  } catch {
    calendars.value = [];
  }
}

export async function loadUpcoming(): Promise<void> {
  const now = new Date();
  try {
    const got = asList<AgendaEvent>(
      await call("services.AgendaService.ListAgenda", currentGroupId.value, null, [], now.toISOString(), addDays(now, 2).toISOString()),
    );
    upcoming.value = upcomingWithin(
      got.filter((e) => !e.cancelled),
      now,
    );
  } catch {
    upcoming.value = [];
  }
}

export async function loadDayLabels(): Promise<void> {
  const span = spanOf(view.value, anchor.value);
  try {
    const got = asList<DayLabel>(await call("services.CalendarService.ListDayLabels", dayKey(span.from), dayKey(addDays(span.to, 1))));
    const out: Record<string, string> = {};
    for (const l of got) out[l.day] = l.label;
    dayLabels.value = out;
  } catch {
    dayLabels.value = {};
  }
}

export async function setDayLabel(day: string, label: string): Promise<void> {
  await call("services.CalendarService.SetDayLabel", day, label);
  await loadDayLabels();
}

export async function setCalendarVisible(accountId: number, calendarId: string, visible: boolean): Promise<void> {
  try {
    await call("services.CalendarService.SetCalendarVisible", accountId, calendarId, visible);
    visibilityError.value = null;
  } catch (e) {
    visibilityError.value = worded(e, "Kestiva couldn't show or hide that calendar.");
  }
  void loadCalendars();
  void loadAgenda();
}

// Asks the sync server for the group's provider calendars now; false when
// no account of the group takes its calendar from there.
export async function refreshFromHub(): Promise<boolean> {
  try {
    const started = await call<boolean>("services.CalendarService.RefreshFromHub", currentGroupId.value ?? 0);
    refreshError.value = started ? null : wordError("No account of this mailbox takes its calendar from the sync server.", "");
    return !!started;
  } catch (e) {
    refreshError.value = worded(e, "Kestiva couldn't get the calendar from your sync server.");
    return false;
  }
}

export async function loadWorkingHours(): Promise<void> {
  try {
    workingHours.value = await call<WorkingHours>("services.CalendarService.GetWorkingHours");
  } catch {
    workingHours.value = null;
  }
}

export async function saveWorkingHours(h: WorkingHours): Promise<void> {
  workingHours.value = await call<WorkingHours>("services.CalendarService.SetWorkingHours", {
    days: h.days,
    timeZone: h.timeZone,
    meetingMinutes: h.meetingMinutes,
    clock24h: h.clock24h,
  });
}

export async function freeSlots(count = 3, duration = 0): Promise<FreeSlot[]> {
  return asList<FreeSlot>(await call("services.CalendarService.FreeSlotsForGroup", currentGroupId.value ?? 0, count, duration));
}

// The account whose calendar a new event goes to: the first that may
// write, else the first.
function writableAccount(): CalendarAccount | undefined {
  const list = calendars.value;
  return list.find((a) => a.writeEnabled && a.calendars.some((c) => c.writable)) ?? list[0];
}

function isoMinute(d: Date): string {
  return new Date(Math.floor(d.getTime() / 60000) * 60000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

export function newEvent(start: Date): void {
  const a = writableAccount();
  const end = new Date(start.getTime() + 30 * 60000);
  editorError.value = null;
  editing.value = {
    accountId: a?.accountId ?? 0,
    calendarId: a?.calendars.find((c) => c.primary)?.id ?? "",
    eventId: "",
    summary: "",
    location: "",
    description: "",
    allDay: false,
    startUtc: isoMinute(start),
    endUtc: isoMinute(end),
    startDate: dayKey(start),
    endDate: dayKey(addDays(start, 1)),
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone || "",
    attendees: [],
    setAttendees: true,
    addVideoCall: false,
  };
}

export async function loadWritesBlocked(): Promise<string> {
  try {
    writesBlocked.value = String((await call<string>("services.CalendarService.EventWritesBlocked")) ?? "");
  } catch {
    // A back end without the question: the editor's Save says why.
    writesBlocked.value = "";
  }
  return writesBlocked.value;
}

// "New event": the editor when an event can be written, else what is
// needed first.
export async function startNewEvent(start: Date): Promise<void> {
  if (await loadWritesBlocked()) {
    editing.value = null;
    blockedNotice.value = true;
    return;
  }
  blockedNotice.value = false;
  newEvent(start);
}

export function editEvent(e: AgendaEvent): void {
  const start = new Date(e.startUtc);
  editorError.value = null;
  editing.value = {
    accountId: e.accountId,
    calendarId: e.calendarId,
    eventId: e.apiEventId,
    summary: e.summary,
    location: e.location,
    description: e.description,
    allDay: e.allDay,
    startUtc: e.startUtc,
    endUtc: e.endUtc,
    startDate: e.allDay ? e.startLocal.slice(0, 10) : dayKey(start),
    endDate: e.allDay ? dayKey(addDays(new Date(e.endUtc), 0)) : dayKey(addDays(start, 1)),
    timeZone: "",
    attendees: (e.attendees ?? []).filter((a) => !a.self && !a.organizer).map((a) => ({ email: a.email, name: a.name })),
    setAttendees: false,
    addVideoCall: false,
  };
}

export function closeEditor(): void {
  editing.value = null;
  editorError.value = null;
}

async function editorRun(f: () => Promise<unknown>, failed: string): Promise<boolean> {
  editorBusy.value = true;
  try {
    await f();
    editorError.value = null;
    editing.value = null;
    reload();
    return true;
  } catch (e) {
    editorError.value = worded(e, failed);
    return false;
  } finally {
    editorBusy.value = false;
  }
}

export function saveEvent(d: EventDraft): Promise<boolean> {
  const method = d.eventId ? "UpdateEvent" : "CreateEvent";
  return editorRun(() => call("services.CalendarService." + method, d), d.eventId ? "Kestiva couldn't save the event." : "Kestiva couldn't make the event.");
}

export function deleteEvent(d: EventDraft): Promise<boolean> {
  return editorRun(() => call("services.CalendarService.DeleteEvent", d.accountId, d.calendarId, d.eventId), "Kestiva couldn't delete the event.");
}

export function reload(): void {
  void loadAgenda();
  void loadInvitations();
  void loadUnplaced();
  void loadCalendars();
  void loadUpcoming();
  void loadDayLabels();
  void loadTasks();
}

export function openCalendar(): void {
  calendarOpen.value = true;
  reload();
}

export function closeCalendar(): void {
  calendarOpen.value = false;
}

export function setView(v: CalView): void {
  view.value = v;
  void loadAgenda();
  void loadDayLabels();
  void loadTasks();
}

export function moveAnchor(to: Date): void {
  anchor.value = to;
  void loadAgenda();
  void loadDayLabels();
  void loadTasks();
}

// Sends the answer; the invitation leaves the list once the back end has
// recorded it.
export async function answer(inv: { id: string; accountId: number; icalUid: string; recurrenceId: string }, partStat: string): Promise<boolean> {
  try {
    await call("services.EmailService.SendCalendarRSVP", {
      accountId: inv.accountId,
      icalUid: inv.icalUid,
      recurrenceId: inv.recurrenceId,
      answer: partStat,
    });
    const { [inv.id]: _, ...rest } = answerErrors.value;
    answerErrors.value = rest;
    invitations.value = invitations.value.filter((i) => i.id !== inv.id);
    void loadInvitations();
    void loadAgenda();
    return true;
  } catch (e) {
    answerErrors.value = { ...answerErrors.value, [inv.id]: worded(e, "Kestiva couldn't send your answer.") };
    return false;
  }
}

on("calendar:events-changed", () => {
  if (calendarOpen.value) reload();
  else void loadUpcoming();
});
on("calendars:changed", () => {
  if (calendarOpen.value) reload();
});
on("calendar:reminder-open", (p) => {
  if (p.startUtc) {
    const d = new Date(p.startUtc);
    if (!isNaN(d.getTime())) anchor.value = d;
  }
  view.value = "day";
  focusEvent.value = p.eventId ?? null;
  openCalendar();
});
on("calendar:hub-pull", (p) => {
  const id = Number(p.accountId);
  const rest = pulling.value.filter((x) => x !== id);
  pulling.value = p.active ? [...rest, id] : rest;
});
on("calendar:day-labels-changed", () => {
  if (calendarOpen.value) void loadDayLabels();
});
on("calendar:working-hours-changed", () => {
  void loadWorkingHours();
});

export interface ChecklistItem {
  id: number;
  groupId: number;
  sourceEmailId: string;
  sender: string;
  subject: string;
  text: string;
  due: string;
  state: "open" | "done" | "dismissed" | "scheduled" | string;
  uid: string;
  source: string;
  weekOf: string;
  dueAt: string;
  schedStart: string;
  schedEvent: string;
  rolled: boolean;
}

export interface TaskTray {
  tasks: ChecklistItem[];
  canSchedule: boolean;
}

export const tray = signal<TaskTray>({ tasks: [], canSchedule: false });
export const taskError = signal<WordedError | null>(null);
// The to-do a change is under way for.
export const taskBusy = signal<number | null>(null);

export async function loadTasks(): Promise<void> {
  const span = spanOf(view.value, anchor.value);
  const group = currentGroupId.value ?? 0;
  try {
    const got = await call<TaskTray>("services.CalendarService.ListWeekTasks", group, dayKey(span.from), dayKey(span.from));
    tray.value = { tasks: asList<ChecklistItem>(got?.tasks), canSchedule: !!got?.canSchedule };
  } catch (e) {
    taskError.value = worded(e, "Kestiva couldn't read your to-dos.");
  }
}

async function taskRun(id: number | null, f: () => Promise<unknown>, failed: string): Promise<boolean> {
  taskBusy.value = id;
  try {
    await f();
    taskError.value = null;
    return true;
  } catch (e) {
    taskError.value = worded(e, failed);
    return false;
  } finally {
    taskBusy.value = null;
    void loadTasks();
  }
}

export function addTask(text: string): Promise<boolean> {
  const span = spanOf(view.value, anchor.value);
  const today = new Date();
  const week = today >= span.from && today < span.to ? dayKey(today) : dayKey(span.from);
  return taskRun(null, () => call("services.CalendarService.AddTask", currentGroupId.value ?? 0, text, week), "Kestiva couldn't add the to-do.");
}

export function setTaskState(id: number, state: string): Promise<boolean> {
  return taskRun(id, () => call("services.CalendarService.SetTaskState", currentGroupId.value ?? 0, id, state), "Kestiva couldn't change the to-do.");
}

// Into the first free time the user's working hours offer.
export function scheduleTask(t: ChecklistItem): Promise<boolean> {
  return taskRun(t.id, async () => {
    if (!workingHours.value) await loadWorkingHours();
    const slots = await freeSlots(1, 0);
    if (!slots.length) throw new Error("No free time in the next 5 working days.");
    await call("services.CalendarService.ScheduleTask", currentGroupId.value ?? 0, t.id, slots[0].start, slots[0].end, workingHours.value?.effectiveTimeZone ?? "");
    reload();
  }, "Kestiva couldn't put the to-do in your calendar.");
}

on("checklist:changed", () => {
  if (calendarOpen.value) void loadTasks();
});
