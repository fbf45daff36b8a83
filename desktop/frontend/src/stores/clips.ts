// Clips: pieces of text the user selected in a message and kept. The
// group's clips have their own view, opened from the drawer's count; saving
// or deleting one reads the drawer's counts again.
import { effect, signal } from "@preact/signals";
import { type WordedError, worded } from "../logic/errorwords";
import { call } from "../api";
import { currentGroupId } from "./accounts";
import { loadCounts, place, type Email } from "./lists";
import { calendarOpen } from "./calendar";
import { editionOpen, receiptsOpen } from "./edition";
import { highlightsOpen } from "./highlights";
import { needsYouOpen } from "./actionbox";
import * as search from "./search";

export interface Clip {
  id: string;
  group_id: number;
  account_id: number;
  source_email_id: string;
  source_subject: string;
  source_sender: string;
  text: string;
  created_at: string;
}

export const clipsOpen = signal(false);
export const clips = signal<Clip[]>([]);
export const clipsLoading = signal(false);
export const clipsError = signal<WordedError | null>(null);

function validClips(v: unknown): Clip[] {
  if (!Array.isArray(v)) return [];
  return v.filter((c) => c && typeof c === "object" && typeof c.id === "string" && typeof c.text === "string") as Clip[];
}

export async function loadClips(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  clipsLoading.value = true;
  try {
    const got = validClips(await call("services.ClipService.ListClipsForGroup", group));
    if (currentGroupId.value !== group) return;
    clips.value = got;
    clipsError.value = null;
  } catch (e) {
    clipsError.value = worded(e, "Kestiva couldn't read the clips.");
  } finally {
    clipsLoading.value = false;
  }
}

export function openClips(): void {
  clipsOpen.value = true;
  void loadClips();
}

export function closeClips(): void {
  clipsOpen.value = false;
}

// The middle pane shows one thing: opening another view, a place, a search
// or another group closes the clips.
let lastPlace = place.peek();
let lastGroup = currentGroupId.peek();
effect(() => {
  const others = calendarOpen.value || editionOpen.value || receiptsOpen.value || highlightsOpen.value || needsYouOpen.value || search.active.value;
  const p = place.value;
  const g = currentGroupId.value;
  const moved = p !== lastPlace || g !== lastGroup;
  lastPlace = p;
  lastGroup = g;
  if ((others || moved) && clipsOpen.peek()) clipsOpen.value = false;
});

// The sender as the clip keeps it: the name the message shows, else the
// address.
function senderOf(m: Email): string {
  return (m.sender?.name || m.sender?.email || "").trim();
}

// Saves the selected text of a message as a clip of the group in view.
// Answers the back end's refusal as an error in words.
export async function createClip(m: Email, text: string): Promise<Clip> {
  const group = currentGroupId.value ?? 0;
  const saved = (await call("services.ClipService.CreateClip", {
    groupId: group,
    accountId: m.account_id,
    sourceEmailId: m.id,
    sourceSubject: m.subject ?? "",
    sourceSender: senderOf(m),
    text,
  })) as Clip;
  void loadCounts();
  if (clipsOpen.peek()) void loadClips();
  return saved;
}

export async function deleteClip(c: Clip): Promise<void> {
  const before = clips.value;
  clips.value = before.filter((x) => x.id !== c.id);
  try {
    await call("services.ClipService.DeleteClip", c.id);
  } catch (e) {
    clips.value = before;
    throw e;
  } finally {
    void loadCounts();
  }
}

// Puts the text on the system clipboard; the page's own clipboard access is
// tried first, then the editing command, so a copy works on engines that
// refuse one of them.
export async function copyText(text: string): Promise<void> {
  let first: unknown = null;
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (e) {
      first = e;
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } finally {
    area.remove();
  }
  if (!ok) throw first ?? new Error("the clipboard refused the text");
}
