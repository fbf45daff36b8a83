// The calendar view: whether it is open, the span it shows, the agenda
// items and open invitations of the current group, its calendars, and the
// strip of what comes in the next 24 hours. Answers go through the mail
// service; the view reloads on the back end's calendar events.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import { on } from "../events";
import { addDays, type CalView, spanOf, upcomingWithin } from "../logic/calendar";
import { currentGroupId } from "./accounts";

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
  needsReauthForWrite: boolean;
  calendars: CalendarInfo[];
}

export const calendarOpen = signal(false);
export const view = signal<CalView>("week");
export const anchor = signal<Date>(new Date());
export const items = signal<AgendaEvent[]>([]);
export const agendaError = signal<string | null>(null);
export const invitations = signal<Invitation[]>([]);
export const invitationsError = signal<string | null>(null);
export const calendars = signal<CalendarAccount[]>([]);
export const upcoming = signal<AgendaEvent[]>([]);
// An answer that failed, by invitation id, in the back end's words.
export const answerErrors = signal<Record<string, string>>({});
// The event a reminder click asked for.
export const focusEvent = signal<string | null>(null);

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
    if (mine === seq) agendaError.value = errorText(e);
  }
}

export async function loadInvitations(): Promise<void> {
  try {
    invitations.value = asList<Invitation>(await call("services.AgendaService.ListInvitations", currentGroupId.value, null, []));
    invitationsError.value = null;
  } catch (e) {
    invitationsError.value = errorText(e);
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

export function reload(): void {
  void loadAgenda();
  void loadInvitations();
  void loadCalendars();
  void loadUpcoming();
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
}

export function moveAnchor(to: Date): void {
  anchor.value = to;
  void loadAgenda();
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
    answerErrors.value = { ...answerErrors.value, [inv.id]: errorText(e) };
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
