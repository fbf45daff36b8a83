// Move to a tab or a folder: one box to type in, the matching tabs and
// folders below it. Moving to a tab can also teach the tab the sender, the
// domain or the subject.
import { useEffect, useState } from "preact/hooks";
import { moveToFolder, moveToTab } from "../actions";
import { call, isBound } from "../api";
import { menuKeyStep } from "../logic/menu";
import { type MoveChoice, moveChoices, type MoveTarget, readMoveTargets } from "../logic/movetargets";
import { groupAccounts } from "../stores/accounts";
import { type Email, place, tabs } from "../stores/lists";
import { closePicker } from "../stores/pickers";
import { Dialog } from "./Dialog";
import { type WordedError, wordError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

type Scope = "" | "sender" | "domain" | "subject";

const scopes: { value: Scope; label: string }[] = [
  { value: "", label: "Just this conversation" },
  { value: "sender", label: "Everything from this sender" },
  { value: "domain", label: "Everything from this domain" },
  { value: "subject", label: "Everything with this subject" },
];

function choiceLabel(c: MoveChoice): string {
  if (c.kind === "tab") return c.name;
  return c.create ? `Create folder “${c.name}”` : c.name;
}

export function MovePicker(props: { target: Email }) {
  const [query, setQuery] = useState("");
  const [targets, setTargets] = useState<MoveTarget[] | null>(null);
  const [note, setNote] = useState<WordedError | null>(null);
  const [active, setActive] = useState(0);
  const [scope, setScope] = useState<Scope>("");
  // The server's rules for a new folder's name, checked as it is typed: a
  // name they refuse is not offered, and the reason shows instead.
  const [nameCheck, setNameCheck] = useState<{ typed: string; clean: string | null; error: WordedError | null } | null>(null);
  const canList = isBound("services.EmailService.ListMoveTargets");

  useEffect(() => {
    if (!canList) {
      setNote(wordError("Kestiva cannot list your folders here yet; type a folder's name to move there.", ""));
      return;
    }
    const ids = groupAccounts.value.map((a) => a.id);
    call("services.EmailService.ListMoveTargets", ids.length ? ids : [props.target.account_id])
      .then((v) => setTargets(readMoveTargets(v)))
      .catch((e) => setNote(worded(e, "Kestiva couldn't list your folders; type a folder's name to move there.")));
  }, []);

  const p = place.value;
  const current = p?.kind === "tab" ? p.id : null;
  const offered = moveChoices(tabs.value, canList ? targets ?? [] : null, current, query);
  const typed = query.trim();
  const offersNew = offered.some((c) => c.kind === "folder" && c.create);
  useEffect(() => {
    if (!offersNew) return;
    let live = true;
    call<string>("services.EmailService.ValidateFolderName", typed)
      .then((clean) => live && setNameCheck({ typed, clean: typeof clean === "string" ? clean : typed, error: null }))
      .catch((e) => live && setNameCheck({ typed, clean: null, error: worded(e, "Kestiva couldn't check that folder name.") }));
    return () => {
      live = false;
    };
  }, [typed, offersNew]);
  const checked = nameCheck?.typed === typed ? nameCheck : null;
  const choices = offered.flatMap((c) => {
    if (c.kind !== "folder" || !c.create) return [c];
    // Offered once the name is known to be one the server takes.
    if (!checked?.clean) return [];
    return [{ ...c, name: checked.clean }];
  });
  const sel = Math.min(active, choices.length - 1);

  const choose = (c: MoveChoice | undefined) => {
    if (!c) return;
    closePicker();
    if (c.kind === "tab") void moveToTab(props.target, c, scope);
    else void moveToFolder(props.target, c.name, c.create);
  };
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      choose(choices[sel]);
      return;
    }
    if (ev.key !== "ArrowDown" && ev.key !== "ArrowUp") return;
    const next = menuKeyStep(ev.key, sel, choices.length);
    if (next !== null) {
      ev.preventDefault();
      setActive(next);
    }
  };

  let lastKind = "";
  return (
    <Dialog label="Move to" class="move" onClose={closePicker}>
      <h3>Move to…</h3>
      <input
        type="text"
        role="combobox"
        aria-label="Tab or folder"
        aria-expanded="true"
        aria-controls="move-choices"
        aria-activedescendant={sel >= 0 ? `move-choice-${sel}` : undefined}
        placeholder="Tab or folder name"
        data-autofocus
        value={query}
        onInput={(e) => {
          setQuery(e.currentTarget.value);
          setActive(0);
        }}
        onKeyDown={onKeyDown}
      />
      <ul id="move-choices" class="move-choices" role="listbox" aria-label="Tabs and folders">
        {choices.map((c, i) => {
          const heading = c.kind !== lastKind ? (c.kind === "tab" ? "Tabs" : "Folders") : null;
          lastKind = c.kind;
          return (
            <li
              key={`${c.kind}:${c.name}:${c.kind === "folder" && c.create}`}
              id={`move-choice-${i}`}
              role="option"
              aria-selected={i === sel}
              class={"move-choice" + (i === sel ? " active" : "") + (heading ? " first" : "")}
              data-group={heading ?? undefined}
              onMouseDown={(ev) => ev.preventDefault()}
              onClick={() => choose(c)}
            >
              {choiceLabel(c)}
            </li>
          );
        })}
        {!choices.length && <li class="empty">Nothing matches.</li>}
      </ul>
      {offersNew && checked?.error && <ErrorDetails class="note folder-name-error" error={checked.error} />}
      {note && <ErrorDetails class="note" error={note} />}
      <fieldset class="scope">
        <legend>When moving to a tab</legend>
        {scopes.map((s) => (
          <label key={s.value}>
            <input type="radio" name="move-scope" checked={scope === s.value} onChange={() => setScope(s.value)} />
            {s.label}
          </label>
        ))}
      </fieldset>
    </Dialog>
  );
}
