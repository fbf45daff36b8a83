// The Shared documents panel: every link to a cloud document in the group's
// mail, with who sent it and in which message.
import * as d from "../stores/documents";
import { ErrorDetails } from "./ErrorDetails";

const kindNames: Record<string, string> = {
  doc: "Document",
  sheet: "Spreadsheet",
  slides: "Presentation",
  form: "Form",
  drawing: "Drawing",
  file: "File",
  folder: "Folder",
};

export function DocumentsPanel() {
  if (!d.documentsOpen.value) return null;
  return (
    <aside class="documents-panel" aria-label="Shared documents">
      <header>
        <h2>Shared documents</h2>
        <button type="button" aria-label="Close the shared documents" onClick={() => d.toggleDocuments()}>
          ✕
        </button>
      </header>
      <input
        type="search"
        aria-label="Find a document by its title"
        placeholder="Title…"
        value={d.documentsQuery.value}
        onInput={(e) => {
          d.documentsQuery.value = (e.target as HTMLInputElement).value;
          void d.loadDocuments();
        }}
      />
      {d.documentsError.value && <ErrorDetails error={d.documentsError.value} />}
      {d.documents.value.length === 0 && !d.documentsError.value && <p class="note">No shared documents found yet.</p>}
      <ul class="documents" role="list" aria-label="Documents">
        {d.documents.value.map((x) => (
          <li key={x.emailId + "/" + x.url} class="document">
            <a href={x.url} target="_blank" rel="noopener noreferrer" class="document-title">
              {x.title || x.url}
            </a>
            <span class="document-kind"> · {kindNames[x.kind] ?? "Document"}</span>
            <div class="document-from">
              <button type="button" class="link" onClick={() => void d.openDocumentMail(x)}>
                {x.senderName || x.senderEmail}: {x.subject || "(no subject)"}
              </button>
            </div>
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function DocumentsEntry() {
  const open = d.documentsOpen.value;
  return (
    <li>
      <button type="button" class={"place" + (open ? " current" : "")} aria-pressed={open} onClick={() => d.toggleDocuments()}>
        <span class="name">Shared documents</span>
      </button>
    </li>
  );
}
