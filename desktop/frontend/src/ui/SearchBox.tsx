// The search box and its results. A query the parser refuses still searches
// its words; the box marks where the parser stopped.
import { useRef } from "preact/hooks";
import { listDate } from "../logic/dates";
import { markedPieces } from "../logic/highlight";
import { openConversation } from "../actions";
import * as search from "../stores/search";
import { ErrorDetails } from "./ErrorDetails";

export let focusSearch: () => void = () => {};

// The hits' rows in the order shown.
function hitRows(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(".search-results .results .row")];
}

// Moves the keyboard from the hit that holds it to the next (1) or the
// previous (-1) one; from outside the hits, to the first. Answers whether
// there was a hit to go to.
export function focusHit(step: 1 | -1): boolean {
  const rows = hitRows();
  if (!rows.length) return false;
  const at = rows.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, at + step));
  rows[next].focus();
  rows[next].scrollIntoView({ block: "nearest" });
  return true;
}

export function SearchBox() {
  const input = useRef<HTMLInputElement>(null);
  focusSearch = () => input.current?.focus();
  const timer = useRef(0);
  const err = search.parserError.value;
  const q = search.query.value;
  return (
    <div class="search" role="search">
      <input
        ref={input}
        type="search"
        spellcheck={false}
        placeholder="Search mail"
        aria-label="Search mail"
        aria-invalid={err ? true : undefined}
        aria-describedby={err ? "search-error" : undefined}
        value={search.input.value}
        onInput={(e) => {
          const v = e.currentTarget.value;
          search.input.value = v;
          clearTimeout(timer.current);
          timer.current = window.setTimeout(() => void search.run(v), 200);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            clearTimeout(timer.current);
            void search.run(e.currentTarget.value);
          } else if (e.key === "Escape") {
            clearTimeout(timer.current);
            search.clear();
            e.currentTarget.blur();
          } else if (e.key === "ArrowDown" && !e.altKey && !e.ctrlKey && !e.metaKey && search.active.value) {
            // From the box straight to the first hit.
            if (focusHit(1)) e.preventDefault();
          }
        }}
      />
      {err && (
        <div id="search-error" class="parse-error" role="alert">
          {err.index !== null && (
            <code aria-hidden="true">
              {q.slice(0, err.index)}
              <mark>{q.slice(err.index, err.index + 1) || " "}</mark>
              {q.slice(err.index + 1)}
            </code>
          )}
          <span>
            {err.message}
            {err.index !== null ? ` (column ${err.index + 1})` : ""}
          </span>
        </div>
      )}
    </div>
  );
}

// Where a hit lies: its inbox tab, or else its folder.
function whereOf(r: search.SearchResult): string {
  return r.email.splitInboxName || r.email.folderName || "";
}

function Highlighted(props: { html: string }) {
  return <>{markedPieces(props.html).map((p, i) => (p.marked ? <mark key={i}>{p.text}</mark> : p.text))}</>;
}

export function SearchResults() {
  const now = new Date();
  const srv = search.server.value;
  return (
    <section class="list search-results" aria-label="Search results">
      <div class="search-head" role="status">
        {search.searching.value ? "Searching…" : `${search.total.value} found`}
        {search.otherGroups.value.map((g) => (
          <span class="other" key={g.groupId}>
            {g.name}: {g.count}
          </span>
        ))}
        {srv.running ? (
          <button type="button" onClick={search.cancelServer}>
            Cancel server search
          </button>
        ) : (
          <button type="button" onClick={() => void search.searchServer()}>
            Search on the server
          </button>
        )}
        {srv.error && <ErrorDetails inline error={srv.error} />}
        {srv.note && <span class="note">{srv.note}</span>}
        {!srv.running && !srv.error && srv.found > 0 && (
          <span class="server-found">
            {srv.found === 1 ? "1 more from the server" : `${srv.found} more from the server`}
          </span>
        )}
      </div>
      {search.bodiesPending.value && (
        <p class="bodies-note" role="note">
          Some older mail is not fully downloaded yet: it matches on its subject, sender and preview only.
        </p>
      )}
      {search.searchError.value && <ErrorDetails error={search.searchError.value} />}
      <ul
        class="results"
        role="list"
        onKeyDown={(e) => {
          if (e.altKey || e.ctrlKey || e.metaKey || (e.key !== "ArrowDown" && e.key !== "ArrowUp")) return;
          if (focusHit(e.key === "ArrowDown" ? 1 : -1)) e.preventDefault();
        }}
      >
        {search.results.value.map((r) => (
          <li key={r.email.id}>
            <button
              type="button"
              class={"row static" + (r.email.isRead ? "" : " unread")}
              onClick={() => openConversation(r.email)}
              onFocus={() => (search.focusedHitId.value = r.email.id)}
              onBlur={() => {
                if (search.focusedHitId.value === r.email.id) search.focusedHitId.value = null;
              }}
            >
              <div class="line1">
                <span class="who">{r.email.sender?.name || r.email.sender?.email}</span>
                {whereOf(r) && <span class="where">{whereOf(r)}</span>}
                {search.fromServer.value.has(r.email.id) && <span class="from-server">from the server</span>}
                <time class="when">{listDate(r.email.timestamp, now)}</time>
              </div>
              <div class="subject">
                {r.highlightedSubject ? <Highlighted html={r.highlightedSubject} /> : r.email.subject || "(no subject)"}
              </div>
              <div class="snippet">
                {r.snippet ? <Highlighted html={r.snippet} /> : r.email.preview}
              </div>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
