// The marks of the local copies in Sent whose send has not gone yet, by
// Message-ID. They are read (SendStates) for the copies that the list and
// the reader show, and read again when a send moves on: the drainer's
// "operations:changed", "operations:failed", "email:sent" and the
// "send:discarded" of a discard or a cancel. Nothing polls.
import { effect, signal } from "@preact/signals";
import { call, isBound } from "../api";
import { on } from "../events";
import { localCopyIds, readSendStates, type SendMark, sendMark } from "../logic/outbox";
import type { Email } from "./lists";
import { rows } from "./lists";
import { messages } from "./reader";

export const sendMarks = signal<Record<string, SendMark>>({});

let shown: string[] = [];
let reading: Promise<void> | null = null;
let again = false;

async function readOnce(): Promise<void> {
  const ids = shown;
  if (!ids.length) {
    sendMarks.value = {};
    return;
  }
  try {
    const states = readSendStates(await call("services.EmailService.SendStates", ids));
    const marks: Record<string, SendMark> = {};
    for (const s of states) {
      const m = sendMark(s);
      if (m) marks[s.messageId] = m;
    }
    sendMarks.value = marks;
  } catch {
    // The rows keep their marks until the next change says otherwise.
  }
}

// Reads the marks again; asks made while a read runs are one more read.
export function refreshSendMarks(): Promise<void> {
  if (reading) {
    again = true;
    return reading;
  }
  reading = (async () => {
    try {
      do {
        again = false;
        await readOnce();
      } while (again);
    } finally {
      reading = null;
    }
  })();
  return reading;
}

// The mark of a row: only this device's local copy of a message it sends.
export function markOf(e: Pick<Email, "uid" | "message_id">, marks = sendMarks.value): SendMark | null {
  if (typeof e.uid !== "number" || e.uid >= 0 || !e.message_id) return null;
  return marks[e.message_id] ?? null;
}

export function startSendMarkEvents(): void {
  if (!isBound("services.EmailService.SendStates")) return;
  effect(() => {
    const ids = localCopyIds([...rows.value, ...messages.value]);
    if (ids.length === shown.length && ids.every((id, i) => id === shown[i])) return;
    shown = ids;
    void refreshSendMarks();
  });
  on("operations:changed", () => void refreshSendMarks());
  on("operations:failed", () => void refreshSendMarks());
  on("email:sent", () => void refreshSendMarks());
  on("send:discarded", () => void refreshSendMarks());
}
