// The image privacy of the open messages: what each one references, whether
// its images show, and the images themselves as the hub served them.
import { signal } from "@preact/signals";
import { call } from "../api";
import { type WordedError, worded } from "../logic/errorwords";
import { on } from "../events";
import type { HubImage, PrivacyInfo } from "../logic/hubimages";

export type ImagesState =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "shown"; images: Record<string, string> }
  // This desktop has no hub for images: the reader offers its own way.
  | { state: "no-hub" }
  | { state: "error"; error: WordedError };

export interface MessagePrivacy {
  html: string;
  info: PrivacyInfo;
  images: ImagesState;
  trackers?: string;  // what "Load trackers" did
  trackersError?: WordedError;
}

export const privacy = signal<Record<string, MessagePrivacy>>({});

function update(id: string, fn: (p: MessagePrivacy) => MessagePrivacy): void {
  const cur = privacy.value[id];
  if (cur) privacy.value = { ...privacy.value, [id]: fn(cur) };
}

export async function loadPrivacy(emailId: string, html: string): Promise<void> {
  if (!html) return;
  try {
    const info = await call<PrivacyInfo>("services.EmailService.GetImagePrivacy", emailId, html);
    const had = privacy.value[emailId];
    privacy.value = { ...privacy.value, [emailId]: { html, info, images: had?.images ?? { state: "idle" } } };
    if (info.show && info.images.some((r) => r.picture) && (!had || had.images.state === "idle")) await loadImages(emailId);
  } catch {
    // Without the view the reader keeps its own notice.
  }
}

export async function loadImages(emailId: string): Promise<void> {
  const p = privacy.value[emailId];
  if (!p) return;
  update(emailId, (x) => ({ ...x, images: { state: "loading" } }));
  const images: Record<string, string> = {};
  // Pictures only: what else the HTML names (cursors, list markers, media
  // posters) stays unloaded.
  const wanted = p.info.images.filter((r) => r.picture);
  let noHub = wanted.length > 0;
  try {
    const answers = await Promise.all(wanted.map((r) => call<HubImage>("services.EmailService.FetchHubImage", emailId, r.key)));
    answers.forEach((a, i) => {
      // No sync server, or one that does not hold this message: the reader
      // offers to load the images here.
      if (a.status !== 501 && a.status !== 404) noHub = false;
      if (a.status === 200 && a.dataUrl) images[wanted[i].key] = a.dataUrl;
    });
    update(emailId, (x) => ({ ...x, images: noHub ? { state: "no-hub" } : { state: "shown", images } }));
  } catch (e) {
    update(emailId, (x) => ({ ...x, images: { state: "error", error: worded(e, "Kestiva couldn't load the images.") } }));
  }
}

export async function alwaysLoad(emailId: string): Promise<void> {
  const p = privacy.value[emailId];
  if (!p) return;
  await call("services.EmailService.SetSenderShowImages", p.info.accountId, p.info.senderEmail, true);
  update(emailId, (x) => ({ ...x, info: { ...x.info, senderAlwaysShow: true, show: true } }));
  await loadImages(emailId);
}

export async function allowTrackers(emailId: string): Promise<void> {
  const p = privacy.value[emailId];
  if (!p) return;
  await call("services.EmailService.SetSenderAllowTrackers", p.info.accountId, p.info.senderEmail, true);
  update(emailId, (x) => ({ ...x, info: { ...x.info, trackersAllowed: true } }));
}

export async function loadTrackers(emailId: string): Promise<void> {
  try {
    const r = await call<{ status: number; fired?: number; deduped?: boolean }>("services.EmailService.FireTrackers", emailId);
    const text =
      r.status === 200 ? (r.deduped ? "Trackers already loaded" : `Loaded ${r.fired ?? 0} trackers`) : r.status === 208 ? "Trackers already loaded" : `Trackers not loaded (${r.status})`;
    update(emailId, (x) => ({ ...x, trackers: text, trackersError: undefined }));
  } catch (e) {
    update(emailId, (x) => ({ ...x, trackers: undefined, trackersError: worded(e, "Kestiva couldn't load the trackers.") }));
  }
}

export function clearPrivacy(): void {
  privacy.value = {};
}

// A preference changed (here or on another device): the open messages'
// views are read again.
on("image_prefs:changed", () => {
  for (const [id, p] of Object.entries(privacy.value)) void loadPrivacy(id, p.html);
});
