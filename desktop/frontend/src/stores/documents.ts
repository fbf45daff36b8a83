// Shared documents: the links to cloud documents found in the group's mail,
// newest first, narrowed by their title. The back end looks through older
// mail for links as it lists them and says when it found more.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { currentGroupId } from "./accounts";
import * as reader from "./reader";
import { type WordedError, worded } from "../logic/errorwords";

export interface DocumentLink {
  emailId: string;
  accountId: number;
  url: string;
  kind: string;
  title: string;
  senderName: string;
  senderEmail: string;
  subject: string;
  timestamp: string;
}

export const documentsOpen = signal(false);
export const documents = signal<DocumentLink[]>([]);
export const documentsError = signal<WordedError | null>(null);
export const documentsQuery = signal("");

const pageSize = 200;

function readLinks(v: unknown): DocumentLink[] {
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  return (Array.isArray(v) ? v : [])
    .filter((r) => r && typeof r.url === "string" && /^https:\/\//i.test(r.url) && typeof r.emailId === "string")
    .map((r) => ({
      emailId: r.emailId,
      accountId: Number(r.accountId) || 0,
      url: r.url,
      kind: text(r.kind),
      title: text(r.title),
      senderName: text(r.senderName),
      senderEmail: text(r.senderEmail),
      subject: text(r.subject),
      timestamp: text(r.timestamp),
    }));
}

let seq = 0;
export async function loadDocuments(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  const mine = ++seq;
  try {
    const got = await call("services.EmailService.ListDriveLinksForBrowser", {
      group_id: group,
      filename_query: documentsQuery.value.trim(),
      sort: "date_desc",
      limit: pageSize,
    });
    if (mine !== seq) return;
    documents.value = readLinks(got);
    documentsError.value = null;
  } catch (e) {
    if (mine === seq) documentsError.value = worded(e, "Kestiva couldn't read the shared documents.");
  }
}

export function toggleDocuments(): void {
  documentsOpen.value = !documentsOpen.value;
  if (documentsOpen.value) void loadDocuments();
}

export async function openDocumentMail(d: DocumentLink): Promise<void> {
  try {
    const m = await reader.rowToOpen(d.emailId);
    if (m) await reader.open(m);
  } catch (e) {
    documentsError.value = worded(e, "Kestiva couldn't read the shared documents.");
  }
}

export function startDocumentEvents(): void {
  on("drive_links:filled", () => {
    if (documentsOpen.value) void loadDocuments();
  });
}
