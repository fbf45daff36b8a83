// Whichever picker, confirmation or menu is open over the window.
import { picker } from "../stores/pickers";
import { BlockConfirm, DeleteForeverConfirm, UnsubscribeDialog } from "./Confirmations";
import { ContextMenu } from "./ContextMenu";
import { MovePicker } from "./MovePicker";
import { SnoozePicker } from "./Snooze";

export function Overlays() {
  const p = picker.value;
  if (!p) return null;
  switch (p.kind) {
    case "snooze":
      return <SnoozePicker key={p.target.id} target={p.target} />;
    case "move":
      return <MovePicker key={p.target.id} target={p.target} />;
    case "block":
      return <BlockConfirm key={p.target.id} target={p.target} />;
    case "unsubscribe":
      return <UnsubscribeDialog key={p.target.id} target={p.target} />;
    case "deleteforever":
      return <DeleteForeverConfirm key={p.target.id} target={p.target} />;
    case "emptytrash":
      return <DeleteForeverConfirm />;
    case "menu":
      return <ContextMenu key={`${p.target.id}:${p.x}:${p.y}`} target={p.target} x={p.x} y={p.y} />;
  }
}
