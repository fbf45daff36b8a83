// What a message refers to in outside tools (an issue, a pull request, a
// design file, a meeting...), each with how many stored messages mention the
// same item, and the messages about one item when the user asks.
import { signal } from "@preact/signals";
import { type WordedError, worded } from "../logic/errorwords";
import { call } from "../api";

export interface Reference {
  kind: string;
  value: string;
  url: string;
  count: number;
}

export interface AboutMessage {
  id: string;
  subject: string;
  senderName: string;
  timestamp: string;
}

export type Loaded<T> = { state: "loading" } | { state: "ready"; items: T[] } | { state: "error"; error: WordedError };

export const references = signal<Record<string, Loaded<Reference>>>({});
export const about = signal<Record<string, Loaded<AboutMessage>>>({});

// The messages listed for one item at most.
export const aboutLimit = 50;

export function aboutKey(kind: string, value: string): string {
  return `${kind}\u0000${value}`;
}

function validRefs(v: unknown): Reference[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((r) => r && typeof r === "object" && typeof r.kind === "string" && typeof r.value === "string")
    .map((r) => ({ kind: r.kind, value: r.value, url: typeof r.url === "string" ? r.url : "", count: Number(r.count) || 0 }));
}

function validAbout(v: unknown): AboutMessage[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((m) => m && typeof m === "object" && typeof m.id === "string")
    .map((m) => ({
      id: m.id,
      subject: typeof m.subject === "string" ? m.subject : "",
      senderName: typeof m.senderName === "string" ? m.senderName : "",
      timestamp: typeof m.timestamp === "string" ? m.timestamp : "",
    }));
}

export async function loadReferences(emailId: string): Promise<void> {
  references.value = { ...references.value, [emailId]: { state: "loading" } };
  try {
    const items = validRefs(await call("services.HandleService.ReferencesForEmail", emailId));
    references.value = { ...references.value, [emailId]: { state: "ready", items } };
  } catch (e) {
    references.value = { ...references.value, [emailId]: { state: "error", error: worded(e, "Kestiva couldn't read the references.") } };
  }
}

export async function loadAbout(kind: string, value: string): Promise<void> {
  const key = aboutKey(kind, value);
  about.value = { ...about.value, [key]: { state: "loading" } };
  try {
    const items = validAbout(await call("services.HandleService.MessagesAbout", kind, value, aboutLimit));
    about.value = { ...about.value, [key]: { state: "ready", items } };
  } catch (e) {
    about.value = { ...about.value, [key]: { state: "error", error: worded(e, `Kestiva couldn't read the messages about ${value}.`) } };
  }
}
