// The conversation the user sees, which every action takes as its target:
// the keys, the reader's buttons, the context menu, the reader's menu and
// the palette all ask here (the rule itself is logic/target.ts). It also
// keeps what the window knows of the open conversation current: the user's
// own changes at once, the back end's answer to them, and changes made
// elsewhere (another device, the mail server) as the back end announces
// them, so the reader's pressed buttons show the conversation as it is.
import { batch, computed, effect, signal, untracked } from "@preact/signals";
import { call } from "./api";
import { on } from "./events";
import { actionTarget, type MarkKey, openState, readMarks } from "./logic/target";
import { needsYouOpen } from "./stores/actionbox";
import { calendarOpen } from "./stores/calendar";
import { clipsOpen } from "./stores/clips";
import { editionOpen, receiptsOpen } from "./stores/edition";
import { highlightsOpen } from "./stores/highlights";
import { type Email, patchRow, place, rows, selected } from "./stores/lists";
import * as reader from "./stores/reader";
import * as search from "./stores/search";
import { settingsOpen } from "./stores/settings";

type Marks = Partial<Pick<Email, MarkKey>>;

// The marks of the open conversation learnt since it opened, for its row.
const openMarks = signal<{ id: string; marks: Marks } | null>(null);
// Counts the changes of openMarks, so that an answer read before the
// user's latest change does not overwrite it.
let marksVersion = 0;

// The open conversation as it stands now (null while none is open).
export const opened = computed<Email | null>(() => {
  const t = reader.openThread.value;
  if (!t) return null;
  const m = openMarks.value;
  return openState(t.head, m?.id === t.head.id ? m.marks : null, reader.messages.value.length);
});

// Whether the place's list is what the middle pane shows.
const listShown = computed(
  () =>
    !search.active.value &&
    !settingsOpen.value &&
    !calendarOpen.value &&
    !highlightsOpen.value &&
    !clipsOpen.value &&
    !needsYouOpen.value &&
    !editionOpen.value &&
    !receiptsOpen.value &&
    place.value?.kind !== "outbox",
);

export const seen = computed<Email | null>(() =>
  actionTarget({
    open: opened.value,
    searchShown: search.active.value,
    focusedHit: search.focusedHit.value,
    listShown: listShown.value,
    selected: selected.value,
  }),
);

// The conversation an action taken now acts on.
export function target(): Email | null {
  return seen.peek();
}

// The freshest state the window holds of a conversation a menu or picker
// was opened for: it may have changed while the menu was open.
export function current(e: Email): Email {
  const open = opened.peek();
  if (open?.id === e.id) return open;
  return rows.peek().find((r) => r.id === e.id) ?? search.results.peek().find((r) => r.email.id === e.id)?.email ?? e;
}

function setOpenMarks(id: string, marks: Marks): void {
  const t = reader.openThread.peek();
  if (!t || t.head.id !== id) return;
  marksVersion++;
  const was = openMarks.peek();
  openMarks.value = { id, marks: { ...(was?.id === id ? was.marks : {}), ...marks } };
}

// Changes a conversation's marks wherever the window shows it (its list
// row, its search hit, the open conversation) while `run` carries the
// change out, and takes it back when `run` fails (with run's error). The
// open conversation is read again once no change of it is on its way: a
// read made meanwhile could answer from before the change.
let changing = 0;

export async function changeConversation(id: string, patch: Partial<Email>, run: () => Promise<unknown>): Promise<void> {
  const takeBack = patchConversation(id, patch);
  changing++;
  try {
    await run();
  } catch (err) {
    takeBack();
    throw err;
  } finally {
    changing--;
    void reread();
  }
}

function patchConversation(id: string, patch: Partial<Email>): () => void {
  const marks: Marks = {};
  const open = opened.peek();
  const before: Partial<Email> = {};
  for (const k of Object.keys(patch) as (keyof Email)[]) {
    (marks as Record<string, unknown>)[k] = patch[k];
    if (open?.id === id) (before as Record<string, unknown>)[k] = open[k];
  }
  const [listBefore, hitBefore] = batch(() => {
    const was = [patchRow(id, patch), search.patchHit(id, patch)] as const;
    setOpenMarks(id, marks);
    return was;
  });
  return () =>
    batch(() => {
      if (listBefore) patchRow(id, listBefore);
      if (hitBefore) search.patchHit(id, hitBefore);
      if (open?.id === id) setOpenMarks(id, before as Marks);
    });
}

// Reads the open conversation's marks from the back end. An answer that a
// change of the user's overtook meanwhile is dropped; the change's own
// answer reads again. Announcements come in bursts while mail syncs: one
// read runs at a time, and those asked for meanwhile are one more read.
let reading: Promise<void> | null = null;
let readAgain = false;

function reread(): Promise<void> {
  if (!reader.openThread.peek()) return Promise.resolve();
  if (reading) {
    readAgain = true;
    return reading;
  }
  reading = (async () => {
    do {
      readAgain = false;
      await readOpenMarks();
    } while (readAgain);
    reading = null;
  })();
  return reading;
}

async function readOpenMarks(): Promise<void> {
  const t = reader.openThread.peek();
  // The change's own end reads again.
  if (!t || changing > 0) return;
  const asked = marksVersion;
  let got: unknown;
  try {
    // Without the body: a message of tens of megabytes would cross whole
    // into the page at every announcement.
    got = await call<unknown>("services.EmailService.GetEmailWithoutBody", t.head.id);
  } catch {
    return; // the next announcement asks again
  }
  const marks = readMarks(got);
  if (!marks || asked !== marksVersion || changing > 0 || reader.openThread.peek() !== t) return;
  setOpenMarks(t.head.id, marks);
}

export function startTargetEvents(): void {
  // A conversation opened anew is read as the back end holds it now: a
  // search hit or a card may have been listed a while ago.
  effect(() => {
    const t = reader.openThread.value;
    untracked(() => {
      marksVersion++;
      openMarks.value = null;
      if (t) void reread();
    });
  });
  // The back end announces changed mail (a change of the user's, the mail
  // server's, another device's) by these.
  on("emails:new", () => void reread());
  on("view:invalidated", () => void reread());
  on("set_aside:changed", () => void reread());
}
