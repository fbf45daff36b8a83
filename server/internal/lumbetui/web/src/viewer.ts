// The attachment viewer (loaded when first needed): images, text and PDF
// pages, a card for anything else, and Share.
import { hub } from "./core.js";
import { reading } from "./mail.js";
import { downloadFile, kindOf, sizeText } from "./widgets.js";
import { decodeEntities, h, replace } from "./render.js";
import { unb64 } from "./e2e.js";

const PDF_MAX_PAGES = 60;
let viewerEl: HTMLElement | null = null;
let viewerFile: File | null = null;

export async function openAttachment(message: any, att: any): Promise<void> {
  const name = decodeEntities(String(att?.filename || "attachment"));
  const content = h("div", { class: "content" }, h("p", { class: "quiet", text: `Opening ${name}…` }));
  const share = h("button", { class: "share", action: "viewer-share", text: "Share", disabled: true }) as HTMLButtonElement;
  viewerFile = null;
  viewerEl?.remove();
  viewerEl = h("section", { class: "viewer sheet", role: "dialog" }, h("div", { class: "bar" }, h("button", { class: "back", action: "close-viewer", text: "Close" }), share), content);
  document.body.appendChild(viewerEl);
  const mine = viewerEl;
  let bytes: Uint8Array;
  let mime: string;
  try {
    const res = await hub.authFetch(`/mail/attachment?messageId=${encodeURIComponent(String(message.messageId || ""))}&part=${encodeURIComponent(String(att?.part || ""))}`, {
      headers: { "X-Kestiva-Account": String(message.account || "") },
      timeoutMs: 5 * 60_000,
    });
    if (res.status === 404) throw new Error("This attachment is not available on the server.");
    if (!res.ok) throw new Error("Could not open this attachment.");
    const j = await res.json();
    bytes = unb64(String(j?.content || ""));
    mime = String(j?.mimeType || att?.mimeType || "application/octet-stream").toLowerCase();
  } catch (e) {
    if (viewerEl !== mine) return;
    const text = e instanceof Error && e.message.startsWith("This attachment") ? e.message : "Could not open this attachment.";
    return replace(content, h("p", { class: "error", text }));
  }
  if (viewerEl !== mine) return;
  viewerFile = new File([bytes as BlobPart], name, { type: mime });
  share.disabled = false;
  if (mime.startsWith("image/")) {
    const u = URL.createObjectURL(viewerFile);
    reading.urls.push(u);
    return replace(content, h("img", { class: "attachment-image", src: u, alt: name }));
  }
  if (mime === "text/plain") {
    const text = new TextDecoder().decode(bytes.subarray(0, 1024 * 1024));
    return replace(content, h("pre", { class: "attachment-text", text }));
  }
  if (mime === "application/pdf" || /\.pdf$/i.test(name)) {
    try {
      return await drawPDF(bytes, content, mine);
    } catch {
      if (viewerEl !== mine) return;
    }
  }
  replace(content, fileCard(name, bytes.length));
}

function fileCard(name: string, size: number): HTMLElement {
  return h("div", { class: "file-card" }, h("span", { class: "kind", text: kindOf(name) }), h("span", { class: "name", text: name }), h("span", { class: "size quiet", text: sizeText(size) }), h("button", { action: "viewer-open", text: "Open" }));
}

// Page by page onto canvases the width of the screen; the renderer loads
// with the first PDF, its worker beside it, with scripted evaluation off.
async function drawPDF(bytes: Uint8Array, content: HTMLElement, mine: HTMLElement): Promise<void> {
  const pdfjs = await import("./vendor/pdf.min.mjs");
  pdfjs.GlobalWorkerOptions.workerSrc = new URL("./vendor/pdf.worker.min.mjs", location.href).href;
  const doc = await pdfjs.getDocument({ data: bytes.slice(), isEvalSupported: false, enableXfa: false }).promise;
  if (viewerEl !== mine) return void doc.destroy();
  const total = Number(doc.numPages) || 0;
  const shown = Math.min(total, PDF_MAX_PAGES);
  const pages = h("div", { class: "pdf" });
  replace(content, pages);
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  const width = Math.max(200, content.clientWidth || window.innerWidth);
  for (let i = 1; i <= shown; i++) {
    if (viewerEl !== mine) break;
    const page = await doc.getPage(i);
    const base = page.getViewport({ scale: 1 });
    const scale = width / base.width;
    const vp = page.getViewport({ scale: scale * ratio });
    const canvas = h("canvas", { class: "pdf-page", width: Math.floor(vp.width), height: Math.floor(vp.height) }) as HTMLCanvasElement;
    canvas.style.width = `${Math.floor(vp.width / ratio)}px`;
    pages.appendChild(canvas);
    await page.render({ canvasContext: canvas.getContext("2d"), canvas, viewport: vp }).promise;
  }
  if (total > shown && viewerEl === mine) pages.appendChild(h("p", { class: "quiet pdf-note", text: `Showing the first ${shown} of ${total} pages. Tap Share to open the whole file.` }));
  void doc.destroy();
}

async function shareViewerFile(): Promise<void> {
  const f = viewerFile;
  if (!f) return;
  const nav = navigator as any;
  if (typeof nav.share === "function" && (typeof nav.canShare !== "function" || nav.canShare({ files: [f] }))) {
    try {
      return await nav.share({ files: [f], title: f.name });
    } catch (e) {
      if ((e as Error)?.name === "AbortError") return;
    }
  }
  downloadFile(f);
}
function closeViewer(): void {
  viewerEl?.remove();
  viewerEl = null;
  viewerFile = null;
}

// The taps on this module's screens (the boot file hands over the actions it owns).
export function onAction(action: string): boolean {
  switch (action) {
    case "close-viewer":
      closeViewer();
      return true;
    case "viewer-share":
      void shareViewerFile();
      return true;
    case "viewer-open":
      if (viewerFile) downloadFile(viewerFile);
      return true;
    default:
      return false;
  }
}
