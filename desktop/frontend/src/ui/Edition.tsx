// The feed tab's daily edition and the receipts month, each shown in place
// of the message list with the reader beside it, and their sidebar entries.
import { toggleView } from "../stores/views";
import { call } from "../api";
import * as reader from "../stores/reader";
import * as ed from "../stores/edition";
import { groupAccounts } from "../stores/accounts";
import { monthTitle } from "../logic/dates";
import { NeedsSyncServer } from "./NeedsSyncServer";
import { ErrorDetails } from "./ErrorDetails";
import { worded } from "../logic/errorwords";

async function openMessage(id: string): Promise<void> {
  if (!id) return;
  try {
    const m = await reader.rowToOpen(id);
    if (m) await reader.open(m);
  } catch (e) {
    ed.editionError.value = worded(e, "Kestiva couldn't open that message.");
  }
}

export function EditionEntries() {
  const entry = (name: string, open: boolean, toggle: () => void) => (
    <li>
      <button
        type="button"
        class={"place" + (open ? " current" : "")}
        aria-current={open ? "page" : undefined}
        onClick={toggle}
      >
        <span class="name">{name}</span>
      </button>
    </li>
  );
  return (
    <ul class="places" role="list" aria-label="Edition and receipts">
      {entry("Edition", ed.editionOpen.value, () => toggleView("edition"))}
      {entry("Receipts", ed.receiptsOpen.value, () => toggleView("receipts"))}
    </ul>
  );
}

function Issue(props: { i: ed.EditionIssue; topic?: string }) {
  const i = props.i;
  return (
    <li class={"edition-issue" + (i.unread ? " unread" : "")}>
      <button
        type="button"
        class="link"
        onClick={() => {
          ed.recordEditionOpen(i, props.topic ?? "");
          void openMessage(i.id);
        }}
      >
        {i.subject || "(no subject)"}
      </button>
      {i.threadCount && i.threadCount > 1 ? <span class="count"> {i.threadCount}</span> : null}
      {i.summary ? <p class="summary">{i.summary}</p> : <p class="preview">{i.preview}</p>}
    </li>
  );
}

function Groups(props: { groups: ed.EditionGroup[]; label: string }) {
  return (
    <section aria-label={props.label}>
      {props.groups.map((g) => (
        <article key={g.key} class="edition-sender">
          <h3>
            {g.name} {g.unread ? <span class="count">{g.unread}</span> : null}
          </h3>
          <ul>
            {g.issues.map((i) => (
              <Issue key={i.id} i={i} />
            ))}
          </ul>
        </article>
      ))}
    </section>
  );
}

function issueById(e: ed.FeedEdition): Map<string, ed.EditionIssue> {
  const m = new Map<string, ed.EditionIssue>();
  for (const g of e.groups) for (const i of g.issues) m.set(i.id, i);
  return m;
}

export function EditionView() {
  const e = ed.edition.value;
  const err = ed.editionError.value;
  if (!e) {
    return (
      <section class="edition" aria-label="Edition">
        {err ? <ErrorDetails error={err} /> : <p>Loading the edition…</p>}
      </section>
    );
  }
  const issues = issueById(e);
  const leadIds = new Set((e.leads ?? []).map((l) => l.issueId));
  const main = e.groups.filter((g) => !g.inBrief);
  const brief = e.groups.filter((g) => g.inBrief);
  return (
    <section class="edition" aria-label="Edition">
      <header class="edition-head">
        <button type="button" disabled={!e.prevDay} onClick={() => void ed.loadEdition(e.prevDay ?? "")} aria-label="Previous day">
          ‹
        </button>
        <h2 data-day={e.day}>{e.isToday ? "Today" : e.day}</h2>
        <button type="button" disabled={!e.nextDay} onClick={() => void ed.loadEdition(e.nextDay ?? "")} aria-label="Next day">
          ›
        </button>
        <p class="edition-counts">
          {counted(e.issues, "issue")} from {counted(e.senders, "sender")} · {e.unread} unread
          {e.truncated ? ` · ${e.messages - 200} more not shown` : ""}
          {e.previousUnread ? ` · ${e.previousUnread} left unread the day before` : ""}
        </p>
        <button type="button" disabled={!e.unread} onClick={() => void ed.markEditionRead()}>
          Mark read
        </button>
      </header>
      {err ? <ErrorDetails error={err} /> : null}
      {e.brief ? <p class="edition-brief">{e.brief}</p> : null}
      {(e.leads ?? []).length ? (
        <section class="edition-leads" aria-label="Leads">
          {(e.leads ?? []).map((l) => {
            const i = issues.get(l.issueId);
            if (!i) return null;
            return (
              <article key={l.issueId} class="edition-lead">
                {l.kicker ? <p class="kicker">{l.kicker}</p> : null}
                <button type="button" class="link" onClick={() => void openMessage(i.id)}>
                  <h3>{i.subject}</h3>
                </button>
                {(() => {
                  const body = ed.leadBodies.value[l.issueId];
                  if (!body || body.status !== "ok") return <p>{i.summary || i.preview}</p>;
                  return (
                    <>
                      {body.imageDataUrl ? <img class="lead-picture" src={body.imageDataUrl} alt="" /> : null}
                      {body.paragraphs.map((p, n) => (
                        <p key={n}>{p}</p>
                      ))}
                      <p class="read-time">{body.readMinutes} min read</p>
                    </>
                  );
                })()}
              </article>
            );
          })}
        </section>
      ) : null}
      {e.mode === "topic" && e.topics?.length ? (
        e.topics.map((t) => (
          <section key={t.key} aria-label={t.title}>
            <h3>{t.title}</h3>
            <ul>
              {t.issueIds
                .map((id) => issues.get(id))
                .filter((i): i is ed.EditionIssue => !!i && !leadIds.has(i.id))
                .map((i) => (
                  <Issue key={i.id} i={i} topic={t.title} />
                ))}
            </ul>
          </section>
        ))
      ) : (
        <Groups groups={main} label="Issues" />
      )}
      {brief.length ? (
        <>
          <h3 class="edition-section">In brief</h3>
          <Groups groups={brief} label="In brief" />
        </>
      ) : null}
      {e.earlier?.length ? (
        <>
          <h3 class="edition-section">Earlier unread ({e.earlierUnread ?? 0})</h3>
          <Groups groups={e.earlier} label="Earlier unread" />
        </>
      ) : null}
      {!e.groups.length && !e.earlier?.length ? <p class="empty">Nothing arrived in the feed this day.</p> : null}
    </section>
  );
}

function counted(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? "" : "s"}`;
}

export function formatMinor(amount: number, currency: string): string {
  try {
    const f = new Intl.NumberFormat(undefined, { style: "currency", currency });
    const digits = f.resolvedOptions().maximumFractionDigits ?? 2;
    return f.format(amount / 10 ** digits);
  } catch {
    return `${(amount / 100).toFixed(2)} ${currency}`;
  }
}

function Totals(props: { label: string; sums: Record<string, number> | undefined }) {
  const entries = Object.entries(props.sums ?? {}).filter(([, v]) => v);
  if (!entries.length) return null;
  return (
    <p class="receipt-total" data-total={props.label}>
      {props.label}: {entries.map(([c, v]) => formatMinor(v, c)).join(", ")}
    </p>
  );
}

export function ReceiptsView() {
  const s = ed.receiptSummary.value;
  const items = ed.receipts.value;
  const err = ed.receiptsError.value;
  const month = ed.receiptMonth.value;
  const cov = s?.coverage;
  // Rows come only from the sync server's pass over the mail it syncs: a
  // mailbox none of whose accounts it syncs has none, however many
  // receipts sit in its Inbox.
  const hubless = !items.length && !groupAccounts.value.some((a) => a.cloud_mode);
  // With one, an empty month is not a month without receipts until the
  // server has looked.
  const noHub = !hubless && !items.length && cov?.reason === "scanning";
  return (
    <section class="receipts" aria-label="Receipts">
      <header class="receipts-head">
        <button type="button" disabled={!s?.prevMonth} onClick={() => void ed.loadReceipts(s?.prevMonth ?? "")} aria-label="Previous month">
          ‹
        </button>
        <h2 data-month={month}>{monthTitle(month)}</h2>
        <button type="button" disabled={!s?.nextMonth} onClick={() => void ed.loadReceipts(s?.nextMonth ?? "")} aria-label="Next month">
          ›
        </button>
        <select aria-label="Kind" value={ed.receiptKind.value} onChange={(ev) => void ed.loadReceipts(month, (ev.target as HTMLSelectElement).value)}>
          <option value="">All</option>
          <option value="receipt">Receipts</option>
          <option value="invoice">Invoices</option>
          <option value="order">Orders</option>
        </select>
        <button type="button" disabled={!items.length} onClick={() => void ed.saveReceiptsCSV()}>
          Export CSV
        </button>
      </header>
      {err ? <ErrorDetails error={err} /> : null}
      {ed.receiptsNotice.value ? <p class="notice" role="status">{ed.receiptsNotice.value}</p> : null}
      {s ? (
        <div class="receipt-summary">
          <Totals label="Spent" sums={s.spentByCurrency} />
          <Totals label="Refunded" sums={s.refundedByCurrency} />
          <Totals label="Due" sums={s.dueByCurrency} />
          {s.nextDue ? <p>Next bill: {s.nextDueVendor} on {s.nextDue}</p> : null}
          {s.nextDelivery ? <p>Next delivery: {s.nextDeliveryVendor} on {s.nextDelivery}</p> : null}
          {s.topVendors.length ? (
            <p>Top vendors: {s.topVendors.map((v) => `${v.vendor} ${formatMinor(v.amountMinor, v.currency)}`).join(", ")}</p>
          ) : null}
          <Totals label={`Last month (${s.lastMonth ?? ""})`} sums={s.lastMonthSpentByCurrency} />
        </div>
      ) : null}
      {hubless ? (
        <NeedsSyncServer text="Receipts are found by your sync server in the mail it gets for you, and this computer has none yet. Set one up to see your receipts, bills and orders here." />
      ) : noHub ? (
        <p class="coverage-note" role="note">
          Receipts are found by the sync server. Nothing has arrived from one yet, so this month may not be empty.
        </p>
      ) : cov && cov.state !== "complete" ? (
        <p class="coverage-note" role="note">
          {cov.reason === "syncing"
            ? "Receipts are still arriving from the sync server."
            : cov.reason === "history"
              ? `Older mail is not on the sync server; months from ${cov.earliestCompleteMonth ?? "later"} are complete.`
              : "The sync server is still looking through your mail."}
        </p>
      ) : null}
      {items.length ? (
        <table class="receipt-rows">
          <tbody>
            {items.map((r) => (
              <tr key={r.key} onClick={() => void openReceipt(r)} class={r.emailId ? "opens" : ""}>
                <td>{r.date.slice(0, 10)}</td>
                <td>{r.vendor}</td>
                <td>{r.kind}</td>
                <td>{r.status}</td>
                <td class="amount">{r.amountMinor === undefined || r.amountMinor === null ? "—" : formatMinor(r.amountMinor, r.currency)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : noHub || hubless ? null : (
        <p class="empty">Nothing this month.</p>
      )}
    </section>
  );
}

async function openReceipt(r: ed.ReceiptItem): Promise<void> {
  try {
    const id = r.emailId || (await call<string>("services.EmailService.OpenReceiptEmail", r.accountId, r.messageId));
    await openMessage(id);
  } catch (e) {
    ed.receiptsError.value = worded(e, "Kestiva couldn't open that receipt's message.");
  }
}
