// What the move picker offers: the group's tabs, the accounts' own folders,
// and a new folder of the typed name. The folder list comes from the back
// end as data and is read defensively.

export interface TabChoice {
  kind: "tab";
  id: string;
  name: string;
}

export interface FolderChoice {
  kind: "folder";
  name: string;
  accountIds: number[];
  create: boolean;
}

export type MoveChoice = TabChoice | FolderChoice;

export interface MoveTarget {
  accountId: number;
  name: string;
  excluded?: boolean;
}

// Reads the back end's answer listing move targets: {"accounts": […],
// "targets": [{"accountId", "name", "excluded"}]}. Anything malformed is left
// out.
export function readMoveTargets(v: unknown): MoveTarget[] {
  const list = v && typeof v === "object" ? (v as Record<string, unknown>).targets : null;
  if (!Array.isArray(list)) return [];
  const out: MoveTarget[] = [];
  for (const t of list) {
    if (!t || typeof t !== "object") continue;
    const { accountId, name, excluded } = t as Record<string, unknown>;
    if (typeof name !== "string" || !name.trim() || typeof accountId !== "number") continue;
    out.push({ accountId, name, excluded: excluded === true });
  }
  return out;
}

function matches(name: string, query: string): boolean {
  return !query || name.toLocaleLowerCase().includes(query);
}

// The choices for a query: tabs other than the current one, then folders
// (one entry per name, naming every account that has it) in name order, then
// "create" when the typed name is no existing folder's. Without a folder list
// (null) the typed name is offered both as an existing folder and to create,
// since creating one that exists fails on the server.
export function moveChoices(
  tabs: { id: string; name: string }[],
  targets: MoveTarget[] | null,
  currentTab: string | null,
  rawQuery: string,
): MoveChoice[] {
  const query = rawQuery.trim().toLocaleLowerCase();
  const out: MoveChoice[] = [];
  for (const t of tabs) {
    if (t.id !== currentTab && matches(t.name, query)) out.push({ kind: "tab", id: t.id, name: t.name });
  }
  const byName = new Map<string, number[]>();
  for (const t of targets ?? []) {
    const ids = byName.get(t.name) ?? [];
    if (!ids.includes(t.accountId)) ids.push(t.accountId);
    byName.set(t.name, ids);
  }
  const names = [...byName.keys()].sort((a, b) => a.localeCompare(b));
  for (const name of names) {
    if (matches(name, query)) out.push({ kind: "folder", name, accountIds: byName.get(name)!, create: false });
  }
  const typed = rawQuery.trim();
  if (typed && targets === null) out.push({ kind: "folder", name: typed, accountIds: [], create: false });
  if (typed && !names.some((n) => n.toLocaleLowerCase() === query)) {
    out.push({ kind: "folder", name: typed, accountIds: [], create: true });
  }
  return out;
}
