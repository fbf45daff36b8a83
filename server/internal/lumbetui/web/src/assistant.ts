// Ask (questions to the AI about the mail, with proposals the user
// approves) and Memory, loaded when first needed.
import { currentGroup, hasCap, hub, nav, paint, paintUnlessSheet, phoneZone, state } from "./core.js";
import { rowsOnScreen } from "./rows.js";
import { confirmBox, toast } from "./widgets.js";
import { Refusal } from "./hub.js";
import { decodeEntities, h, markdownNodes, replace } from "./render.js";

// ---- Ask ----

interface AskTurn {
  question: string;
  status: "thinking" | "done" | "error";
  answer: string;
  model: string;
  about: string;
  actions: any[];
  states: Record<string, "" | "busy" | "done" | "dismissed" | "error">;
  results: Record<string, string>;
}
const askTurns: AskTurn[] = [];
let askEl: HTMLElement | null = null;
let askAbout: any = null;

const APPROVED: Record<string, string> = {
  task_add: "Added to your to-dos",
  task_add_note: "Added to your to-dos",
  task_suggest_dismiss: "Kestiva stops suggesting it",
  task_schedule: "On your calendar",
  event_create: "Added to your calendar",
  event_update: "Event changed",
  working_hours_set: "Working hours saved",
  reply_with_availability: "Reply opened with your free times",
};
export function approvedText(action: any): string {
  const tool = String(action?.tool || "");
  const args = action?.args || action?.arguments || {};
  if (tool === "task_set_state") return ({ done: "Marked done", open: "Open again", dismissed: "To-do dismissed" } as Record<string, string>)[String(args.state)] || "Done";
  if (tool === "rsvp") return ({ accepted: "You are going", yes: "You are going", tentative: "You answered maybe", maybe: "You answered maybe", declined: "You declined", no: "You declined" } as Record<string, string>)[String(args.answer).toLowerCase()] || "Answer sent";
  return APPROVED[tool] || "Done";
}

export function askOnItsWay(): boolean {
  return askTurns.some((t) => t.status === "thinking");
}

function openAsk(fromReader: boolean): void {
  const group = currentGroup();
  // The hub says why it has no model for the group when it knows.
  if (!group?.aiEnabled) return toast(String(group?.aiOff || "") || "AI is set up in Kestiva on your computer. Turn it on there to ask about your mail.", false, 8000);
  askAbout = fromReader ? state.reader : null;
  askEl?.remove();
  const input = h("textarea", { name: "question", rows: 2, placeholder: askAbout ? "Ask about this mail" : "Ask about your mail" }) as HTMLTextAreaElement;
  askEl = h(
    "section",
    { class: "ask sheet", role: "dialog" },
    h("div", { class: "bar" }, h("button", { class: "back", action: "close-ask", text: "Close" }), h("button", { class: "primary ask-send", action: "ask-send", text: "Ask" })),
    h("div", { class: "turns" }),
    input,
  );
  document.body.appendChild(askEl);
  paintAsk();
  input.focus();
}

function paintAsk(): void {
  if (!askEl) return;
  const box = askEl.querySelector(".turns") as HTMLElement;
  replace(
    box,
    askTurns.map((t, i) =>
      h(
        "div",
        { class: "turn " + t.status, "data-turn": String(i) },
        h("p", { class: "question", text: t.question }),
        t.about ? h("p", { class: "quiet about", text: "About: " + t.about }) : null,
        t.status === "thinking" ? h("div", { class: "spinner" }) : null,
        t.status === "error" ? h("p", { class: "error", text: t.answer }) : null,
        t.status === "done" ? [markdownNodes(t.answer), t.model ? h("p", { class: "quiet model", text: t.model }) : null] : null,
        t.actions.map((a) => proposalCard(t, i, a)),
      ),
    ),
  );
}

function proposalCard(t: AskTurn, turn: number, a: any): HTMLElement {
  const id = String(a.id);
  const st = t.states[id] || "";
  if (st === "done") return h("p", { class: "proposal done quiet", "data-id": id, text: t.results[id] || approvedText(a) });
  if (st === "dismissed") return h("p", { class: "proposal dismissed quiet", "data-id": id, text: "Dismissed" });
  return h(
    "div",
    { class: "proposal", "data-id": id },
    h("p", { text: decodeEntities(String(a.summary || a.title || a.text || a.tool || "")) }),
    st === "error" ? h("p", { class: "error", text: t.results[id] || "Kestiva cannot do this now." }) : null,
    h("button", { class: "approve primary", action: `approve:${turn}:${id}`, disabled: st === "busy", text: "Approve" }),
    h("button", { class: "dismiss", action: `dismiss:${turn}:${id}`, disabled: st === "busy", text: "Dismiss" }),
  );
}

async function askSend(): Promise<void> {
  const input = askEl?.querySelector("textarea") as HTMLTextAreaElement | null;
  const question = (input?.value || "").trim();
  if (!question || askTurns.some((t) => t.status === "thinking")) return;
  if (input) input.value = "";
  const group = currentGroup();
  const about = askAbout;
  const turn: AskTurn = { question, status: "thinking", answer: "", model: "", about: about ? decodeEntities(String(about.subject || "")) : "", actions: [], states: {}, results: {} };
  askTurns.push(turn);
  paintAsk();
  const cmd: Record<string, unknown> = { type: "ask", groupId: group.id ?? 0, question, timeZone: phoneZone() };
  if (about) cmd[hasCap("focusask") ? "focusEmailId" : "emailId"] = String(about.id);
  try {
    const r = await hub.runCommand(cmd);
    turn.status = "done";
    turn.answer = String(r?.answer || "");
    turn.model = String(r?.model || "");
    turn.actions = hasCap("agentactions") && Array.isArray(r?.actions) ? r.actions.filter((a: any) => a && a.id !== undefined && a.tool) : [];
  } catch (e) {
    turn.status = "error";
    turn.answer = (e instanceof Refusal && e.message) || "That did not work.";
  }
  paintAsk();
}

async function answerProposal(turnIndex: number, id: string, decision: "approve" | "dismiss"): Promise<void> {
  const t = askTurns[turnIndex];
  const a = t?.actions.find((x) => String(x.id) === id);
  if (!t || !a || t.states[id] === "busy" || t.states[id] === "done" || t.states[id] === "dismissed") return;
  t.states[id] = "busy";
  paintAsk();
  try {
    const r = await hub.runCommand({ type: "agent_action", action: a, decision, timeZone: phoneZone() });
    t.states[id] = decision === "approve" ? "done" : "dismissed";
    if (decision === "approve" && a.tool === "reply_with_availability") {
      const text = String(r?.result?.text || "");
      if (!text) {
        t.states[id] = "error";
        t.results[id] = "Kestiva cannot find your free times now.";
      } else {
        const emailId = String(a.args?.emailId ?? a.arguments?.emailId ?? a.emailId ?? "");
        const source = rowsOnScreen().find((x) => String(x?.id) === emailId) || (state.reader && String(state.reader.id) === emailId ? state.reader : { id: emailId });
        closeAsk();
        nav.openCompose({ mode: "reply", source, to: [String(source.senderEmail || source.sender || "")].filter(Boolean), body: text });
      }
    }
  } catch (e) {
    t.states[id] = "error";
    t.results[id] = (e instanceof Refusal && e.message) || "Kestiva cannot do this now.";
  }
  paintAsk();
}

function closeAsk(): void {
  askEl?.remove();
  askEl = null;
  askAbout = null;
}

// ---- Memory ----

const memory = { items: [] as any[], busy: "", error: "", open: false, loading: false };
let memoryEl: HTMLElement | null = null;

async function openMemory(): Promise<void> {
  state.menu = false;
  paint();
  memory.open = true;
  memory.error = "";
  memoryEl?.remove();
  memoryEl = h("section", { class: "memory sheet", role: "dialog" });
  document.body.appendChild(memoryEl);
  await loadMemory();
}

async function loadMemory(): Promise<void> {
  memory.loading = true;
  paintMemory();
  const group = currentGroup();
  try {
    const r = await hub.runCommand({ type: "memory", groupId: group.id ?? 0 });
    memory.items = Array.isArray(r?.memory) ? r.memory : [];
    memory.error = "";
    group.memoryWaiting = memory.items.filter((m) => m?.status === "proposed").length;
  } catch {
    memory.error = "Could not load the memory.";
  } finally {
    memory.loading = false;
  }
  paintMemory();
}

function paintMemory(): void {
  if (!memoryEl) return;
  replace(
    memoryEl,
    h("div", { class: "bar" }, h("button", { class: "back", action: "close-memory", text: "Close" })),
    h("h2", { text: "Memory" }),
    memory.error ? h("p", { class: "error", text: memory.error }, h("button", { action: "memory-retry", text: "Try again" })) : null,
    memory.loading && !memory.items.length ? h("div", { class: "spinner" }) : null,
    h(
      "ul",
      { class: "memories" },
      memory.items.map((m) => {
        const key = String(m?.key || "");
        const busy = memory.busy === key;
        return h(
          "li",
          { class: "memory-item " + String(m?.status || ""), "data-key": key },
          h("p", { text: decodeEntities(String(m?.text || "")) }),
          m?.source ? h("p", { class: "quiet", text: decodeEntities(String(m.source)) }) : null,
          m?.status === "proposed"
            ? [h("button", { class: "approve", action: "memory:approve:" + key, disabled: busy, text: "Approve" }), h("button", { class: "dismiss", action: "memory:dismiss:" + key, disabled: busy, text: "Dismiss" })]
            : h("button", { class: "remove danger", action: "memory:remove:" + key, disabled: busy, text: "Remove" }),
        );
      }),
    ),
  );
}

async function answerMemory(answer: string, key: string): Promise<void> {
  if (memory.busy) return;
  if (answer === "remove" && !(await confirmBox("Remove this memory?", "Kestiva stops using it on all your devices.", "Remove", true))) return;
  memory.busy = key;
  paintMemory();
  try {
    await hub.runCommand({ type: "memory_answer", groupId: currentGroup().id ?? 0, key, answer });
    toast(({ approve: "Approved", dismiss: "Dismissed", remove: "Removed" } as Record<string, string>)[answer]);
    memory.busy = "";
    await loadMemory();
  } catch {
    memory.busy = "";
    paintMemory();
    toast("Could not save that.", true);
  }
}

function closeMemory(): void {
  memoryEl?.remove();
  memoryEl = null;
  memory.open = false;
  paintUnlessSheet();
}

// The taps on this module's screens (the boot file hands over the actions it owns).
export function onAction(action: string): boolean {
  switch (action) {
    case "ask":
      openAsk(false);
      return true;
    case "ask-mail":
      openAsk(true);
      return true;
    case "close-ask":
      closeAsk();
      return true;
    case "ask-send":
      void askSend();
      return true;
    case "memory":
      void openMemory();
      return true;
    case "memory-retry":
      void loadMemory();
      return true;
    case "close-memory":
      closeMemory();
      return true;
    default:
      if (action.startsWith("approve:") || action.startsWith("dismiss:")) {
        const [kind, turn, ...rest] = action.split(":");
        void answerProposal(Number(turn), rest.join(":"), kind === "approve" ? "approve" : "dismiss");
        return true;
      }
      if (action.startsWith("memory:")) {
        const [, answer, ...rest] = action.split(":");
        void answerMemory(answer, rest.join(":"));
        return true;
      }
      return false;
  }
}
