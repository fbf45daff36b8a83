// The conversation list: only the rows in view are in the page.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { listDate } from "../logic/dates";
import { nearEnd, rowWindow, scrollToReveal } from "../logic/windowing";
import { type Email, exhausted, listError, listLoading, loadMore, place, rows, selected, selectedIndex } from "../stores/lists";
import { openConversation } from "../actions";
import { choiceTime } from "../logic/snoozetimes";
import { parseTimestamp } from "../logic/dates";
import { isMenuKey, openMenuAt } from "./ContextMenu";
import { Outbox } from "./Outbox";
import { openPicker, picker } from "../stores/pickers";

export const rowHeight = 72;

export function participants(e: Email): string {
  if (e.isBundle && e.bundleSender) return e.bundleSender;
  const names = (e.threadParticipants ?? []).filter((n) => typeof n === "string" && n.trim());
  if (names.length) return names.join(", ");
  return e.sender?.name?.trim() || e.sender?.email || "";
}

function snoozedUntil(e: Email, now: Date): string {
  const at = e.isSnoozed ? parseTimestamp(e.snoozeUntil) : null;
  return at ? `Snoozed until ${choiceTime(at, now)}` : "";
}

function Row(props: { e: Email; index: number; selected: boolean; now: Date }) {
  const { e } = props;
  const count = e.isBundle ? e.bundleCount : e.threadCount;
  const until = snoozedUntil(e, props.now);
  return (
    <div
      role="option"
      id={`row-${props.index}`}
      aria-selected={props.selected}
      aria-posinset={props.index + 1}
      class={"row" + (e.isRead ? "" : " unread") + (props.selected ? " selected" : "")}
      style={{ top: `${props.index * rowHeight}px` }}
      onClick={() => {
        selectedIndex.value = props.index;
        openConversation(e);
      }}
      onContextMenu={(ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        selectedIndex.value = props.index;
        openPicker({ kind: "menu", target: e, x: ev.clientX, y: ev.clientY });
      }}
    >
      <div class="line1">
        {!e.isRead && <span class="dot" aria-label="Unread" />}
        {e.isImportant && (
          <span class="important" aria-label="Important">
            !
          </span>
        )}
        <span class="who">{participants(e)}</span>
        {count && count > 1 ? <span class="n">{count}</span> : null}
        {e.hasAttachment && (
          <span class="clip" aria-label="Has attachments">
            📎
          </span>
        )}
        <time class="when" dateTime={e.timestamp}>
          {listDate(e.timestamp, props.now)}
        </time>
      </div>
      <div class="subject">{e.subject || "(no subject)"}</div>
      <div class="snippet">{until ? <span class="until">{until}</span> : e.preview}</div>
    </div>
  );
}

export function ConversationList() {
  return place.value?.kind === "outbox" ? <Outbox /> : <Conversations />;
}

function Conversations() {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const list = rows.value;
  const sel = selectedIndex.value;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight);
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A new place starts at the top.
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [place.value]);

  // Keyboard moves keep the selected row in view.
  useEffect(() => {
    const el = box.current;
    if (!el || sel < 0) return;
    const to = scrollToReveal(sel, el.scrollTop, el.clientHeight, rowHeight);
    if (to !== null) el.scrollTop = to;
  }, [sel]);

  const menuForSelected = () => {
    const e = selected.value;
    if (e) openMenuAt(e, box.current?.querySelector(`#row-${selectedIndex.value}`) ?? box.current);
  };

  const win = rowWindow(scrollTop, height, rowHeight, list.length);
  useEffect(() => {
    if (nearEnd(win, list.length) && !exhausted.value) void loadMore();
  }, [win.end, list.length]);
  // Benchmarks read when the first rows were painted: the frame after the
  // one that showed them.
  useEffect(() => {
    if (list.length && !performance.getEntriesByName("kestiva:first-rows").length) {
      requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("kestiva:first-rows")));
    }
  }, [list.length > 0]);

  const now = new Date();
  const shown = [];
  for (let i = win.start; i < win.end; i++) {
    shown.push(<Row key={list[i].id} e={list[i]} index={i} selected={i === sel} now={now} />);
  }
  return (
    <section class="list" aria-label={place.value?.name ?? "Conversations"}>
      {listError.value && (
        <p class="error" role="alert">
          {listError.value}
        </p>
      )}
      <div
        class="scroller"
        ref={box}
        tabIndex={0}
        role="listbox"
        aria-label="Conversations"
        aria-activedescendant={sel >= win.start && sel < win.end ? `row-${sel}` : undefined}
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
        onKeyDown={(ev) => {
          if (!isMenuKey(ev)) return;
          ev.preventDefault();
          ev.stopPropagation();
          menuForSelected();
        }}
        // The engine turns the Menu key and Shift+F10 into this event on the
        // focused list as well; either way the menu opens once.
        onContextMenu={(ev) => {
          ev.preventDefault();
          if (picker.value?.kind !== "menu") menuForSelected();
        }}
      >
        <div class="spacer" style={{ height: `${win.totalHeight}px` }}>
          {shown}
        </div>
        {!list.length && !listLoading.value && !listError.value && <p class="empty">No conversations here.</p>}
      </div>
    </section>
  );
}
