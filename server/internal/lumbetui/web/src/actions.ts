// The reader's actions, loaded when first needed: the
// sender card and the sender's decisions, notes, Set aside, Remind me, the
// lines the mail info adds (unsubscribe, the invitation, the FYI line, the
// to-do suggestion) and Summarize.
import { currentGroup, hasCap, hub, nav, paint, phoneZone, root, screen, state } from "./core.js";
import { hex, randomBytes } from "./e2e.js";
import { Refusal } from "./hub.js";
import { type Grace, allRows, dropOverride, hideRow, picksGone, putBack, sessionLists } from "./local.js";
import { changeInfo, infos, reading } from "./mail.js";
import { decodeEntities, h, markdownNodes, snoozeLabel, snoozePresets, utcText } from "./render.js";
import { refresh } from "./sync.js";
import { confirmBox, toast, undoToast } from "./widgets.js";

// ---- notes and Set aside from the reader ----

const NOTE_MAX = 4000;
const note = { emailId: "", saved: "", saving: false, again: false, timer: 0, phoneNotes: new Map<string, string>() };

function currentNote(row: any): string {
  const id = String(row?.id);
  if (note.phoneNotes.has(id)) return note.phoneNotes.get(id)!;
  return String(infos.get(id)?.info?.note || "");
}

function openNoteEditor(): void {
  const row = state.reader;
  if (!row || !reading.el) return;
  reading.el.querySelector(".note-editor")?.remove();
  note.emailId = String(row.id);
  note.saved = currentNote(row);
  const area = h("textarea", { name: "note", rows: 4, text: note.saved }) as HTMLTextAreaElement;
  const status = h("span", { class: "quiet note-status" });
  area.addEventListener("input", () => {
    clearTimeout(note.timer);
    note.timer = window.setTimeout(() => void saveNote(area, status), (globalThis as any).__lumbetNoteMs ?? 700);
  });
  const box = h(
    "div",
    { class: "note-editor" },
    area,
    h("div", { class: "buttons" }, status, h("button", { class: "note-delete danger", action: "note-delete", text: "Delete" }), h("button", { class: "note-done", action: "note-close", text: "Done" })),
  );
  reading.el.querySelector(".from")?.after(box);
  area.focus();
}

async function saveNote(area: HTMLTextAreaElement, status: HTMLElement): Promise<void> {
  const row = state.reader;
  const id = note.emailId;
  const text = area.value.trim();
  if (text.length > NOTE_MAX) {
    status.textContent = "This note is too long.";
    return;
  }
  if (text === note.saved.trim()) return;
  if (note.saving) {
    note.again = true;
    return;
  }
  note.saving = true;
  status.textContent = "Saving";
  markNote(id, text !== "");
  try {
    const r = await hub.runCommand({ type: "note_set", emailId: id, note: text });
    note.saved = typeof r?.note === "string" ? r.note : text;
    note.phoneNotes.set(id, note.saved);
    changeInfo(id, (info) => ({ ...info, note: note.saved }));
    status.textContent = "Saved";
  } catch (e) {
    markNote(id, note.saved.trim() !== "");
    status.textContent = "Not saved";
    toast(e instanceof Refusal ? e.message : "Kestiva cannot save this note now.", true);
  } finally {
    note.saving = false;
  }
  if (note.again && state.reader === row) {
    note.again = false;
    void saveNote(area, status);
  }
}

// The row's note mark, on every copy of the row, at once.
function markNote(id: string, has: boolean): void {
  for (const r of [...allRows(state.snapshot), ...sessionLists().flat()]) if (String(r?.id) === id) r.hasNote = has;
  root()
    .querySelectorAll(`.row[data-id="${CSS.escape(id)}"] .line`)
    .forEach((line) => {
      const mark = line.querySelector(".note-mark");
      if (has && !mark) line.querySelector(".time")?.before(h("span", { class: "note-mark", "aria-label": "note", text: "✎" }));
      if (!has) mark?.remove();
    });
  const b = reading.el?.querySelector("button.note");
  if (b && state.reader && String(state.reader.id) === id) b.textContent = has ? "Edit note" : "Add note";
}

function closeNoteEditor(remove: boolean): void {
  const box = reading.el?.querySelector(".note-editor");
  const area = box?.querySelector("textarea") as HTMLTextAreaElement | null;
  const status = box?.querySelector(".note-status") as HTMLElement | null;
  clearTimeout(note.timer);
  if (area && status) {
    if (remove) area.value = "";
    void saveNote(area, status);
  }
  box?.remove();
}

let setAsideBusy = false;
async function toggleSetAside(): Promise<void> {
  const row = state.reader;
  if (!row || setAsideBusy) return;
  const id = String(row.id);
  const info = infos.get(id)?.info;
  const was = Boolean(info?.setAside ?? row.setAside);
  const group = currentGroup();
  const count = Number(group.setAsideCount) || 0;
  const copies = [...allRows(state.snapshot), ...sessionLists().flat()].filter((r) => String(r?.id) === id);
  setAsideBusy = true;
  const apply = (on: boolean, n: number) => {
    copies.forEach((r) => (r.setAside = on));
    row.setAside = on;
    group.setAsideCount = n;
    const b = reading.el?.querySelector("button.set-aside");
    if (b && state.reader === row) b.textContent = on ? "Remove from Set aside" : "Set aside";
  };
  apply(!was, Math.max(0, count + (was ? -1 : 1)));
  if (!was) picksGone.add(id);
  try {
    const r = await hub.runCommand({ type: "set_aside", emailId: id, on: !was });
    if (typeof r?.setAsideCount === "number") group.setAsideCount = r.setAsideCount;
    changeInfo(id, (info) => ({ ...info, setAside: !was, setAsideAt: r?.setAsideAt ?? 0 }));
    if (screen.page?.kind === "setaside") {
      if (was) screen.page.rows = screen.page.rows.filter((x) => String(x?.id) !== id);
      else screen.page.rows.unshift({ ...row, setAside: true, setAsideAt: Number(r?.setAsideAt) || Date.now() });
    }
    toast(was ? "Removed from Set aside" : "Set aside");
  } catch (e) {
    apply(was, count);
    if (!was) picksGone.delete(id);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change Set aside now.", true);
  } finally {
    setAsideBusy = false;
  }
}

// ---- the lines the mail info adds: unsubscribe, the invitation ----

// Drawn when the mail info of the open mail arrives (the reader calls it):
// the sender card in the place the reader held for it, then the lines.
export function showInfoLines(row: any, info: any): void {
  if (!reading.el || state.reader !== row) return;
  reading.info = info;
  showSenderCard(info);
  const card = reading.el.querySelector(".sender-card");
  if (card && info?.unsubscribe && !card.querySelector(".unsubscribe")) {
    card.querySelector(".danger")?.before(h("button", { class: "unsubscribe", action: "unsubscribe", text: "Unsubscribe" }));
  }
  reading.el.querySelector(".invite")?.remove();
  if (info?.invite) (card || reading.el.querySelector(".from"))?.after(inviteCard(info.invite));
  showTaskLines(row, info);
  reading.el.querySelector(".fyi")?.remove();
  const verb = FYI_VERBS[String(info?.suggestion?.kind || "")];
  if (verb && !fyiGone.has(String(row.id))) {
    reading.el.querySelector(".subject")?.after(
      h(
        "div",
        { class: "fyi" },
        h("span", { class: "text", text: decodeEntities(String(info.suggestion.title || "")) }),
        h("button", { class: "fyi-do", action: "fyi:" + verb[0], text: verb[1] }),
        h("button", { class: "fyi-more", action: "fyi-more", "aria-label": "More", text: "⋯" }),
      ),
    );
  }
}

// ---- Remember this and the to-do suggestion card ----

// A day key that names a real day ("2026-02-30" does not).
export function validDay(v: unknown): boolean {
  const t = String(v ?? "");
  if (!/^\d{4}-\d{2}-\d{2}$/.test(t)) return false;
  const [y, m, d] = t.split("-").map(Number);
  const at = new Date(Date.UTC(y, m - 1, d));
  return at.getUTCFullYear() === y && at.getUTCMonth() === m - 1 && at.getUTCDate() === d;
}
function dueText(day: string, offer: any): string {
  if (offer?.dueDate === day && offer?.dueLabel) return decodeEntities(String(offer.dueLabel));
  const [y, m, d] = day.split("-").map(Number);
  const at = new Date(y, m - 1, d);
  return at.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric", ...(y !== new Date().getFullYear() ? { year: "numeric" } : {}) });
}
// The card shows an offer with a due day that was neither added nor dismissed.
const offersCard = (s: any) => Boolean(s && validDay(s.dueDate) && !s.alreadyAdded && !s.dismissed);

const todo = {
  // An offer asked for with "task_suggest" when the mail info had none.
  asked: new Map<string, any>(),
  // A card hidden for this visit only (a hub without synced dismissals).
  hiddenIn: null as HTMLElement | null,
  hiddenId: "",
  busy: false,
  undos: new Map<string, { groupId: number; taskId: number; emailId: string; task: any }>(),
};
function offerOf(id: string): any {
  return infos.get(id)?.info?.taskSuggest ?? todo.asked.get(id) ?? null;
}
function keepOffer(id: string, offer: any): void {
  todo.asked.set(id, offer);
  changeInfo(id, (info) => ({ ...info, taskSuggest: offer }));
}

// The Command centre's label and the card, from the offer as it stands.
function showTaskLines(row: any, info: any): void {
  if (!reading.el || state.reader !== row) return;
  const id = String(row.id);
  const offer = info?.taskSuggest ?? todo.asked.get(id) ?? null;
  const b = reading.el.querySelector("button.remember") as HTMLButtonElement | null;
  if (b) {
    const on = Boolean(offer?.alreadyAdded);
    b.textContent = on ? "On your to-do list" : "Remember this";
    b.disabled = on;
  }
  reading.el.querySelector(".todo-suggest")?.remove();
  if (!offersCard(offer) || (todo.hiddenIn === reading.el && todo.hiddenId === id)) return;
  const card = h(
    "section",
    { class: "card todo-suggest" },
    h("p", { class: "quiet", text: "To-do" }),
    h("p", { class: "text", text: decodeEntities(String(offer.title || "")) || decodeEntities(String(row.subject || "")) }),
    h("p", { class: "quiet due", text: "Due " + dueText(String(offer.dueDate), offer) }),
    h("div", { class: "buttons" }, h("button", { class: "todo-week", action: "todo-add:this_week", text: "Add to this week" }), h("button", { class: "primary todo-due", action: "todo-add:due_date", text: "Add, due " + dueText(String(offer.dueDate), offer) })),
    h("button", { class: "close todo-dismiss", action: "todo-dismiss", "aria-label": "Hide", text: "✕" }),
  );
  (reading.el.querySelector(".invite") || reading.el.querySelector(".sender-card") || reading.el.querySelector(".from"))?.after(card);
}

function openRemember(): void {
  const row = state.reader;
  if (!row || !reading.el || !hasCap("emailtask")) return;
  const id = String(row.id);
  document.querySelector(".dialog.remember")?.remove();
  const offer = offerOf(id);
  const title = h("input", { name: "todo-title", maxlength: 200, autocomplete: "off", placeholder: decodeEntities(String(row.subject || "")) || "Title" }) as HTMLInputElement;
  title.value = decodeEntities(String(offer?.title || ""));
  const choice = (value: string, label: string, checked = false) =>
    h("label", { class: "choice", "data-placement": value }, h("input", { type: "radio", name: "placement", value, checked }), h("span", { text: label }));
  const dueChoice = h("div", { class: "due-choice" });
  const drawDue = (o: any, checked: boolean) => {
    dueChoice.replaceChildren();
    if (validDay(o?.dueDate)) dueChoice.appendChild(choice("due_date", "Due " + dueText(String(o.dueDate), o), checked));
  };
  // The suggested due day is the first choice when there is one.
  drawDue(offer, true);
  const day = h("input", { type: "date", name: "todo-date" }) as HTMLInputElement;
  const box = h(
    "div",
    { class: "dialog remember", role: "dialog", "data-email": id },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Remember this" }),
      h("label", { class: "field" }, h("span", { text: "To-do" }), title),
      h("div", { class: "choices" }, choice("this_week", "This week", !validDay(offer?.dueDate)), choice("next_week", "Next week"), dueChoice, choice("date", "On a day"), day),
      h("p", { class: "error remember-error" }),
      h("div", { class: "buttons" }, h("button", { action: "remember-close", text: "Cancel" }), h("button", { class: "primary", action: "remember-add", text: "Add" })),
    ),
  );
  day.addEventListener("input", () => {
    const pick = box.querySelector('input[name="placement"][value="date"]') as HTMLInputElement | null;
    if (pick && day.value) pick.checked = true;
  });
  document.body.appendChild(box);
  if (offer) return;
  // No offer with the mail info: asked for now, filled in when it comes.
  void hub.runCommand({ type: "task_suggest", emailId: id, timeZone: phoneZone() }).then(
    (r) => {
      const got = r?.suggestion;
      if (!got || typeof got !== "object") return;
      keepOffer(id, got);
      if (!box.isConnected) return;
      if (!title.value) title.value = decodeEntities(String(got.title || ""));
      drawDue(got, false);
      if (state.reader === row) showTaskLines(row, infos.get(id)?.info ?? { taskSuggest: got });
    },
    () => {},
  );
}

async function rememberFromSheet(): Promise<void> {
  const box = document.querySelector(".dialog.remember") as HTMLElement | null;
  const id = box?.dataset.email || "";
  if (!box || !id) return;
  const placement = (box.querySelector('input[name="placement"]:checked') as HTMLInputElement | null)?.value || "this_week";
  const date = (box.querySelector('input[name="todo-date"]') as HTMLInputElement | null)?.value || "";
  const text = (box.querySelector('input[name="todo-title"]') as HTMLInputElement | null)?.value.replace(/\s+/g, " ").trim() || "";
  const err = box.querySelector(".remember-error") as HTMLElement;
  if (placement === "date" && !validDay(date)) return void (err.textContent = "Pick a date first.");
  const done = await addTodo(id, placement, placement === "date" ? date : "", text, err);
  if (done) box.remove();
}

// "task_add" from a mail; the answer's to-do goes into the group's tray at
// once, with Undo in the toast. True when it was added.
async function addTodo(id: string, placement: string, picked: string, text: string, err?: HTMLElement): Promise<boolean> {
  const offer = offerOf(id);
  let date = picked;
  if (placement === "due_date") {
    if (!validDay(offer?.dueDate)) return false;
    date = String(offer.dueDate);
  }
  if (todo.busy) return false;
  todo.busy = true;
  const groupId = Number(offer?.groupId) || Number(infos.get(id)?.info?.groupId) || 0;
  const cmd: Record<string, unknown> = { type: "task_add", emailId: id, text, placement };
  if (groupId > 0) cmd.groupId = groupId;
  if (date) cmd.date = date;
  cmd.timeZone = phoneZone();
  let task: any;
  try {
    const r = await hub.runCommand(cmd);
    task = r?.task && typeof r.task === "object" ? r.task : null;
    if (!task) throw new Error("no task");
  } catch (e) {
    const words = e instanceof Refusal ? e.message : "Kestiva cannot add the to-do now.";
    if (err) err.textContent = words;
    toast(words, true);
    return false;
  } finally {
    todo.busy = false;
  }
  const gid = groupId || Number(currentGroup()?.id) || 0;
  const group = groupById(gid);
  if (group) group.tasks = [...(Array.isArray(group.tasks) ? group.tasks : []).filter((t: any) => String(t?.id) !== String(task.id)), task];
  keepOffer(id, { ...(offer || {}), alreadyAdded: true, taskId: Number(task.id) || 0 });
  if (state.reader && String(state.reader.id) === id) showTaskLines(state.reader, infos.get(id)?.info ?? { taskSuggest: todo.asked.get(id) });
  const undo = hex(randomBytes(6));
  todo.undos.set(undo, { groupId: gid, taskId: Number(task.id) || 0, emailId: id, task });
  const words = placement === "this_week" ? "Added to this week’s to-do list" : placement === "next_week" ? "Added to next week’s to-do list" : `Added to your to-do list, due ${dueText(date, offer)}`;
  undoToast(words, "todo-undo:" + undo);
  return true;
}

function groupById(id: number): any {
  const groups: any[] = Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : [];
  return groups.find((g) => Number(g?.id) === id) || null;
}

async function undoTodo(key: string): Promise<void> {
  const u = todo.undos.get(key);
  if (!u) return;
  todo.undos.delete(key);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "task_state", groupId: u.groupId, taskId: u.taskId, state: "dismissed" });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot undo that.", true);
  }
  const group = groupById(u.groupId);
  if (group && Array.isArray(group.tasks)) group.tasks = group.tasks.map((t: any) => (String(t?.id) === String(u.task.id) ? { ...t, state: "dismissed" } : t));
  const offer = offerOf(u.emailId);
  if (offer) keepOffer(u.emailId, { ...offer, alreadyAdded: false, taskId: 0 });
  if (state.reader && String(state.reader.id) === u.emailId) showTaskLines(state.reader, infos.get(u.emailId)?.info ?? { taskSuggest: todo.asked.get(u.emailId) });
  toast("The to-do is off your list");
}

// ✕ on the card: hidden at once; a hub with synced dismissals keeps it so
// on every device, else it is hidden for this visit only.
async function dismissTodo(): Promise<void> {
  const row = state.reader;
  if (!row || !reading.el) return;
  const id = String(row.id);
  const reader = reading.el;
  todo.hiddenIn = reader;
  todo.hiddenId = id;
  reader.querySelector(".todo-suggest")?.remove();
  if (!hasCap("tasksuggest")) return;
  try {
    const r = await hub.runCommand({ type: "task_suggest_dismiss", emailId: id, timeZone: phoneZone() });
    keepOffer(id, r?.suggestion && typeof r.suggestion === "object" ? r.suggestion : { ...(offerOf(id) || {}), dismissed: true });
  } catch (e) {
    if (todo.hiddenIn === reader && todo.hiddenId === id) {
      todo.hiddenIn = null;
      todo.hiddenId = "";
    }
    if (state.reader === row) showTaskLines(row, infos.get(id)?.info ?? { taskSuggest: todo.asked.get(id) });
    toast(e instanceof Refusal ? e.message : "Kestiva cannot hide the suggestion now.", true);
  }
}

// ---- the FYI line: the mail info's one suggestion and its verbs ----

// The suggestion's kind → the verb its button runs, with the button's words.
const FYI_VERBS: Record<string, [string, string]> = {
  make_vip: ["vip", "Make VIP"],
  remove_vip: ["unvip", "Remove from VIP"],
  move_to_feed: ["feed", "Move to Feed"],
  follow_up: ["follow_up", "Reply"],
  mute_thread: ["mute", "Mute"],
  unsubscribe: ["unsubscribe", "Unsubscribe"],
  bundle_sender: ["bundle", "Bundle"],
  bundle_subject: ["bundle_subject", "Bundle by subject"],
  move_to_tab: ["tab", "Move"],
  arrive_as_read: ["arrive_read", "Arrive read"],
  list_tab: ["make_tab", "Make a tab"],
  split_domain: ["make_tab", "Make a tab"],
};
const fyiGone = new Set<string>();
const fyiUndos = new Map<string, () => Promise<void>>();

function fyiMore(): void {
  const box = h(
    "div",
    { class: "dialog fyi-menu", role: "dialog" },
    h(
      "div",
      { class: "box" },
      h("button", { action: "fyi:no", text: "Not now", onclick: () => box.remove() }),
      h("button", { action: "fyi:stop", text: "Stop suggesting these", onclick: () => box.remove() }),
      h("button", { text: "Cancel", onclick: () => box.remove() }),
    ),
  );
  document.body.appendChild(box);
}

function withUndo(text: string, undo: () => Promise<void>): void {
  const id = hex(randomBytes(6));
  fyiUndos.set(id, undo);
  undoToast(text, "fyi-undo:" + id);
}

async function fyiVerb(verb: string): Promise<void> {
  const row = state.reader;
  const info = row ? infos.get(String(row.id))?.info : null;
  const s = info?.suggestion;
  if (!row || !s) return;
  const id = String(row.id);
  const groupId = Number(s.groupId ?? info.groupId ?? currentGroup()?.id ?? 0);
  const who = decodeEntities(String(row.sender || "")) || String(s.senderEmail || "") || "This sender";
  fyiGone.add(id);
  reading.el?.querySelector(".fyi")?.remove();
  const answer = (state: string) => void hub.runCommand({ type: "fyi_answer", groupId, accountId: s.accountId, target: s.target, kind: s.kind, state }).catch(() => {});
  if (verb === "no") return answer("dismissed");
  if (verb === "stop") {
    try {
      await hub.runCommand({ type: "fyi_stop", groupId, kind: s.kind });
      return toast("Kestiva turned off these suggestions. You can turn them on again on the desktop, in Settings › Suggestions.");
    } catch (e) {
      return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
    }
  }
  answer("accepted");
  try {
    switch (verb) {
      case "follow_up":
        return nav.action("reply");
      case "vip":
      case "unvip":
      case "feed":
        return void (await senderDecision(verb === "unvip" ? "allow" : verb));
      case "unsubscribe":
        return void (await unsubscribe());
      case "bundle":
      case "bundle_subject": {
        const mode = verb === "bundle" ? "sender" : "sender_subject";
        const r = await hub.runCommand({ type: "bundle", emailId: String(s.emailId || id), mode });
        const prior = String(r?.prior || "") || "none";
        return withUndo(mode === "sender" ? `Mail from ${who} now shows as one row` : `Mail from ${who} now shows as one row for each subject`, async () => {
          await hub.runCommand({ type: "bundle", emailId: String(s.emailId || id), mode: prior });
        });
      }
      case "make_tab": {
        const name = decodeEntities(String(s.splitName || "")) || decodeEntities(String(row.sender || "")) || String(s.target || "");
        const query = String(s.splitQuery || "") || "from:" + String(s.senderEmail || row.senderEmail || "");
        const r = await hub.runCommand({ type: "tab_create", groupId, name, query });
        const tabId = String(r?.tabId || r?.tab?.id || "");
        return withUndo(`Kestiva made the “${name}” tab`, async () => {
          await hub.runCommand({ type: "tab_remove", groupId, tabId });
        });
      }
      case "arrive_read": {
        const tabId = String(s.tabId || "");
        const tab = decodeEntities(String(s.tabName || "")) || tabId;
        const r = await hub.runCommand({ type: "tab_arrive_read", groupId, tabId, on: true });
        if (r?.prior === true) return toast(`New ${tab} mail now arrives read`);
        return withUndo(`New ${tab} mail now arrives read`, async () => {
          await hub.runCommand({ type: "tab_arrive_read", groupId, tabId, on: false });
        });
      }
      case "tab": {
        await hub.runCommand({ type: "fyi_tab", groupId, tabId: String(s.tabId || ""), sender: String(s.senderEmail || row.senderEmail || "") });
        return toast(`${who} now goes to ${decodeEntities(String(s.tabName || "")) || "that tab"}`);
      }
      case "mute": {
        await hub.runCommand({ type: "fyi_mute", emailId: id });
        nav.closeReader();
        hideRow(row);
        paint();
        return toast("Muted. New mail in this conversation skips your inbox.");
      }
    }
  } catch (e) {
    fyiGone.delete(id);
    const fallback = verb.startsWith("bundle") ? "Kestiva cannot bundle this sender." : verb === "make_tab" ? "Kestiva cannot make this tab." : verb === "mute" ? "Kestiva cannot mute this conversation." : "Kestiva cannot save that.";
    toast(e instanceof Refusal ? e.message : fallback, true);
  }
}

async function fyiUndo(id: string): Promise<void> {
  const undo = fyiUndos.get(id);
  if (!undo) return;
  fyiUndos.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await undo();
    toast("Undone");
  } catch (e) {
    toast(e instanceof Refusal ? e.message : "Kestiva cannot undo that.", true);
  }
}

const ANSWERS: Record<string, string> = { ACCEPTED: "Accepted", TENTATIVE: "Maybe", DECLINED: "Declined", accepted: "Accepted", tentative: "Maybe", declined: "Declined" };
function inviteCard(inv: any): HTMLElement {
  const start = Date.parse(String(inv?.startUtc || ""));
  const when = Number.isFinite(start)
    ? new Intl.DateTimeFormat(undefined, inv?.allDay ? { weekday: "short", month: "short", day: "numeric", timeZone: "UTC" } : { weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(start)
    : "";
  const answer = ANSWERS[String(inv?.answer || "")] || "";
  return h(
    "section",
    { class: "card invite" },
    h("p", { class: "quiet", text: "Invitation" }),
    h("h3", { text: decodeEntities(String(inv?.summary || "")) || "An event" }),
    h("p", { class: "when", text: [when, decodeEntities(String(inv?.location || ""))].filter(Boolean).join(" · ") }),
    inv?.organizer ? h("p", { class: "quiet", text: "From " + decodeEntities(String(inv.organizer)) }) : null,
    inv?.cancelled
      ? h("p", { class: "cancelled", text: "This meeting was cancelled." })
      : inv?.answerable === false
      ? h("p", { class: "quiet", text: answer ? "Your answer: " + answer : decodeEntities(String(inv?.reason || "")) || "Answer this invitation in your calendar." })
      : h(
          "div",
          { class: "rsvp" },
          ...[
            ["accepted", "Accept"],
            ["tentative", "Maybe"],
            ["declined", "Decline"],
          ].map(([a, label]) => h("button", { class: ANSWERS[a] === answer ? "on" : "", "aria-pressed": ANSWERS[a] === answer ? "true" : "false", action: "invite:" + a, text: label })),
        ),
  );
}

let rsvpBusy = false;
async function answerInvite(answer: string): Promise<void> {
  const row = state.reader;
  if (!row || rsvpBusy) return;
  const id = String(row.id);
  rsvpBusy = true;
  try {
    const r = await hub.runCommand({ type: "rsvp", emailId: id, answer });
    changeInfo(id, (info) => (info?.invite ? { ...info, invite: { ...info.invite, answer: String(r?.answer || answer) } } : info));
    const kept = infos.get(id);
    if (state.reader === row && kept) showInfoLines(row, kept.info);
    const via = String(r?.via || "");
    toast(via === "calendar" ? { accepted: "Accepted", tentative: "Answered maybe", declined: "Declined" }[answer] || "Answered" : `Reply sent to ${decodeEntities(String(r?.organizer || "")) || "the organizer"}`);
  } catch (e) {
    toast(e instanceof Refusal ? e.message : "Kestiva cannot send your answer now.", true);
  } finally {
    rsvpBusy = false;
  }
}

async function unsubscribe(): Promise<void> {
  const row = state.reader;
  if (!row) return;
  const yes = await confirmBox("Unsubscribe from this list?", "Kestiva tells the sender to stop this mail. You can subscribe again on the sender’s website.", "Unsubscribe");
  if (!yes) return;
  let r: any;
  try {
    r = await hub.runCommand({ type: "unsubscribe", emailId: String(row.id) });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "This message has no unsubscribe option.", true);
  }
  const method = String(r?.method || "");
  if (method === "one-click") return toast("Unsubscribed");
  if (method === "mailto") return toast("Kestiva sent the unsubscribe request");
  let page: URL | null = null;
  try {
    page = method === "url" ? new URL(String(r?.url || "")) : null;
  } catch {
    page = null;
  }
  if (!page || (page.protocol !== "https:" && page.protocol !== "http:")) return toast("This message has no unsubscribe option.", true);
  openPageBox(page);
}

// The sender's unsubscribe page, opened by the user's own tap on a real link
// (the hub never opens it, and neither does the app by itself).
function openPageBox(page: URL): void {
  const box = h(
    "div",
    { class: "dialog unsubscribe-page", role: "dialog" },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Open the unsubscribe page?" }),
      h("p", { text: "This sender has only a web page for unsubscribe. The page opens in a new tab: " + page.host }),
      h(
        "div",
        { class: "buttons" },
        h("button", { text: "Cancel", onclick: () => box.remove() }),
        h("a", { class: "primary button", href: page.href, target: "_blank", rel: "noopener noreferrer", text: "Open the page", onclick: () => setTimeout(() => box.remove(), 0) }),
      ),
    ),
  );
  document.body.appendChild(box);
}

// ---- Summarize ----

async function summarize(): Promise<void> {
  const row = state.reader;
  if (!row || !reading.el) return;
  reading.el.querySelector(".thread-summary")?.remove();
  const box = h("section", { class: "card thread-summary" }, h("p", { class: "quiet", text: "Summarizing…" }));
  reading.el.querySelector(".subject")?.after(box);
  reading.el.scrollTop = 0;
  try {
    const r = await hub.runCommand({ type: "summarize", emailId: String(row.id) });
    if (r?.aiOff) return box.replaceChildren(h("p", { text: "Turn on AI on your computer for a written summary, priorities, and Ask." }));
    const s = r?.summary;
    const md = typeof s === "string" ? s : String(s?.markdown || s?.summary || s?.text || "");
    if (!md.trim()) throw new Refusal("Kestiva cannot make a summary now. Try again later.");
    box.dataset.threadKey = String(r?.threadKey || "");
    box.replaceChildren(h("p", { class: "quiet", text: "Summary" }), markdownNodes(md));
  } catch (e) {
    box.replaceChildren(h("p", { class: "error", text: (e instanceof Refusal && e.message) || "Kestiva cannot make a summary now. Try again later." }));
  }
}

// ---- the sender card and the sender's decisions ----

function senderName(row: any, info: any): string {
  return decodeEntities(String(row.sender || "")) || String(info?.sender?.email || "") || "This sender";
}

function showSenderCard(info: any): void {
  if (!reading.el) return;
  reading.el.querySelector(".sender-card, .sender-slot")?.remove();
  // No decisions about oneself: the user's own mail has no sender card.
  if (state.reader?.mine) return;
  const decision = String(info?.sender?.decision || "");
  const card = h(
    "div",
    { class: "sender-card" },
    decision === "vip" ? h("button", { action: "sender:allow", text: "Remove from VIP" }) : h("button", { action: "sender:vip", text: "Make VIP" }),
    decision === "feed" ? null : h("button", { action: "sender:feed", text: "Move sender to Feed" }),
    decision === "block" ? null : h("button", { class: "danger", action: "sender:block", text: "Block sender" }),
  );
  reading.el.querySelector(".from")?.after(card);
}

async function senderDecision(decision: string): Promise<void> {
  const row = state.reader;
  if (!row) return;
  const info = infos.get(String(row.id))?.info;
  const who = senderName(row, info);
  if (decision === "block") {
    const yes = await confirmBox(`Block ${who}?`, "Mail from this sender goes to Blocked on all your devices. You can unblock the sender in Kestiva on your computer.", "Block", true);
    if (!yes) return;
  }
  let answer: any;
  try {
    answer = await hub.runCommand({ type: "sender", emailId: String(row.id), decision });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  changeInfo(String(row.id), null);
  const prior = String(answer?.prior || "") || "none";
  let hidden: Grace | null = null;
  if (decision === "block" || decision === "feed") {
    if (state.reader === row) nav.closeReader();
    hidden = { row, places: hideRow(row), timer: 0 };
    paint();
  } else if (reading.el) {
    showInfoLines(row, { ...info, sender: { ...(info?.sender || {}), decision: decision === "allow" ? "allow" : decision } });
  }
  const text = { vip: `${who} is now a VIP`, allow: `${who} is no longer a VIP`, feed: `${who} now goes to Feed`, block: `${who} is blocked` }[decision] || "Saved";
  const undoId = hex(randomBytes(6));
  senderUndos.set(undoId, { row, prior, hidden });
  undoToast(text, "undo-sender:" + undoId);
}
const senderUndos = new Map<string, { row: any; prior: string; hidden: Grace | null }>();

async function undoSender(id: string): Promise<void> {
  const u = senderUndos.get(id);
  if (!u) return;
  senderUndos.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "sender", emailId: String(u.row.id), decision: u.prior });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot undo that.", true);
  }
  changeInfo(String(u.row.id), null);
  if (u.hidden) {
    dropOverride(String(u.row.id));
    putBack(u.hidden);
    paint();
  }
  toast("Undone");
}

// "Remind me": the mail leaves the lists until the hub wakes it.
async function snoozeRow(row: any, presetId: string): Promise<void> {
  const now = new Date();
  const preset = snoozePresets(now).find((p) => p.id === presetId);
  if (!preset) return;
  const id = String(row.id);
  const g: Grace = { row, places: hideRow(row), timer: 0 };
  paint();
  const back = () => {
    dropOverride(id);
    putBack(g);
    paint();
  };
  try {
    await hub.runCommand({ type: "snooze", emailId: id, until: utcText(preset.at) });
    snoozed.set(id, g);
    undoToast(`Reminder set for ${snoozeLabel(preset.at, now)}`, "undo-snooze:" + id);
  } catch (e) {
    back();
    void refresh(true);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot set a reminder for this message.", true);
  }
}
const snoozed = new Map<string, Grace>();

async function unsnooze(id: string): Promise<void> {
  const g = snoozed.get(id);
  if (!g) return;
  snoozed.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "unsnooze", emailId: id });
    dropOverride(id);
    putBack(g);
    paint();
    void refresh(true);
    // The whole conversation left the lists, and comes back.
    toast(Number(g.row?.threadCount) > 1 ? "The conversation is back in your inbox" : "The message is back in your inbox");
  } catch (e) {
    snoozed.set(id, g);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot cancel the reminder.", true);
  }
}

// The mail the open "Remind me" sheet was opened for: a tap on a preset
// reminds of that mail, also when a notice opened another one meanwhile.
let remindOf: any = null;

function snoozeSheet(row: any): HTMLElement {
  const now = new Date();
  remindOf = row;
  return h(
    "div",
    { class: "dialog snooze", role: "dialog", "data-email": String(row.id) },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Remind me" }),
      snoozePresets(now).map((p) =>
        h("button", { class: "preset", action: "snooze:" + p.id }, h("span", { text: p.label }), h("span", { class: "quiet", text: " " + snoozeLabel(p.at, now) })),
      ),
      h("button", { action: "close-snooze", text: "Cancel" }),
    ),
  );
}

// The taps on this module's screens (the boot file hands over the actions it owns).
export function onAction(action: string): boolean {
  switch (action) {
    case "note":
      openNoteEditor();
      return true;
    case "note-close":
      closeNoteEditor(false);
      return true;
    case "note-delete":
      closeNoteEditor(true);
      return true;
    case "set-aside-mail":
      void toggleSetAside();
      return true;
    case "unsubscribe":
      void unsubscribe();
      return true;
    case "summarize":
      void summarize();
      return true;
    case "remember":
      openRemember();
      return true;
    case "remember-add":
      void rememberFromSheet();
      return true;
    case "remember-close":
      document.querySelector(".dialog.remember")?.remove();
      return true;
    case "remind":
      if (state.reader) document.body.appendChild(snoozeSheet(state.reader));
      return true;
    case "close-snooze":
      document.querySelector(".dialog.snooze")?.remove();
      remindOf = null;
      return true;
    default:
      if (action === "fyi-more") {
        fyiMore();
        return true;
      }
      if (action.startsWith("fyi-undo:")) {
        void fyiUndo(action.slice(9));
        return true;
      }
      if (action.startsWith("fyi:")) {
        void fyiVerb(action.slice(4));
        return true;
      }
      if (action.startsWith("todo-add:")) {
        const row = state.reader;
        if (row) void addTodo(String(row.id), action.slice(9), "", decodeEntities(String(offerOf(String(row.id))?.title || "")));
        return true;
      }
      if (action.startsWith("todo-undo:")) {
        void undoTodo(action.slice(10));
        return true;
      }
      if (action === "todo-dismiss") {
        void dismissTodo();
        return true;
      }
      if (action.startsWith("invite:")) {
        void answerInvite(action.slice(7));
        return true;
      }
      if (action.startsWith("undo-sender:")) {
        void undoSender(action.slice(12));
        return true;
      }
      if (action.startsWith("sender:")) {
        void senderDecision(action.slice(7));
        return true;
      }
      if (action.startsWith("undo-snooze:")) {
        void unsnooze(action.slice(12));
        return true;
      }
      if (action.startsWith("snooze:")) {
        document.querySelector(".dialog.snooze")?.remove();
        const r = remindOf;
        remindOf = null;
        if (r) {
          // The reader closes when it shows the mail that leaves.
          if (state.reader && String(state.reader.id) === String(r.id)) nav.closeReader();
          void snoozeRow(r, action.slice(7));
        }
        return true;
      }
      return false;
  }
}
