import { useEffect, useRef } from "preact/hooks";
import { declaresDarkScheme, frameHTML, releaseFixedBoxes } from "../logic/mailframe";
import { currentTheme } from "../theme";

// The message's HTML in the shell's sandboxed frame (no script runs in it),
// on its own light canvas unless it declares a dark scheme, and as tall as
// its content (a message wider than the pane at most as tall as the reader
// shows): the page measures the frame's document after it loaded and
// whenever the pane's width changes, its fixed boxes laid out in the flow
// first (releaseFixedBoxes). onLoad runs once the frame has been
// laid out and sized, with the frame.
export function MailFrame(props: { html: string; title?: string; onLoad?: (frame: HTMLIFrameElement) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const dark = currentTheme.value === "dark";
  useEffect(() => {
    const el = host.current;
    if (!el || !window.kestiva) return;
    const frame = window.kestiva.mailFrame(frameHTML(props.html, dark));
    frame.title = props.title ?? "Message";
    frame.className = "mail-frame" + (declaresDarkScheme(props.html) ? " own-scheme" : "");
    // The frame is made as short as can be first: the document's scroll
    // height never reports less than the frame's own height. Made so from
    // the start, its document is laid out once at that height and once at
    // its own, not also at the default height in between (each a layout of
    // the whole message).
    frame.style.height = "1px";
    const fit = () => {
      const doc = frame.contentDocument;
      if (!doc?.documentElement) return;
      doc.documentElement.style.removeProperty("overflow-y");
      const before = frame.style.height;
      frame.style.height = "1px";
      const h = Math.ceil(Math.max(doc.documentElement.scrollHeight, doc.body?.scrollHeight ?? 0));
      frame.style.height = h > 1 ? `${h}px` : before;
      // A sideways scrollbar takes its height from the frame's: the frame
      // grows by it, so the message's last line stays above it.
      const bar = (frame.contentWindow?.innerHeight ?? 0) - doc.documentElement.clientHeight;
      if (h > 1 && bar > 0) frame.style.height = `${h + bar}px`;
      // That scrollbar is at the frame's foot: under a frame taller than the
      // reader shows it would be out of sight while the table is read. Such
      // a frame is only as tall as the reader's scrolling area, and scrolls
      // up and down inside itself too.
      const pane = el.closest(".reader-body");
      if (h > 1 && bar > 0 && pane instanceof HTMLElement) {
        const shown = pane.clientHeight - 24;
        if (shown > 0 && h + bar > shown) {
          frame.style.height = `${shown}px`;
          doc.documentElement.style.setProperty("overflow-y", "auto", "important");
        }
      }
    };
    const loaded = props.onLoad;
    frame.addEventListener("load", () => {
      if (frame.contentDocument) releaseFixedBoxes(frame.contentDocument);
      fit();
      loaded?.(frame);
    });
    let width = el.clientWidth;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fit();
    });
    ro.observe(el);
    el.replaceChildren(frame);
    return () => {
      ro.disconnect();
      frame.remove();
    };
  }, [props.html, dark]);
  return <div class="mail-host" ref={host} />;
}
