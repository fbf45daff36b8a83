// The calendar view (day, week and month grids with an agenda list and day
// labels, the group's calendars with their switches, the open invitations,
// what comes in the next 24 hours, the event editor), its entry in the
// sidebar, and the reader's invitation and meeting-request cards.
import { toggleView } from "../stores/views";
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { on } from "../events";
import {
  byDay,
  type CalView,
  dayKey,
  daysOf,
  dayTitle,
  newEventNeedsHub,
  spanOf,
  spanTitle,
  stepAnchor,
  timeRange,
} from "../logic/calendar";
import * as cal from "../stores/calendar";
import { TaskTray } from "./CalendarTasks";
import { NeedsSyncServer } from "./NeedsSyncServer";
import { ErrorDetails } from "./ErrorDetails";
import { type WordedError, wordError, worded } from "../logic/errorwords";

function when(startUtc: string, endUtc: string, allDay: boolean): string {
  const s = new Date(startUtc);
  if (isNaN(s.getTime())) return "";
  return `${dayTitle(s)} · ${timeRange({ startUtc, endUtc, allDay })}`;
}

export function CalendarEntry() {
  const open = cal.calendarOpen.value;
  const waiting = cal.invitations.value.length;
  return (
    <ul class="places" role="list" aria-label="Calendar">
      <li>
        <button
          type="button"
          class={"place" + (open ? " current" : "")}
          aria-current={open ? "page" : undefined}
          onClick={() => toggleView("calendar")}
        >
          <span class="name">My calendar</span>
          {waiting ? <span class="count">{waiting}</span> : null}
        </button>
      </li>
    </ul>
  );
}

function Item(props: { e: cal.AgendaEvent }) {
  const e = props.e;
  const cls = ["cal-item", e.source === "parsed" ? "parsed" : "", e.pending ? "pending" : "", e.calendarHidden ? "hidden" : ""]
    .filter(Boolean)
    .join(" ");
  // Provider events open in the editor; the provider decides what may change.
  const open = e.apiEventId ? () => cal.editEvent(e) : undefined;
  return (
    <li class={cls} style={{ borderLeftColor: e.calendarColor || "var(--accent)" }} data-event-id={e.id}>
      {open ? (
        <button type="button" class="cal-open" onClick={open}>
          <span class="cal-time">{timeRange(e)}</span> <span class="cal-title">{e.summary || e.subject || "(no title)"}</span>
        </button>
      ) : (
        <>
          <span class="cal-time">{timeRange(e)}</span> <span class="cal-title">{e.summary || e.subject || "(no title)"}</span>
        </>
      )}
      {e.location && <span class="cal-location"> · {e.location}</span>}
      {e.pending && <span class="cal-badge"> · awaiting your answer</span>}
      {e.source === "parsed" && e.quote && <span class="cal-quote"> · “{e.quote}”</span>}
    </li>
  );
}

// A day's heading with its label, which the user can change in place.
function DayHeading(props: { day: Date; k: string; month: boolean }) {
  const label = cal.dayLabels.value[props.k] ?? "";
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(label);
  const [error, setError] = useState<WordedError | null>(null);
  const save = async () => {
    try {
      await cal.setDayLabel(props.k, text);
      setError(null);
      setEditing(false);
    } catch (e) {
      setError(worded(e, "Kestiva couldn't save the label."));
    }
  };
  return (
    <h4>
      {props.month ? props.day.getDate() : dayTitle(props.day)}
      {editing ? (
        <form
          class="day-label-form"
          onSubmit={(ev) => {
            ev.preventDefault();
            void save();
          }}
        >
          <input
            name="day-label"
            aria-label={"Label of " + dayTitle(props.day)}
            maxLength={40}
            value={text}
            onInput={(ev) => setText(ev.currentTarget.value)}
            onKeyDown={(ev) => ev.key === "Escape" && setEditing(false)}
          />
          <button type="submit">Save</button>
          {error && <ErrorDetails inline error={error} />}
        </form>
      ) : (
        <button
          type="button"
          class={"day-label" + (label ? "" : " empty")}
          title="Label this day"
          onClick={() => {
            setText(label);
            setEditing(true);
          }}
        >
          {label || "+"}
        </button>
      )}
    </h4>
  );
}

function Grid() {
  const span = spanOf(cal.view.value, cal.anchor.value);
  const visible = cal.items.value.filter((e) => !e.calendarHidden && !e.cancelled);
  const days = byDay(visible);
  const month = cal.view.value === "month";
  const current = cal.anchor.value.getMonth();
  const today = dayKey(new Date());
  return (
    <div class={"cal-grid cal-" + cal.view.value} role="grid" aria-label="Calendar days">
      {daysOf(span).map((d) => {
        const k = dayKey(d);
        const list = days.get(k) ?? [];
        return (
          <section
            key={k}
            class={"cal-day" + (k === today ? " today" : "") + (month && d.getMonth() !== current ? " other-month" : "")}
            role="gridcell"
            aria-label={dayTitle(d)}
            data-day={k}
          >
            <DayHeading day={d} k={k} month={month} />
            <ul role="list">
              {list.map((e) => (
                <Item key={e.id + k} e={e} />
              ))}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

function AgendaList() {
  const list = cal.items.value.filter((e) => !e.cancelled);
  return (
    <section class="cal-agenda" aria-label="Agenda">
      <h3>Agenda</h3>
      {list.length === 0 ? (
        <p class="hint">Nothing in this span.</p>
      ) : (
        <ul role="list">
          {list.map((e) => (
            <li key={e.id} class={"agenda-row" + (e.calendarHidden ? " hidden" : "")} data-event-id={e.id}>
              <span class="when">{when(e.startUtc, e.endUtc, e.allDay)}</span> <span class="what">{e.summary || "(no title)"}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function InvitationActions(props: {
  inv: { id: string; accountId: number; icalUid: string; recurrenceId: string; answerable: boolean; unanswerableReason: string };
  onAnswered?: (answer: string) => void;
}) {
  const [busy, setBusy] = useState(false);
  const inv = props.inv;
  const err = cal.answerErrors.value[inv.id];
  if (!inv.answerable) {
    return inv.unanswerableReason ? <p class="hint unanswerable">{inv.unanswerableReason}</p> : null;
  }
  const send = async (a: string) => {
    setBusy(true);
    const ok = await cal.answer(inv, a);
    setBusy(false);
    if (ok) props.onAnswered?.(a);
  };
  return (
    <div class="rsvp" role="group" aria-label="Answer">
      <button type="button" disabled={busy} onClick={() => void send("ACCEPTED")}>
        Accept
      </button>
      <button type="button" disabled={busy} onClick={() => void send("TENTATIVE")}>
        Maybe
      </button>
      <button type="button" disabled={busy} onClick={() => void send("DECLINED")}>
        Decline
      </button>
      {err && <ErrorDetails error={err} />}
    </div>
  );
}

function Invitations() {
  const list = cal.invitations.value;
  return (
    <section class="cal-invitations" aria-label="Invitations">
      <h3>Invitations</h3>
      {cal.invitationsError.value && <ErrorDetails error={cal.invitationsError.value} />}
      {list.length === 0 ? (
        <p class="hint">No invitation waits for an answer.</p>
      ) : (
        <ul role="list">
          {list.map((inv) => (
            <li key={inv.id} class={"invitation" + (inv.unread ? " unread" : "")} data-invitation-id={inv.id}>
              <p class="inv-title">{inv.summary || "(no title)"}</p>
              <p class="inv-when">{when(inv.startUtc, inv.endUtc, inv.allDay)}</p>
              {inv.organizerEmail && <p class="inv-from">From {inv.organizerName || inv.organizerEmail}</p>}
              {inv.recurring && <p class="inv-repeat">{inv.recurrenceLabel || "repeats"}</p>}
              {inv.conflictSummary && <p class="inv-clash">Clashes with {inv.conflictSummary}</p>}
              <InvitationActions inv={inv} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// Events whose time zone is unknown are on no day of the grid; they are
// listed here with the time and zone their invitation gave.
function Unplaced() {
  const list = cal.unplaced.value;
  const err = cal.unplacedError.value;
  if (list.length === 0 && !err) return null;
  return (
    <section class="cal-unplaced" aria-label="Events with an unknown time zone">
      <h3>Not on the calendar</h3>
      {err ? (
        <ErrorDetails error={err} />
      ) : (
        <p class="hint">These events name a time zone Kestiva does not know, so they cannot be placed. The times are as the invitation wrote them.</p>
      )}
      <ul role="list">
        {list.map((e) => (
          <li key={e.accountId + "|" + e.icalUid + "|" + e.recurrenceId} class={"unplaced" + (e.cancelled ? " cancelled" : "")}>
            <p class="inv-title">{e.summary || "(no title)"}</p>
            <p class="inv-when">
              {(e.allDay ? e.startLocal.slice(0, 10) : e.startLocal.replace("T", " ").slice(0, 16)) + (e.startTzid ? " (" + e.startTzid + ")" : "")}
            </p>
            {e.cancelled && <p class="inv-clash">Cancelled</p>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Calendars() {
  return (
    <section class="cal-calendars" aria-label="Calendars">
      <h3>Calendars</h3>
      {cal.visibilityError.value && <ErrorDetails error={cal.visibilityError.value} />}
      <ul role="list">
        {cal.calendars.value.flatMap((a) =>
          a.calendars.map((c) => (
            <li key={a.accountId + "|" + c.id} class="calendar-row" data-calendar-id={c.id}>
              <label class="check">
                <input
                  type="checkbox"
                  name="calendar-visible"
                  checked={c.visible}
                  disabled={c.primary}
                  title={c.primary ? "The primary calendar is always shown" : undefined}
                  onChange={(ev) => void cal.setCalendarVisible(a.accountId, c.id, ev.currentTarget.checked)}
                />
                <span class="swatch" style={{ background: c.color }} aria-hidden="true" />
                <span class="cal-name">{c.name}</span>
              </label>
              {c.syncState && <span class="cal-sync"> · {c.syncState}</span>}
              {c.syncError && (
                <span class="cal-sync-error">
                  {" · "}
                  <ErrorDetails inline error={wordError(c.syncError, { failed: "The calendar's last sync failed.", again: "Kestiva tries again by itself." })} />
                </span>
              )}
            </li>
          )),
        )}
      </ul>
      {cal.calendars.value
        .filter((a) => a.needsReauthForWrite)
        .map((a) => (
          <p key={a.accountId} class="hint reauth">
            {a.accountEmail}: needs re-authorize for calendar editing
          </p>
        ))}
    </section>
  );
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

// "YYYY-MM-DDTHH:MM" in this computer's zone, as a datetime field wants it.
function localInput(iso: string): string {
  const d = new Date(iso);
  if (isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function fromLocalInput(text: string): string {
  const d = new Date(text);
  return isNaN(d.getTime()) ? "" : d.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// In place of the editor when no event can be written from here.
function NewEventBlocked() {
  if (!cal.blockedNotice.value || !cal.writesBlocked.value) return null;
  const close = () => (cal.blockedNotice.value = false);
  return (
    <section class="event-editor blocked" role="dialog" aria-label="New event">
      <h3>New event</h3>
      {newEventNeedsHub(cal.writesBlocked.value) ? (
        <NeedsSyncServer
          text="New events are saved to your Google or Microsoft calendar by your sync server, and this computer has none yet. Set one up, then add the event."
          onClose={close}
        />
      ) : (
        <>
          <p>{cal.writesBlocked.value}</p>
          <div class="buttons">
            <button type="button" onClick={close}>
              Close
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function EventEditor() {
  const d = cal.editing.value;
  if (!d) return null;
  // From the signal, not this render's copy: fields may change before the
  // next render.
  const set = (patch: Partial<cal.EventDraft>) => {
    const now = cal.editing.value;
    if (now) cal.editing.value = { ...now, ...patch };
  };
  const current = () => cal.editing.value ?? d;
  const busy = cal.editorBusy.value;
  const account = cal.calendars.value.find((a) => a.accountId === d.accountId);
  const writable = (account?.calendars ?? []).filter((c) => c.writable);
  const attendees = d.attendees.map((a) => a.email).join(", ");
  return (
    <section class="event-editor" role="dialog" aria-label={d.eventId ? "Edit event" : "New event"}>
      <h3>{d.eventId ? "Edit event" : "New event"}</h3>
      <form
        onSubmit={(ev) => {
          ev.preventDefault();
          void cal.saveEvent(current());
        }}
      >
        <label>
          Title <input name="summary" value={d.summary} onInput={(ev) => set({ summary: ev.currentTarget.value })} />
        </label>
        {!d.eventId && writable.length > 1 && (
          <label>
            Calendar{" "}
            <select name="calendar" value={d.calendarId} onChange={(ev) => set({ calendarId: ev.currentTarget.value })}>
              {writable.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label class="check">
          <input type="checkbox" name="all-day" checked={d.allDay} onChange={(ev) => set({ allDay: ev.currentTarget.checked })} />
          All day
        </label>
        {d.allDay ? (
          <>
            <label>
              First day <input type="date" name="start-date" value={d.startDate} onInput={(ev) => set({ startDate: ev.currentTarget.value })} />
            </label>
            <label>
              Day after the last{" "}
              <input type="date" name="end-date" value={d.endDate} onInput={(ev) => set({ endDate: ev.currentTarget.value })} />
            </label>
          </>
        ) : (
          <>
            <label>
              Starts{" "}
              <input
                type="datetime-local"
                name="start"
                value={localInput(d.startUtc)}
                onInput={(ev) => set({ startUtc: fromLocalInput(ev.currentTarget.value) })}
              />
            </label>
            <label>
              Ends{" "}
              <input
                type="datetime-local"
                name="end"
                value={localInput(d.endUtc)}
                onInput={(ev) => set({ endUtc: fromLocalInput(ev.currentTarget.value) })}
              />
            </label>
          </>
        )}
        <label>
          Time zone{" "}
          <input name="time-zone" placeholder="UTC" value={d.timeZone} onInput={(ev) => set({ timeZone: ev.currentTarget.value })} />
        </label>
        <label>
          Place <input name="location" value={d.location} onInput={(ev) => set({ location: ev.currentTarget.value })} />
        </label>
        <label>
          Guests{" "}
          <input
            name="attendees"
            placeholder="ann@example.com, bo@example.com"
            value={attendees}
            onInput={(ev) =>
              set({
                attendees: ev.currentTarget.value
                  .split(/[,;\s]+/)
                  .map((x) => x.trim())
                  .filter(Boolean)
                  .map((email) => ({ email, name: "" })),
                setAttendees: true,
              })
            }
          />
        </label>
        <label class="check">
          <input
            type="checkbox"
            name="video-call"
            checked={d.addVideoCall}
            onChange={(ev) => set({ addVideoCall: ev.currentTarget.checked })}
          />
          Add a video call
        </label>
        <label>
          Notes <textarea name="description" value={d.description} onInput={(ev) => set({ description: ev.currentTarget.value })} />
        </label>
        {account?.needsReauthForWrite && <p class="hint reauth">needs re-authorize for calendar editing</p>}
        {cal.editorError.value && <ErrorDetails error={cal.editorError.value} />}
        <div class="buttons">
          <button type="submit" disabled={busy}>
            Save
          </button>
          {d.eventId && (
            <button type="button" class="danger" disabled={busy} onClick={() => void cal.deleteEvent(current())}>
              Delete
            </button>
          )}
          <button type="button" disabled={busy} onClick={cal.closeEditor}>
            Cancel
          </button>
        </div>
      </form>
    </section>
  );
}

export function UpcomingStrip() {
  const list = cal.upcoming.value;
  return (
    <section class="cal-upcoming" aria-label="Next 24 hours">
      {list.length === 0 ? (
        <span class="hint">Nothing in the next 24 hours.</span>
      ) : (
        list.slice(0, 6).map((e) => (
          <span key={e.id} class="upcoming-item">
            {timeRange(e)} {e.summary || "(no title)"}
          </span>
        ))
      )}
    </section>
  );
}

function nextHalfHour(): Date {
  const d = new Date();
  d.setSeconds(0, 0);
  d.setMinutes(d.getMinutes() < 30 ? 30 : 60);
  return d;
}

export function CalendarView() {
  const v = cal.view.value;
  const views: { id: CalView; name: string }[] = [
    { id: "day", name: "Day" },
    { id: "week", name: "Week" },
    { id: "month", name: "Month" },
  ];
  return (
    <section class="calendar" aria-label="Calendar">
      <div class="toolbar" role="toolbar" aria-label="Calendar">
        <button type="button" onClick={() => cal.moveAnchor(stepAnchor(v, cal.anchor.value, -1))} aria-label="Earlier">
          ‹
        </button>
        <button type="button" onClick={() => cal.moveAnchor(new Date())}>
          Today
        </button>
        <button type="button" onClick={() => cal.moveAnchor(stepAnchor(v, cal.anchor.value, 1))} aria-label="Later">
          ›
        </button>
        <h2 class="cal-span">{spanTitle(v, cal.anchor.value)}</h2>
        {views.map((x) => (
          <button key={x.id} type="button" aria-pressed={v === x.id} onClick={() => cal.setView(x.id)}>
            {x.name}
          </button>
        ))}
        <button type="button" onClick={() => void cal.startNewEvent(nextHalfHour())}>
          New event
        </button>
        <button type="button" class="cal-refresh" disabled={cal.pulling.value.length > 0} onClick={() => void cal.refreshFromHub()}>
          {cal.pulling.value.length > 0 ? "pulling…" : "Refresh"}
        </button>
      </div>
      {cal.refreshError.value && <ErrorDetails class="hint" error={cal.refreshError.value} />}
      <NewEventBlocked />
      <EventEditor />
      <UpcomingStrip />
      {cal.agendaError.value && <ErrorDetails error={cal.agendaError.value} />}
      <div class="cal-body">
        <Grid />
        <aside class="cal-side">
          {cal.view.value === "week" && <TaskTray />}
          <Invitations />
          <Unplaced />
          <AgendaList />
          <Calendars />
        </aside>
      </div>
    </section>
  );
}

interface Card {
  accountId: number;
  icalUid: string;
  recurrenceId: string;
  summary: string;
  location: string;
  startUtc: string;
  endUtc: string;
  allDay: boolean;
  organizerName: string;
  organizerEmail: string;
  recurring: boolean;
  recurrenceLabel: string;
  answer: string;
  cancelled: boolean;
  past: boolean;
  answerable: boolean;
  unanswerableReason: string;
  conflictSummary: string;
}

const answerWords: Record<string, string> = { ACCEPTED: "You accepted.", DECLINED: "You declined.", TENTATIVE: "You said maybe." };

// The invitation a message carries, with its answer buttons.
export function InvitationCard(props: { emailId: string }) {
  const [card, setCard] = useState<Card | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const load = () =>
    call<Card | null>("services.EmailService.GetEmailInvitation", props.emailId)
      .then((c) => setCard(c && typeof c === "object" ? c : null))
      .catch((e) => setError(worded(e, "Kestiva couldn't read the invitation.")));
  useEffect(() => {
    setCard(null);
    void load();
    // The answer can change without a click here: a reply that failed is
    // undone, and put back when it is mailed after all.
    return on("calendar:events-changed", () => void load());
  }, [props.emailId]);
  if (error)
    return <ErrorDetails error={error} />;
  if (!card) return null;
  const id = "card:" + card.icalUid + "|" + card.recurrenceId;
  return (
    <section class="invitation-card" aria-label="Invitation">
      <p class="inv-title">{card.summary || "(no title)"}</p>
      <p class="inv-when">{when(card.startUtc, card.endUtc, card.allDay)}</p>
      {card.location && <p class="inv-where">{card.location}</p>}
      {card.organizerEmail && <p class="inv-from">From {card.organizerName || card.organizerEmail}</p>}
      {card.recurring && <p class="inv-repeat">{card.recurrenceLabel || "repeats"}</p>}
      {card.cancelled && <p class="inv-cancelled">This meeting was cancelled.</p>}
      {card.conflictSummary && <p class="inv-clash">Clashes with {card.conflictSummary}</p>}
      {card.answer && <p class="inv-answer">{answerWords[card.answer] ?? card.answer}</p>}
      {!card.cancelled && !card.past && (
        <InvitationActions
          inv={{ ...card, id }}
          onAnswered={(a) => {
            setCard({ ...card, answer: a });
            void load();
          }}
        />
      )}
    </section>
  );
}

interface MeetingRequest {
  isRequest: boolean;
  phrase: string;
  source: string;
}

interface Availability {
  text: string;
  tzLabel: string;
  slots: cal.FreeSlot[];
}

// A message that asks to meet: the words that ask, and a reply that offers
// free times from the user's calendar.
export function MeetingRequestCard(props: { emailId: string; onOffer: (text: string) => void }) {
  const [req, setReq] = useState<MeetingRequest | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    setReq(null);
    setError(null);
    call<MeetingRequest>("services.CalendarService.IsMeetingRequest", props.emailId)
      .then((r) => setReq(r && r.isRequest ? r : null))
      .catch(() => setReq(null));
  }, [props.emailId]);
  if (!req) return null;
  const offer = async () => {
    setBusy(true);
    try {
      const a = await call<Availability>("services.CalendarService.ReplyAvailabilityText", props.emailId);
      setError(null);
      props.onOffer(a.text);
    } catch (e) {
      setError(worded(e, "Kestiva couldn't find free times."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="meeting-request-card" aria-label="Meeting request">
      <p class="mr-ask">Asks to meet{req.phrase ? `: “${req.phrase}”` : ""}</p>
      <button type="button" disabled={busy} onClick={() => void offer()}>
        Offer times
      </button>
      {error && <ErrorDetails error={error} />}
    </section>
  );
}
