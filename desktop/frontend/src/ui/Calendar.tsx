// The calendar view (day, week and month grids with an agenda list, the
// group's calendars, the open invitations and what comes in the next 24
// hours), its entry in the sidebar, and the invitation card of the reader.
import { useEffect, useState } from "preact/hooks";
import { call, errorText } from "../api";
import { byDay, type CalView, dayKey, daysOf, dayTitle, spanOf, spanTitle, stepAnchor, timeRange } from "../logic/calendar";
import * as cal from "../stores/calendar";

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
          onClick={() => (open ? cal.closeCalendar() : cal.openCalendar())}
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
  return (
    <li class={cls} style={{ borderLeftColor: e.calendarColor || "var(--accent)" }} data-event-id={e.id}>
      <span class="cal-time">{timeRange(e)}</span> <span class="cal-title">{e.summary || e.subject || "(no title)"}</span>
      {e.location && <span class="cal-location"> · {e.location}</span>}
      {e.pending && <span class="cal-badge"> · awaiting your answer</span>}
      {e.source === "parsed" && e.quote && <span class="cal-quote"> · “{e.quote}”</span>}
    </li>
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
            <h4>{month ? d.getDate() : dayTitle(d)}</h4>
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
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </div>
  );
}

function Invitations() {
  const list = cal.invitations.value;
  return (
    <section class="cal-invitations" aria-label="Invitations">
      <h3>Invitations</h3>
      {cal.invitationsError.value && (
        <p class="error" role="alert">
          {cal.invitationsError.value}
        </p>
      )}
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

function Calendars() {
  return (
    <section class="cal-calendars" aria-label="Calendars">
      <h3>Calendars</h3>
      <ul role="list">
        {cal.calendars.value.flatMap((a) =>
          a.calendars.map((c) => (
            <li key={a.accountId + "|" + c.id} class="calendar-row">
              <span class="swatch" style={{ background: c.color }} aria-hidden="true" />
              <span class="cal-name">{c.name}</span>
              {c.syncState && <span class="cal-sync"> · {c.syncState}</span>}
            </li>
          )),
        )}
      </ul>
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
      </div>
      <UpcomingStrip />
      {cal.agendaError.value && (
        <p class="error" role="alert">
          {cal.agendaError.value}
        </p>
      )}
      <div class="cal-body">
        <Grid />
        <aside class="cal-side">
          <Invitations />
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
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    call<Card | null>("services.EmailService.GetEmailInvitation", props.emailId)
      .then((c) => setCard(c && typeof c === "object" ? c : null))
      .catch((e) => setError(errorText(e)));
  useEffect(() => {
    setCard(null);
    void load();
  }, [props.emailId]);
  if (error)
    return (
      <p class="error" role="alert">
        {error}
      </p>
    );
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
