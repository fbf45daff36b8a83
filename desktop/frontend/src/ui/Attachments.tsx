// A message's attachments in the reader: a preview tile for pictures once
// the back end made one, a kind label otherwise, and open and download by
// the back end's content methods.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { joinRows, kindLabel, readParts, type ShownAttachment } from "../logic/attachments";
import { formatSize } from "../logic/compose";
import type { Email } from "../stores/lists";
import * as reader from "../stores/reader";
import { notify, notifyFailure } from "../stores/tasks";

function Tile(props: { a: ShownAttachment }) {
  const [broken, setBroken] = useState(false);
  const { a } = props;
  if (a.id !== undefined && a.hasPreview && !broken) {
    return <img class="thumb" src={`/_thumbnail/${a.id}`} alt="" onError={() => setBroken(true)} />;
  }
  return (
    <span class="thumb kind" aria-hidden="true">
      {kindLabel(a)}
    </span>
  );
}

export function Attachments(props: { m: Email }) {
  const { m } = props;
  const parts = readParts(m.attachments);
  // The list's row may come without the parts; the thread's full record
  // brings them, for the same message id.
  const hasParts = parts.length > 0;
  useEffect(() => {
    if (hasParts) void reader.loadAttachmentRows(m);
  }, [m.id, hasParts]);
  if (!parts.length) return null;
  const shown = joinRows(parts, reader.attachmentRows.value[m.id] ?? [], reader.previews.value);
  const run = async (name: "OpenAttachmentLocally" | "DownloadAttachmentToDownloads", a: ShownAttachment) => {
    try {
      const got = await call<string | null>(`services.EmailService.${name}`, m.id, a.partNum);
      if (typeof got === "string" && got) notify(`Saved to ${got}`, "info");
    } catch (e) {
      notifyFailure(e, name === "OpenAttachmentLocally" ? `Kestiva couldn't open ${a.filename || "the file"}.` : `Kestiva couldn't save ${a.filename || "the file"}.`);
    }
  };
  return (
    <ul class="attachments" aria-label="Attachments">
      {shown.map((a) => {
        const name = a.filename || "attachment";
        return (
          <li key={a.partNum} class="attachment" data-attachment-id={a.id}>
            <Tile a={a} />
            <span class="file" title={name}>
              {name}
            </span>
            {a.size > 0 && <span class="size">{formatSize(a.size)}</span>}
            <span class="buttons">
              <button type="button" aria-label={`Open ${name}`} onClick={() => run("OpenAttachmentLocally", a)}>
                Open
              </button>
              <button type="button" aria-label={`Download ${name}`} onClick={() => run("DownloadAttachmentToDownloads", a)}>
                Download
              </button>
            </span>
          </li>
        );
      })}
    </ul>
  );
}
