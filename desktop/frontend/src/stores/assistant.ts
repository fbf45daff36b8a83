// The assistant panel: a question over the first 150 rows of the view the
// user looks at, focused on the open message; its answer with the messages
// it rests on, learnings proposed to remember, the stored history, and the
// thread and whole-mailbox asks of the reader.
import { signal } from "@preact/signals";
import { call } from "../api";
import { currentGroupId } from "./accounts";
import { learningMethods } from "./ai";
import { place, rows, type Email } from "./lists";
import * as reader from "./reader";
import { type WordedError, worded } from "../logic/errorwords";

export interface AskSource {
  emailId: string;
  subject: string;
  sender: string;
  date: string;
}

export interface LearningProposal {
  id: number;
  text: string;
  action: string;
}

export interface InboxAnswer {
  answer: string;
  sources: AskSource[];
  model: string;
  proposals?: LearningProposal[];
  actions?: unknown[];
  pendingDownload?: { emailId: string; subject: string };
  focus?: { emailId: string; messageId?: string; subject: string };
}

export interface EmailAnswer {
  answer: string;
  readCount: number;
  threadCount: number;
  partial: boolean;
  model: string;
  proposals?: LearningProposal[];
  actions?: unknown[];
}

export interface HistoryTurn {
  question: string;
  answer: EmailAnswer;
  focus?: { emailId: string; messageId?: string; subject: string };
}

export interface GroupAnswer {
  answer: string;
  sources: AskSource[];
  readCount: number;
  considered: number;
  model: string;
}

export const assistantOpen = signal(false);
export const asking = signal(false);
export const askError = signal<WordedError | null>(null);
export const lastAnswer = signal<InboxAnswer | null>(null);
export const lastQuestion = signal("");
export const history = signal<HistoryTurn[]>([]);
// Learnings proposed in this session and not yet decided.
export const proposals = signal<LearningProposal[]>([]);

function tabOfPlace(): string {
  const p = place.value;
  return p && p.kind === "tab" ? p.id : "";
}

// The view's rows as the assistant reads them: the first 150.
export function viewItems(list: Email[] = rows.value): unknown[] {
  const tab = tabOfPlace();
  return list.slice(0, 150).map((e) => ({
    emailId: e.id,
    sender: e.sender?.name || e.sender?.email || "",
    subject: e.subject ?? "",
    date: e.timestamp ?? "",
    unread: !e.isRead,
    tab,
    preview: e.preview ?? "",
  }));
}

function openFocusId(): string {
  const t = reader.openThread.value;
  if (!t) return "";
  const list = reader.messages.value;
  return (list[list.length - 1] ?? t.head).id;
}

export async function loadHistory(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    history.value = (await call<HistoryTurn[]>("services.EmailAskService.AskInboxHistory", group)) ?? [];
  } catch (e) {
    askError.value = worded(e, "Kestiva couldn't read the assistant's earlier answers.");
  }
}

function took(a: InboxAnswer | null): void {
  lastAnswer.value = a;
  if (a?.proposals?.length) proposals.value = [...proposals.value, ...a.proposals];
}

export async function ask(question: string): Promise<void> {
  const group = currentGroupId.value;
  if (group === null || !question.trim()) return;
  asking.value = true;
  askError.value = null;
  lastQuestion.value = question.trim();
  try {
    took(
      await call<InboxAnswer>("services.EmailAskService.AskInboxFocused", group, question, openFocusId(), viewItems()),
    );
    void loadHistory();
  } catch (e) {
    askError.value = worded(e, "The assistant couldn't answer.");
  } finally {
    asking.value = false;
  }
}

// The answer named a message whose body it needs: ask again with it.
export async function askWithBody(emailId: string): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  asking.value = true;
  askError.value = null;
  try {
    took(
      await call<InboxAnswer>(
        "services.EmailAskService.AskInboxWithBodyFocused",
        group,
        lastQuestion.value,
        emailId,
        openFocusId(),
        viewItems(),
      ),
    );
    void loadHistory();
  } catch (e) {
    askError.value = worded(e, "The assistant couldn't answer about this message.");
  } finally {
    asking.value = false;
  }
}

export async function clearHistory(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.EmailAskService.ClearAskInboxHistory", group);
    history.value = [];
    lastAnswer.value = null;
  } catch (e) {
    askError.value = worded(e, "Kestiva couldn't clear the assistant's history.");
  }
}

export async function decideProposal(p: LearningProposal, op: "Approve" | "Dismiss"): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call(learningMethods[op], group, p.id);
    proposals.value = proposals.value.filter((x) => x.id !== p.id);
  } catch (e) {
    askError.value = worded(e, "Kestiva couldn't save your choice.");
  }
}

export async function openSource(emailId: string): Promise<void> {
  if (!emailId) return;
  try {
    const m = await reader.rowToOpen(emailId);
    if (m) await reader.open(m);
  } catch (e) {
    askError.value = worded(e, "Kestiva couldn't open that message.");
  }
}

export function toggleAssistant(): void {
  assistantOpen.value = !assistantOpen.value;
  if (assistantOpen.value) void loadHistory();
}

// ---- The reader's thread ask and the whole-mailbox ask.

export const threadAsk = signal<{ emailId: string; turns: HistoryTurn[]; busy: boolean; error: WordedError | null }>({
  emailId: "",
  turns: [],
  busy: false,
  error: null,
});

export async function loadThreadHistory(emailId: string): Promise<void> {
  threadAsk.value = { emailId, turns: [], busy: false, error: null };
  if (!emailId) return;
  try {
    const turns = (await call<HistoryTurn[]>("services.EmailAskService.AskHistory", emailId)) ?? [];
    if (threadAsk.value.emailId === emailId) threadAsk.value = { ...threadAsk.value, turns };
  } catch {
    // No history shown.
  }
}

export async function askThread(emailId: string, question: string): Promise<void> {
  if (!emailId || !question.trim()) return;
  threadAsk.value = { ...threadAsk.value, busy: true, error: null };
  try {
    const a = await call<EmailAnswer>("services.EmailAskService.Ask", emailId, question);
    if (a?.proposals?.length) proposals.value = [...proposals.value, ...a.proposals];
    const turns = [...threadAsk.value.turns, { question: question.trim(), answer: a }];
    threadAsk.value = { emailId, turns, busy: false, error: null };
  } catch (e) {
    threadAsk.value = { ...threadAsk.value, busy: false, error: worded(e, "The assistant couldn't answer about this conversation.") };
  }
}

export async function clearThreadHistory(emailId: string): Promise<void> {
  try {
    await call("services.EmailAskService.ClearAskHistory", emailId);
    threadAsk.value = { emailId, turns: [], busy: false, error: null };
  } catch (e) {
    threadAsk.value = { ...threadAsk.value, error: worded(e, "Kestiva couldn't clear this conversation's questions.") };
  }
}

export const groupAnswer = signal<{ question: string; answer: GroupAnswer | null; busy: boolean; error: WordedError | null }>({
  question: "",
  answer: null,
  busy: false,
  error: null,
});

export async function askAllMail(question: string): Promise<void> {
  const group = currentGroupId.value;
  if (group === null || !question.trim()) return;
  groupAnswer.value = { question, answer: null, busy: true, error: null };
  try {
    const a = await call<GroupAnswer>("services.EmailAskService.AskGroup", group, question);
    groupAnswer.value = { question, answer: a, busy: false, error: null };
  } catch (e) {
    groupAnswer.value = { question, answer: null, busy: false, error: worded(e, "The assistant couldn't answer from all your mail.") };
  }
}
