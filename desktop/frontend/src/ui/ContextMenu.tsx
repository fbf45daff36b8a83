// A conversation's context menu, opened by a right click on a row (for that
// row), by the Menu key (Shift+F10) in the list and by the reader's "More"
// button (for the conversation the user sees, target.ts). Arrow
// keys, Home and End move through it; Enter or Space runs the item; Escape
// and Tab close it. The menu keys do nothing inside it, so the engine's own
// context-menu event that follows them cannot close and reopen it.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { perform } from "../actions";
import { menuItems, menuKeyStep, menuPosition } from "../logic/menu";
import { type Email, place } from "../stores/lists";
import { closePicker, openPicker } from "../stores/pickers";
import { current } from "../target";

// Whether a key press asks for the context menu.
export function isMenuKey(ev: KeyboardEvent): boolean {
  return ev.key === "ContextMenu" || (ev.key === "F10" && ev.shiftKey);
}

// Opens the menu for a conversation beside an element (a row or a button).
export function openMenuAt(target: Email, el: Element | null): void {
  const r = el?.getBoundingClientRect();
  openPicker({ kind: "menu", target, x: r ? r.left + 16 : 40, y: r ? r.bottom : 40 });
}

export function ContextMenu(props: { target: Email; x: number; y: number }) {
  const p = place.value;
  // The conversation as it stands now, not as it was when the menu opened.
  const target = current(props.target);
  const items = menuItems(target, p?.kind ?? null, p?.kind === "folder" ? p.type : undefined);
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: props.x, top: props.y });
  const [focused, setFocused] = useState(0);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(menuPosition(props.x, props.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [props.x, props.y]);
  useLayoutEffect(() => {
    box.current?.querySelectorAll<HTMLElement>("[role=menuitem]")[focused]?.focus();
  }, [focused]);

  const run = (i: number) => {
    const item = items[i];
    if (!item) return;
    closePicker();
    perform(item.action, current(props.target));
  };
  const onKeyDown = (ev: KeyboardEvent) => {
    ev.stopPropagation();
    if (ev.key === "Escape" || ev.key === "Tab") {
      ev.preventDefault();
      closePicker();
      return;
    }
    if (isMenuKey(ev)) {
      ev.preventDefault();
      return;
    }
    if (ev.key === "Enter" || ev.key === " ") {
      ev.preventDefault();
      run(focused);
      return;
    }
    const next = menuKeyStep(ev.key, focused, items.length);
    if (next !== null) {
      ev.preventDefault();
      setFocused(next);
    }
  };

  return (
    <div
      class="menu-layer"
      onMouseDown={(ev) => {
        if (ev.target === ev.currentTarget) closePicker();
      }}
      onContextMenu={(ev) => {
        ev.preventDefault();
        if (ev.target === ev.currentTarget) closePicker();
      }}
    >
      <div
        ref={box}
        class="context-menu"
        role="menu"
        aria-label={`Actions for ${target.subject || "conversation"}`}
        style={{ left: `${pos.left}px`, top: `${pos.top}px` }}
        onKeyDown={onKeyDown}
      >
        {items.map((it, i) => (
          <button
            key={it.action}
            type="button"
            role="menuitem"
            tabIndex={i === focused ? 0 : -1}
            class={"menu-item" + (it.group ? " group" : "")}
            data-action={it.action}
            onClick={() => run(i)}
            onMouseEnter={() => setFocused(i)}
          >
            <span>{it.label}</span>
            {it.key && <kbd>{it.key}</kbd>}
          </button>
        ))}
      </div>
    </div>
  );
}
