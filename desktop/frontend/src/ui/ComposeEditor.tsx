// The composer's rich-text editor: a contenteditable area with a formatting
// toolbar. Whatever comes in from outside (a paste, a drag from another
// page, a picture) is cleaned to safe HTML before it reaches the text.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, isBound } from "../api";
import { safeURL, sanitizeHTML, textToHTML } from "../logic/sanitize";
import { droppedImages, leadInsert, signatureSwap } from "../stores/compose";
import { notifyFailure } from "../stores/tasks";

// Formatting goes through the editing commands so that undo keeps working.
function exec(command: string, value?: string): void {
  document.execCommand(command, false, value);
}

function insertHTML(html: string): void {
  if (html) exec("insertHTML", html);
}

function imagesHTML(urls: string[]): string {
  return urls.map((u) => (safeURL(u, true) ? `<img src="${u.replace(/"/g, "&quot;")}" alt="">` : "")).join("");
}

function readAsDataURL(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ""));
    r.onerror = () => reject(r.error ?? new Error("could not read the picture"));
    r.readAsDataURL(file);
  });
}

const pasteImageTypes = /^image\/(png|jpeg|gif|webp|bmp)$/;

export function Editor(props: {
  composeKey: number;
  initialHtml: string;
  label: string;
  onChange: (html: string) => void;
  onSend: () => void;
}) {
  const area = useRef<HTMLDivElement>(null);
  const saved = useRef<Range | null>(null);
  const [linking, setLinking] = useState(false);
  const [link, setLink] = useState("https://");
  const [linkError, setLinkError] = useState<string | null>(null);

  // The starting text goes in before the editor is shown: set later (after
  // the first frame, as an effect is) it would replace whatever was typed
  // or dropped into the editor in between, which a busy machine makes long.
  useLayoutEffect(() => {
    if (area.current) area.current.innerHTML = sanitizeHTML(props.initialHtml);
  }, []);

  const changed = () => {
    if (area.current) props.onChange(area.current.innerHTML);
  };

  const focusArea = () => {
    const el = area.current;
    if (!el) return;
    el.focus();
    const sel = window.getSelection();
    if (saved.current && sel) {
      sel.removeAllRanges();
      sel.addRange(saved.current);
    }
  };

  const rememberSelection = () => {
    const sel = window.getSelection();
    if (sel && sel.rangeCount && area.current?.contains(sel.anchorNode)) saved.current = sel.getRangeAt(0).cloneRange();
  };

  const run = (command: string, value?: string) => {
    focusArea();
    exec(command, value);
    changed();
  };

  const insertImages = (urls: string[]) => {
    if (!urls.length) return;
    focusArea();
    insertHTML(imagesHTML(urls));
    changed();
  };

  useEffect(() => {
    const swap = signatureSwap.value;
    const el = area.current;
    if (!swap || swap.key !== props.composeKey || !el) return;
    signatureSwap.value = null;
    const old = el.querySelector("[data-signature]");
    const fresh = document.createElement("template");
    fresh.innerHTML = sanitizeHTML(swap.html);
    if (old) old.replaceWith(fresh.content);
    else if (swap.html) {
      // No signature yet: it goes after what the user wrote, before a quote.
      const quote = el.querySelector("blockquote");
      const at = quote?.previousElementSibling ?? null;
      if (at && at.parentNode === el) el.insertBefore(fresh.content, at);
      else el.appendChild(fresh.content);
    }
    changed();
  }, [signatureSwap.value]);

  useEffect(() => {
    const ins = leadInsert.value;
    const el = area.current;
    if (!ins || ins.key !== props.composeKey || !el) return;
    leadInsert.value = null;
    const fresh = document.createElement("template");
    fresh.innerHTML = sanitizeHTML(ins.html);
    let at: Element | null = el.querySelector("[data-signature]") ?? el.querySelector("blockquote");
    while (at && at.parentNode !== el) at = at.parentElement;
    // A quote comes under its "wrote:" line and the blank line before it.
    if (at && at.tagName === "BLOCKQUOTE") {
      const line = at.previousElementSibling;
      if (line && /wrote:\s*$/.test(line.textContent ?? "")) at = line;
      const blank = at.previousElementSibling;
      if (blank && !(blank.textContent ?? "").trim()) at = blank;
    }
    if (at) el.insertBefore(fresh.content, at);
    else el.appendChild(fresh.content);
    changed();
  }, [leadInsert.value]);

  // Pictures dropped on the text arrive through the store.
  useEffect(() => {
    const d = droppedImages.value;
    if (d && d.key === props.composeKey) {
      droppedImages.value = null;
      insertImages(d.dataURLs);
    }
  }, [droppedImages.value]);

  const onPaste = async (e: ClipboardEvent) => {
    const data = e.clipboardData;
    if (!data) return;
    e.preventDefault();
    const files = [...data.files].filter((f) => pasteImageTypes.test(f.type));
    if (files.length) {
      try {
        insertImages(await Promise.all(files.map(readAsDataURL)));
      } catch (err) {
        notifyFailure(err, "Kestiva couldn't paste the picture.");
      }
      return;
    }
    const html = data.getData("text/html");
    insertHTML(html ? sanitizeHTML(html) : textToHTML(data.getData("text/plain")));
    changed();
  };

  const onDrop = (e: DragEvent) => {
    const data = e.dataTransfer;
    if (!data || data.files.length) return; // files: the window reports them
    const html = data.getData("text/html");
    const text = data.getData("text/plain");
    if (!html && !text) return;
    e.preventDefault();
    insertHTML(html ? sanitizeHTML(html) : textToHTML(text));
    changed();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key === "Enter") {
      e.preventDefault();
      props.onSend();
    } else if (mod && (e.key === "k" || e.key === "K")) {
      e.preventDefault();
      openLink();
    }
  };

  const openLink = () => {
    rememberSelection();
    setLink("https://");
    setLinkError(null);
    setLinking(true);
  };

  const applyLink = (ev: Event) => {
    ev.preventDefault();
    const url = safeURL(link.trim(), false);
    if (!url || url === "https://") {
      setLinkError("Links must start with https://, http://, mailto: or tel:.");
      return;
    }
    setLinking(false);
    focusArea();
    const sel = window.getSelection();
    if (sel && sel.isCollapsed) insertHTML(`<a href="${url.replace(/"/g, "&quot;")}">${textToHTML(url)}</a>`);
    else exec("createLink", url);
    changed();
  };

  const pickImages = async () => {
    rememberSelection();
    try {
      const got = await call<unknown>("services.EmailService.PickComposeImages");
      insertImages((Array.isArray(got) ? got : []).filter((u): u is string => typeof u === "string"));
    } catch (err) {
      notifyFailure(err, "Kestiva couldn't add the pictures.");
    }
  };

  const canPickImages = isBound("services.EmailService.PickComposeImages");
  const tool = (label: string, title: string, command: string, value?: string, text?: string) => (
    <button
      type="button"
      aria-label={label}
      data-tip={title}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => run(command, value)}
    >
      {text ?? label}
    </button>
  );

  return (
    <div class="editor">
      <div class="editor-tools" role="toolbar" aria-label="Formatting">
        {tool("Bold", "Bold (Ctrl+B)", "bold", undefined, "B")}
        {tool("Italic", "Italic (Ctrl+I)", "italic", undefined, "I")}
        {tool("Underline", "Underline (Ctrl+U)", "underline", undefined, "U")}
        {tool("Bulleted list", "Bulleted list", "insertUnorderedList", undefined, "• List")}
        {tool("Numbered list", "Numbered list", "insertOrderedList", undefined, "1. List")}
        {tool("Quote", "Quote", "formatBlock", "blockquote", "❝ Quote")}
        <button type="button" aria-label="Link" data-tip="Link (Ctrl+K)" onMouseDown={(e) => e.preventDefault()} onClick={openLink}>
          Link
        </button>
        {tool("Remove formatting", "Remove formatting", "removeFormat", undefined, "Clear")}
        <button
          type="button"
          aria-label="Insert picture"
          disabled={!canPickImages}
          data-tip={canPickImages ? "Insert picture" : "Inserting pictures from a file is not available: the back end offers no picture picker. Paste or drop a picture instead."}
          onClick={pickImages}
        >
          Picture
        </button>
      </div>
      {linking && (
        <form class="link-form" onSubmit={applyLink} aria-label="Add link">
          <input
            type="url"
            aria-label="Link address"
            value={link}
            ref={(el) => el?.focus()}
            onInput={(e) => setLink(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                setLinking(false);
                focusArea();
              }
            }}
          />
          <button type="submit">Apply</button>
          <button type="button" onClick={() => setLinking(false)}>
            Cancel
          </button>
          {linkError && (
            <span class="error" role="alert">
              {linkError}
            </span>
          )}
        </form>
      )}
      <div
        ref={area}
        class="editor-text"
        contentEditable
        role="textbox"
        aria-multiline="true"
        aria-label={props.label}
        data-file-drop-target={`compose-text:${props.composeKey}`}
        onInput={changed}
        onPaste={onPaste}
        onDrop={onDrop}
        onKeyDown={onKeyDown}
        onKeyUp={rememberSelection}
        onMouseUp={rememberSelection}
        onBlur={rememberSelection}
      />
    </div>
  );
}
