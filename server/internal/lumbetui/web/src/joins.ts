// The cards about devices that joined the user's Kestiva by themselves,
// over the whole screen, one at a time.
import { hasCap, hub, state } from "./core.js";
import { decodeEntities, h } from "./render.js";
import { confirmBox, relativeTime, toast } from "./widgets.js";

const joins = { list: [] as any[], later: new Set<string>(), busy: "", result: "", checkedAt: 0, checking: false, lookFor: "" };

export async function checkJoins(force = false): Promise<void> {
  if (!hasCap("joinapprove") || joins.checking || state.view !== "app") return;
  if (!force && Date.now() - joins.checkedAt < 4000) return;
  joins.checking = true;
  joins.checkedAt = Date.now();
  try {
    const res = await hub.authFetch("/join/requests");
    if (!res.ok) return;
    const j = await res.json();
    joins.list = Array.isArray(j?.joined) ? j.joined : [];
    if (joins.lookFor) {
      const id = joins.lookFor;
      joins.lookFor = "";
      joins.later.delete(id);
      if (!joins.list.some((n) => String(n?.requestId) === id)) toast("This notice is no longer on your sync server.", false, 2400);
    }
    paintJoinCard();
  } catch {
    // Silent: the next check asks again.
  } finally {
    joins.checking = false;
  }
}

function joinNotice(): any {
  const list = joins.list.filter((n) => !joins.later.has(String(n?.requestId)));
  list.sort((a, b) => (Number(b?.joinedAt) || 0) - (Number(a?.joinedAt) || 0));
  return list[0] || null;
}

function paintJoinCard(): void {
  document.querySelector(".join-card")?.remove();
  const n = joinNotice();
  if (!n || state.view !== "app") return;
  const id = String(n.requestId);
  const name = decodeEntities(String(n.name || n.deviceName || ""));
  const at = Number(n.joinedAt) || 0;
  const busy = joins.busy === id;
  document.body.appendChild(
    h(
      "div",
      { class: "join-card", role: "alertdialog", "data-id": id },
      h("h2", { text: `${name || "A new device"} joined your Kestiva` }),
      h("p", { class: "quiet", text: [at ? relativeTime(at < 1e12 ? at * 1000 : at) : "", n.how === "code" ? "With the code you typed from your email" : "With the code from your email"].filter(Boolean).join(" · ") }),
      joins.result ? h("p", { class: "result", text: joins.result }) : null,
      h(
        "div",
        { class: "buttons" },
        h("button", { class: "later", action: "join-later:" + id, disabled: busy, text: "Later" }),
        h("button", { class: "ok", action: "join-ok:" + id, disabled: busy, text: "OK" }),
        h("button", { class: "remove danger", action: "join-remove:" + id, disabled: busy, text: "Remove" }),
      ),
    ),
  );
}

async function answerJoin(kind: "ok" | "remove", id: string): Promise<void> {
  const n = joins.list.find((x) => String(x?.requestId) === id);
  if (!n || joins.busy) return;
  if (kind === "remove") {
    const name = decodeEntities(String(n.name || n.deviceName || "")) || "this device";
    if (!(await confirmBox(`Remove ${name}?`, "It is signed out and must join again.", "Remove", true))) return;
  }
  joins.busy = id;
  joins.result = "";
  paintJoinCard();
  let status = 0;
  let error = "";
  try {
    const res = await hub.authFetch(kind === "ok" ? "/join/dismiss" : "/join/remove", { method: "POST", body: JSON.stringify({ requestId: id }) });
    status = res.status;
    if (!res.ok) error = String((await res.json().catch(() => null))?.error || "");
  } catch {
    status = 0;
  }
  joins.busy = "";
  const drop = () => {
    joins.list = joins.list.filter((x) => String(x?.requestId) !== id);
    joins.result = "";
    paintJoinCard();
  };
  if (status === 200 || status === 204) {
    if (kind === "ok") return drop();
    joins.result = "Removed. This device can no longer use your Kestiva.";
    paintJoinCard();
    return void setTimeout(drop, 3500);
  }
  if (status === 404 || error === "not_found") {
    joins.result = "This notice is no longer on your sync server.";
    paintJoinCard();
    return void setTimeout(drop, 2400);
  }
  joins.result = "Lumbet cannot reach your sync server. Try again.";
  paintJoinCard();
}

// A tapped join notification names the notice to look for.
export function lookForJoin(requestId: string): void {
  joins.lookFor = requestId;
}

// The taps on the join card.
export function onAction(action: string): boolean {
  if (action.startsWith("join-later:")) {
    joins.later.add(action.slice(11));
    paintJoinCard();
  } else if (action.startsWith("join-ok:")) void answerJoin("ok", action.slice(8));
  else if (action.startsWith("join-remove:")) void answerJoin("remove", action.slice(12));
  else return false;
  return true;
}
