// A modal box over the window: focus moves in and stays in until it closes,
// Escape or a click outside closes it, and keys typed in it never reach the
// window's shortcuts.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const focusable = "button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

export function Dialog(props: { label: string; class?: string; onClose: () => void; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    const first = el?.querySelector<HTMLElement>("[data-autofocus]") ?? el?.querySelector<HTMLElement>(focusable);
    first?.focus();
  }, []);
  const onKeyDown = (ev: KeyboardEvent) => {
    ev.stopPropagation();
    if (ev.key === "Escape") {
      ev.preventDefault();
      props.onClose();
      return;
    }
    if (ev.key !== "Tab" || !box.current) return;
    const all = [...box.current.querySelectorAll<HTMLElement>(focusable)];
    if (!all.length) return;
    const i = all.indexOf(document.activeElement as HTMLElement);
    if (ev.shiftKey && i <= 0) {
      ev.preventDefault();
      all[all.length - 1].focus();
    } else if (!ev.shiftKey && i === all.length - 1) {
      ev.preventDefault();
      all[0].focus();
    }
  };
  return (
    <div
      class="overlay"
      onMouseDown={(ev) => {
        if (ev.target === ev.currentTarget) props.onClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={props.label} class={"dialog" + (props.class ? " " + props.class : "")} ref={box} onKeyDown={onKeyDown}>
        {props.children}
      </div>
    </div>
  );
}
