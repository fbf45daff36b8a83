// The pictures of the open conversation's messages that travel inside the
// message (content ids), resolved by the back end from the message's own
// parts. Kept only while the conversation is open: data URLs are large.
import { effect, signal } from "@preact/signals";
import { call, errorText } from "../api";
import { askOrder, inlineContentIds, maxMissingParts, pictureURL } from "../logic/inlineimages";
import type { Email } from "./lists";
import { openThread } from "./reader";

// Per message: its pictures by content id, once every one was asked for.
// A picture the back end could not give is left out (it shows as missing).
export const inlineImages = signal<Record<string, Record<string, string>>>({});

// Parts fetched at once for one message: the server's connections are
// shared with the rest of the window's work.
const atOnce = 3;

const asked = new Set<string>();
let watching = false;

function watchThread(): void {
  if (watching) return;
  watching = true;
  let shown = openThread.peek();
  effect(() => {
    const t = openThread.value;
    if (t === shown) return;
    shown = t;
    asked.clear();
    inlineImages.value = {};
  });
}

// Asks for the pictures the message's HTML names, once per open.
export async function loadInlineImages(m: Email, html: string): Promise<void> {
  watchThread();
  const emailId = m.id;
  if (asked.has(emailId)) return;
  const listed = (m.attachments ?? []).map((a) => (a as { content_id?: string }).content_id);
  const ids = askOrder(inlineContentIds(html), listed);
  if (!ids.length) return;
  asked.add(emailId);
  const thread = openThread.peek();
  const got: Record<string, string> = {};
  let next = 0;
  let missing = 0;
  const worker = async () => {
    while (next < ids.length && missing < maxMissingParts) {
      const id = ids[next++];
      try {
        const url = pictureURL(await call<string>("services.EmailService.ResolveInlineImage", emailId, id));
        if (url) got[id] = url;
      } catch (e) {
        // A missing or refused part shows as a missing picture.
        if (errorText(e).includes("not found on email")) missing++;
      }
      if (openThread.peek() !== thread) return;
    }
  };
  await Promise.all(Array.from({ length: Math.min(atOnce, ids.length) }, worker));
  if (openThread.peek() !== thread) return;
  inlineImages.value = { ...inlineImages.value, [emailId]: got };
}
