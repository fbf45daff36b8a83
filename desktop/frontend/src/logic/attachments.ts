// A message's attachments as the reader shows them: the parts the message
// record names, joined with their stored rows (whose ids the asset routes
// and previews need). Both come from mail and are read defensively.

export interface AttachmentPart {
  filename: string;
  partNum: string;
  mimeType: string;
  size: number;
}

export interface AttachmentRowRef {
  id: number;
  emailId: string;
  partNum: string;
  previewPath?: string;
}

export interface ShownAttachment extends AttachmentPart {
  id?: number;
  hasPreview: boolean;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0;
}

// The size of the file itself. The server counts a part as it travels, and
// base64 (76 characters and a line break for every 57 bytes) makes that
// about 37% more than the file the user will save.
export function decodedSize(size: number, encoding: string): number {
  if (encoding.toLowerCase() !== "base64" || size <= 0) return size;
  const chars = size - Math.floor(size / 78) * 2;
  return Math.floor((chars * 3) / 4);
}

// The message record's "attachments" list; inline parts with a content id
// are pictures of the body, not files the user was sent.
export function readParts(v: unknown): AttachmentPart[] {
  if (!Array.isArray(v)) return [];
  const out: AttachmentPart[] = [];
  for (const a of v) {
    if (!a || typeof a !== "object") continue;
    const r = a as Record<string, unknown>;
    const partNum = text(r.part_num) || text(r.partNum);
    if (!partNum || text(r.content_id)) continue;
    out.push({
      filename: text(r.filename),
      partNum,
      mimeType: text(r.mime_type) || text(r.mimeType),
      size: decodedSize(count(r.size), text(r.encoding)),
    });
  }
  return out;
}

// The rows of the attachment listing that belong to one message.
export function readRows(v: unknown, emailId: string): AttachmentRowRef[] {
  if (!Array.isArray(v)) return [];
  const out: AttachmentRowRef[] = [];
  for (const a of v) {
    if (!a || typeof a !== "object") continue;
    const r = a as Record<string, unknown>;
    if (r.emailId !== emailId || typeof r.id !== "number" || !Number.isInteger(r.id) || r.id <= 0) continue;
    const previewPath = text(r.previewPath);
    out.push({ id: r.id, emailId, partNum: text(r.partNum), previewPath: previewPath || undefined });
  }
  return out;
}

export function joinRows(parts: AttachmentPart[], rows: AttachmentRowRef[], previews: ReadonlySet<number>): ShownAttachment[] {
  return parts.map((p) => {
    const row = rows.find((r) => r.partNum === p.partNum);
    if (!row) return { ...p, hasPreview: false };
    return { ...p, id: row.id, hasPreview: !!row.previewPath || previews.has(row.id) };
  });
}

// Pictures the back end can make a small preview of.
export function previewable(p: AttachmentPart): boolean {
  const mime = p.mimeType.toLowerCase().split(";")[0].trim();
  if (["image/gif", "image/jpg", "image/png", "image/jpeg", "image/pjpeg"].includes(mime)) return true;
  const ext = /\.(gif|jpe?g|png)$/i.test(p.filename);
  return ext && (mime === "" || mime === "application/octet-stream" || mime.startsWith("image/"));
}

// A short label of the file's kind for the placeholder tile.
export function kindLabel(p: AttachmentPart): string {
  const ext = /\.([A-Za-z0-9]{1,5})$/.exec(p.filename)?.[1];
  if (ext) return ext.toUpperCase();
  const sub = p.mimeType.split("/")[1]?.split(";")[0]?.trim();
  return sub ? sub.slice(0, 5).toUpperCase() : "FILE";
}

// What the reader says of a message whose body has no text at all but
// files: that the files are the message, so there is nothing more to wait
// for. "" when the body has text, or when there are no files.
export function onlyAttachmentsNote(body: { plain: string; html: string }, files: number): string {
  if (files < 1 || body.plain.trim() !== "" || body.html.trim() !== "") return "";
  return files === 1 ? "This message is only its attachment." : "This message is only its attachments.";
}
