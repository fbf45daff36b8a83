// The one picker or menu open over the window, if any: the snooze and move
// pickers, the block and unsubscribe confirmations, and a conversation's
// context menu. Closing gives the keyboard focus back to where it was.
import { signal } from "@preact/signals";
import type { Email } from "./lists";

export type Picker =
  | { kind: "snooze"; target: Email }
  | { kind: "move"; target: Email }
  | { kind: "block"; target: Email }
  | { kind: "unsubscribe"; target: Email }
  | { kind: "deleteforever"; target: Email }
  | { kind: "emptytrash" }
  | { kind: "menu"; target: Email; x: number; y: number };

export const picker = signal<Picker | null>(null);

let returnFocus: HTMLElement | null = null;

export function openPicker(p: Picker): void {
  if (!picker.value) {
    const active = typeof document !== "undefined" ? document.activeElement : null;
    returnFocus = active instanceof HTMLElement && active !== document.body ? active : null;
  }
  picker.value = p;
}

export function closePicker(): void {
  picker.value = null;
  const el = returnFocus;
  returnFocus = null;
  if (el && el.isConnected) el.focus();
}
