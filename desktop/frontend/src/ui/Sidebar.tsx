// Account groups, the group's tabs and folders, each with its count.
import { closeViews } from "../stores/views";
import type { ComponentChildren } from "preact";
import { accounts, currentGroupId, groups, addingAccount } from "../stores/accounts";
import { calendarUnread } from "../stores/badges";
import { call } from "../api";
import {
  customFolders,
  drawerCounts,
  leaveMailbox,
  loadPlaces,
  place,
  placesError,
  selectPlace,
  tabCounts,
  tabs,
  type Place,
} from "../stores/lists";
import * as search from "../stores/search";
import * as reader from "../stores/reader";
import { outboxBadge } from "../stores/outbox";
import { calendarOpen } from "../stores/calendar";
import { CalendarEntry } from "./Calendar";
import { editionOpen, receiptsOpen } from "../stores/edition";
import { EditionEntries } from "./Edition";
import { highlightsOpen } from "../stores/highlights";
import { HighlightsEntry } from "./Highlights";
import { AssistantEntry } from "./Assistant";
import { WatchesEntry } from "./Watches";
import { DocumentsEntry } from "./Documents";
import { WorkEntry } from "./WorkPanel";
import { needsYouOpen } from "../stores/actionbox";
import { NeedsYouEntry } from "./NeedsYou";
import { ClipsEntry } from "./Clips";
import { clipsOpen } from "../stores/clips";
import { CalendarTabRead, GroupUnread, UnreadByAccount } from "./Badges";
import { SyncNowButton } from "./SyncNow";
import { ErrorDetails } from "./ErrorDetails";

const folders: { type: string; name: string }[] = [
  { type: "sent", name: "Sent" },
  { type: "drafts", name: "Drafts" },
  { type: "archive", name: "Archive" },
  { type: "spam", name: "Spam" },
  { type: "trash", name: "Trash" },
];

function samePlace(a: Place | null, b: Place): boolean {
  if (!a || a.kind !== b.kind) return false;
  if (a.kind === "tab" && b.kind === "tab") return a.id === b.id;
  if (a.kind === "folder" && b.kind === "folder") return a.type === b.type;
  if (a.kind === "mailfolder" && b.kind === "mailfolder") return a.remote === b.remote;
  return true;
}

// A view in the middle pane (the calendar, Needs you, the clips…) stands in
// for the place's list; its own entry is then the current one.
function viewOpen(): boolean {
  return (
    calendarOpen.value || highlightsOpen.value || clipsOpen.value || needsYouOpen.value || editionOpen.value || receiptsOpen.value
  );
}

function Item(props: { p: Place; count?: number; unread?: boolean; children?: ComponentChildren }) {
  const current = !viewOpen() && samePlace(place.value, props.p);
  return (
    <li>
      <button
        type="button"
        class={"place" + (current ? " current" : "") + (props.unread ? " unread" : "")}
        aria-current={current ? "page" : undefined}
        onClick={() => {
          search.clear();
          reader.close();
          closeViews();
          selectPlace(props.p);
        }}
      >
        <span class="name">{props.p.name}</span>
        {props.count ? <span class="count">{props.count}</span> : null}
      </button>
      {props.children}
    </li>
  );
}

function switchGroup(id: number): void {
  if (currentGroupId.value === id) return;
  leaveMailbox();
  // The group in view is brought up first, and its live sessions catch up
  // at once.
  void call("services.SyncService.PrioritizeGroup", id).catch(() => {});
  currentGroupId.value = id;
  place.value = null;
  search.clear();
  reader.close();
  void loadPlaces();
}

export function Sidebar() {
  const counts = tabCounts.value;
  const drawer = drawerCounts.value;
  return (
    <nav class="sidebar" aria-label="Mailboxes">
      {groups.value.length > 1 && (
        <ul class="groups" role="list" aria-label="Account groups">
          {groups.value.map((g) => (
            <li key={g.id}>
              <button
                type="button"
                class={"group" + (g.id === currentGroupId.value ? " current" : "")}
                aria-current={g.id === currentGroupId.value ? "true" : undefined}
                title={accounts.value.filter((a) => a.group_id === g.id).map((a) => a.email).join("\n")}
                onClick={() => switchGroup(g.id)}
              >
                {g.name}
                <GroupUnread groupId={g.id} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <UnreadByAccount />
      <ul class="places" role="list" aria-label="Tabs">
        {tabs.value.map((t) => {
          const c = counts[t.id];
          // The calendar tab counts its unread messages, and offers to mark
          // them read.
          if (t.id === "calendar") {
            return (
              <Item key={t.id} p={{ kind: "tab", id: t.id, name: t.name }} count={calendarUnread.value} unread={calendarUnread.value > 0}>
                <CalendarTabRead />
              </Item>
            );
          }
          return <Item key={t.id} p={{ kind: "tab", id: t.id, name: t.name }} count={c?.unreadThreads} unread={!!c?.hasUnread} />;
        })}
      </ul>
      <NeedsYouEntry />
      <CalendarEntry />
      <HighlightsEntry />
      <AssistantEntry />
      <ul class="places" role="list" aria-label="Background work">
        <WorkEntry />
        <WatchesEntry />
        <DocumentsEntry />
      </ul>
      <EditionEntries />
      {placesError.value && <ErrorDetails error={placesError.value} />}
      <ul class="places" role="list" aria-label="Folders">
        <Item p={{ kind: "setaside", name: "Set aside" }} />
        <Item p={{ kind: "snoozed", name: "Snoozed" }} count={drawer.snoozed} />
        <Item p={{ kind: "outbox", name: "Outbox" }} count={outboxBadge.value} />
        <ClipsEntry />
        {folders.map((f) => (
          <Item key={f.type} p={{ kind: "folder", type: f.type, name: f.name }} count={f.type === "drafts" ? drawer.drafts : undefined} />
        ))}
      </ul>
      {customFolders.value.length > 0 && (
        <ul class="places custom-folders" role="list" aria-label="Your folders">
          {customFolders.value.map((f) => (
            <Item key={f.remote} p={{ kind: "mailfolder", remote: f.remote, name: f.remote }} count={f.count} />
          ))}
        </ul>
      )}
      <SyncNowButton />
      <button type="button" class="add" onClick={() => (addingAccount.value = true)}>
        Add account
      </button>
    </nav>
  );
}
