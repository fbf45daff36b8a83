// The window: the title area, then either the first-run screen or the three
// panes.
import { useEffect } from "preact/hooks";
import { move, openConversation, perform, toggleImportant } from "../actions";
import { shortcutFor } from "../logic/shortcuts";
import { dropsHeldKey, type HeldKey } from "../logic/stalekeys";
import { accounts, addingAccount, loadError, loaded, signingInHere } from "../stores/accounts";
import { rows, selected, selectedIndex } from "../stores/lists";
import { target } from "../target";
import * as reader from "../stores/reader";
import * as search from "../stores/search";
import * as compose from "../stores/compose";
import { openSettings, settingsOpen } from "../stores/settings";
import { ConversationList } from "./ConversationList";
import { ComposeButtons, ComposeDock } from "./Compose";
import { Overlays } from "./Overlays";
import { AddAccount } from "./Onboarding";
import { CleanStartNotice } from "./CleanStart";
import { UseOnSeveralDevices } from "./OnboardingHub";
import { Reader } from "./Reader";
import { SenderPanel } from "./SenderPanel";
import { Settings } from "./Settings";
import { focusHit, focusSearch, SearchBox, SearchResults } from "./SearchBox";
import { Sidebar } from "./Sidebar";
import { Banners, NoticeStrip, StatusBar } from "./Status";
import { calendarOpen } from "../stores/calendar";
import { CalendarView } from "./Calendar";
import { UpdateBanner } from "./Update";
import { editionOpen, receiptsOpen } from "../stores/edition";
import { EditionView, ReceiptsView } from "./Edition";
import { highlightsOpen } from "../stores/highlights";
import { HighlightsView } from "./Highlights";
import { AssistantPanel } from "./Assistant";
import { WatchesPanel } from "./Watches";
import { DocumentsPanel } from "./Documents";
import { WorkPanel } from "./WorkPanel";
import { needsYouOpen } from "../stores/actionbox";
import { NeedsYouView } from "./NeedsYou";
import { clipsOpen } from "../stores/clips";
import { ClipsView } from "./Clips";
import { focusListForKeys, onFocusKey } from "./focus";
import { ErrorDetails } from "./ErrorDetails";

function inField(t: EventTarget | null): boolean {
  return fieldKind(t) !== "none";
}

function fieldKind(t: EventTarget | null): HeldKey["field"] {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return "none";
  if (el.isContentEditable || el.tagName === "TEXTAREA") return "text";
  return ["INPUT", "SELECT"].includes(el.tagName) ? "line" : "none";
}

// Before anything else sees a key (the window's capture phase): one that
// waited while the page could not answer is not carried out
// (logic/stalekeys.ts). Other listeners on the window itself still see it.
function dropHeldKey(ev: KeyboardEvent): void {
  const held: HeldKey = {
    key: ev.key,
    ctrlKey: ev.ctrlKey,
    metaKey: ev.metaKey,
    altKey: ev.altKey,
    field: fieldKind(ev.target),
    ageMs: performance.now() - ev.timeStamp,
  };
  if (!dropsHeldKey(held)) return;
  ev.preventDefault();
  ev.stopPropagation();
}

function onKey(ev: KeyboardEvent): void {
  if (onFocusKey(ev)) return;
  if (settingsOpen.value) return;
  const s = shortcutFor({ key: ev.key, ctrlKey: ev.ctrlKey, metaKey: ev.metaKey, altKey: ev.altKey, inField: inField(ev.target) });
  if (!s) return;
  const count = rows.value.length;
  switch (s) {
    case "next":
    case "previous": {
      // Among the search hits, j and k move through the hits.
      if (search.active.value && (ev.target as Element | null)?.closest?.(".search-results")) {
        if (!focusHit(s === "next" ? 1 : -1)) return;
        break;
      }
      if (!count) return;
      const step = s === "next" ? 1 : -1;
      const i = Math.max(0, Math.min(count - 1, selectedIndex.value + step));
      selectedIndex.value = i;
      if (reader.openThread.value) openConversation(rows.value[i]);
      focusListForKeys();
      break;
    }
    case "open": {
      const e = selected.value;
      if (!e || ev.target instanceof HTMLButtonElement) return;
      openConversation(e);
      break;
    }
    case "close":
      if (inField(ev.target)) return;
      if (reader.openThread.value) reader.close();
      else if (search.active.value) search.clear();
      else return;
      break;
    case "archive":
      void move(target(), "archive");
      break;
    case "trash":
      void move(target(), "trash");
      break;
    case "spam":
      void move(target(), "spam");
      break;
    case "important":
      void toggleImportant();
      break;
    case "search":
      focusSearch();
      break;
    case "compose":
      void compose.openNew();
      break;
    case "reply":
    case "replyAll":
    case "forward": {
      // The conversation's newest message when one is open, as the reader's
      // buttons answer it; else the selected row.
      const open = reader.messages.value;
      const m = reader.openThread.value ? (open[open.length - 1] ?? reader.openThread.value.head) : selected.value;
      if (!m) return;
      void compose.openAnswer(s === "reply" ? "reply" : s === "replyAll" ? "reply-all" : "forward", m);
      break;
    }
    case "snooze":
    case "move":
    case "mute":
    case "toggleRead": {
      const e = target();
      if (!e) return;
      perform(s === "toggleRead" ? (e.isRead ? "unread" : "read") : s, e);
      break;
    }
  }
  ev.preventDefault();
}

// The window has no frame of its own: the title bar is the page's. Its empty
// parts move the window (the shell reads data-kestiva-drag; a double click
// there maximises or restores), and it carries the window's buttons.
function WindowButtons() {
  const k = window.kestiva;
  if (!k) return null;
  return (
    <div class="window-buttons" role="group" aria-label="Window">
      <button type="button" class="win-min" aria-label="Minimise" onClick={() => k.minimiseWindow()}>
        <svg viewBox="0 0 10 10" aria-hidden="true">
          <path d="M1 8h8" />
        </svg>
      </button>
      <button type="button" class="win-max" aria-label="Maximise or restore" onClick={() => k.toggleMaximise()}>
        <svg viewBox="0 0 10 10" aria-hidden="true">
          <rect x="1.5" y="1.5" width="7" height="7" />
        </svg>
      </button>
      <button type="button" class="win-close" aria-label="Close" onClick={() => k.closeWindow()}>
        <svg viewBox="0 0 10 10" aria-hidden="true">
          <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
        </svg>
      </button>
    </div>
  );
}

// The account form fills the window: adding an account, or signing in to
// one this computer holds without a sign-in.
function accountFormOpen(): boolean {
  return addingAccount.value || signingInHere.value !== null;
}

function TitleBar() {
  const mail = accounts.value.length > 0 && !accountFormOpen();
  return (
    <header class="titlebar" data-kestiva-drag>
      <span class="app-name">Kestiva</span>
      {mail && <SearchBox />}
      {mail && <ComposeButtons />}
      {mail && !settingsOpen.value && (
        <button type="button" class="open-settings" onClick={() => openSettings()}>
          Settings
        </button>
      )}
      <span class="drag-space" />
      <WindowButtons />
    </header>
  );
}

export function App() {
  useEffect(() => {
    window.addEventListener("keydown", dropHeldKey, true);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", dropHeldKey, true);
      document.removeEventListener("keydown", onKey);
    };
  }, []);

  if (!loaded.value) {
    return (
      <div class="app">
        <TitleBar />
        <p class="loading" role="status">
          Loading…
        </p>
      </div>
    );
  }
  const firstRun = accounts.value.length === 0;
  return (
    <div class="app">
      <TitleBar />
      {loadError.value && <ErrorDetails error={loadError.value} />}
      <UpdateBanner />
      {firstRun || accountFormOpen() ? (
        <main class="onboarding">
          {firstRun && <CleanStartNotice />}
          {firstRun && <UseOnSeveralDevices firstRun />}
          {signingInHere.value && !firstRun ? (
            <AddAccount
              key={`keep-${signingInHere.value.id}`}
              keep={signingInHere.value}
              onCancel={() => (signingInHere.value = null)}
            />
          ) : (
            <AddAccount onCancel={firstRun ? undefined : () => (addingAccount.value = false)} />
          )}
        </main>
      ) : settingsOpen.value ? (
        <Settings />
      ) : (
        <>
          <UseOnSeveralDevices />
          <Banners />
          <main class="panes">
            <Sidebar />
            {calendarOpen.value ? (
              <CalendarView />
            ) : (
              <>
                {search.active.value ? (
                  <SearchResults />
                ) : highlightsOpen.value ? (
                  <HighlightsView />
                ) : clipsOpen.value ? (
                  <ClipsView />
                ) : needsYouOpen.value ? (
                  <NeedsYouView />
                ) : editionOpen.value ? (
                  <EditionView />
                ) : receiptsOpen.value ? (
                  <ReceiptsView />
                ) : (
                  <ConversationList />
                )}
                <Reader />
                <AssistantPanel />
                <WorkPanel />
                <WatchesPanel />
                <DocumentsPanel />
              </>
            )}
            <NoticeStrip />
          </main>
        </>
      )}
      {/* The mail view and Settings hold the notices beside their sidebars. */}
      {(firstRun || accountFormOpen()) && <NoticeStrip />}
      <StatusBar />
      <ComposeDock />
      <Overlays />
      <SenderPanel />
    </div>
  );
}
