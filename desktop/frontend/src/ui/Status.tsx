// Progress and problems: sync activity, onboarding, background tasks, sign-in
// prompts and failed actions. An account's problems are said in the
// first-run form's words, the client's own text folded away under
// "Details".
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../api";
import { type AccountTrouble, type ExplainedError, accountStatus, explainAccountProblem, stallWords } from "../logic/errors";
import { ErrorDetails, RawDetails } from "./ErrorDetails";
import { type FormError, errorOutcome, wordError, wordFormError } from "../logic/errorwords";
import {
  accounts,
  authErrors,
  onboarding,
  outgoingTrouble,
  reSignIn,
  removedElsewhere,
  setupMissing,
  setupPending,
  signsInWithPassword,
  stalledAccounts,
  syncErrors,
  type Account,
} from "../stores/accounts";
import { RemovedElsewhere } from "./SettingsAccounts";
import { CloudSetupProgress } from "./CloudMirror";
import { PoolWaiting } from "./AccountStatus";
import { cancelTask, dismiss, dismissByUser, notices, syncActivity, taskList } from "../stores/tasks";
import { moreNoticesLabel, noticeView, shownNotices } from "../logic/notices";
import { crossDeviceStatus } from "../stores/crossdevice";
import { hubReachLine } from "../logic/hubreach";

function percent(p: number): number {
  const v = p > 1 ? p : p * 100;
  return Math.max(0, Math.min(100, Math.round(v)));
}

function ReSignIn(props: { a: Account; error: AccountTrouble }) {
  const [password, setPassword] = useState("");
  const [err, setErr] = useState<FormError | null>(null);
  const needsPassword = signsInWithPassword(props.a);
  const said = explainAccountProblem(props.error.error, props.a, props.error.outcome);
  const submit = async (ev: Event) => {
    ev.preventDefault();
    try {
      await reSignIn(props.a, password);
    } catch (e) {
      // The password just typed: the form's words for a refused one.
      setErr(wordFormError(errorText(e), { imap: props.a.imap_host, smtp: props.a.smtp_host }, "Kestiva couldn't sign in again.", errorOutcome(e)));
    }
  };
  return (
    <form class="resignin" aria-label={`Sign in again to ${props.a.email}`} onSubmit={submit}>
      <span role="alert">
        {props.a.cloud_mode ? `Your sync server can't sign in to ${props.a.email}` : props.a.email}: {said.text}
      </span>
      <RawDetails raw={said.raw} shown={said.text} />
      {needsPassword && (
        <label>
          Password for {props.a.email}
          <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
      )}
      <button type="submit">Sign in again</button>
      {err && <ErrorDetails inline error={err} />}
    </form>
  );
}

// One account's problem on the status line, in words, its raw text under
// "Details".
function AccountProblem(props: { id: number; email: string; said: ExplainedError; server: "imap" | "smtp" }) {
  const { said } = props;
  return (
    <span class="error account-problem" data-account={props.id} data-kind={said.kind} data-server={props.server}>
      {props.email}: {said.text}
      <RawDetails raw={said.raw} shown={said.text} />
    </span>
  );
}

// What the status line says of each account with a problem: one cause, one
// sentence (logic/errors.ts accountStatus). The sign-in prompt above says
// a refused sign-in; the status line does not say it twice.
function AccountLines() {
  const errs = syncErrors.value;
  const silent = stalledAccounts.value;
  const outgoing = outgoingTrouble.value;
  const auth = authErrors.value;
  const ids = [...new Set([...Object.keys(errs), ...Object.keys(silent), ...Object.keys(outgoing)].map(Number))];
  return (
    <>
      {ids.map((id) => {
        const a = accounts.value.find((x) => x.id === id);
        const email = a?.email ?? String(id);
        const incoming = auth[id] === undefined ? errs[id] : undefined;
        const stall = silent[id];
        const line = accountStatus(a ?? {}, incoming, stall !== undefined, outgoing[id]);
        return [
          line.silent && stall && (
            <span class={stall === "signin" ? "note stalled signin" : "error stalled"} key={`stalled-${id}`}>
              {email}: {stallWords(stall)}
            </span>
          ),
          line.incoming && <AccountProblem key={`imap-${id}`} id={id} email={email} said={line.incoming} server="imap" />,
          line.outgoing && <AccountProblem key={`smtp-${id}`} id={id} email={email} said={line.outgoing} server="smtp" />,
        ];
      })}
    </>
  );
}

export function Banners() {
  const auth = authErrors.value;
  const removed = accounts.value.filter(removedElsewhere);
  // An account removed elsewhere has its own notice, with its own sign-in.
  const list = accounts.value.filter((a) => auth[a.id] !== undefined && !removedElsewhere(a));
  const ob = onboarding.value;
  const extend = Object.entries(ob.extend);
  const pending = setupPending.value;
  const settingUp = accounts.value.filter((a) => pending[a.id] !== undefined && auth[a.id] === undefined);
  return (
    <div class="banners">
      {removed.map((a) => (
        <RemovedElsewhere key={`removed-${a.id}`} account={a} />
      ))}
      {list.map((a) => (
        <ReSignIn key={a.id} a={a} error={auth[a.id]} />
      ))}
      <CloudSetupProgress />
      {settingUp.map((a) => (
        <div class="setup-state" role="status" key={`setup-${a.id}`}>
          Setting up {a.email}:{" "}
          {stalledAccounts.value[a.id]
            ? stallWords(stalledAccounts.value[a.id])
            : (setupMissing.value[a.id] ??
              (pending[a.id] === "folders_bootstrapped" ? "downloading recent mail…" : "finding folders…"))}
        </div>
      ))}
      {ob.catchupRunning && ob.catchupTotal > 0 && (
        <div class="progress-line" role="status">
          Catching up: {ob.catchupTotal - ob.catchupRemaining} of {ob.catchupTotal} accounts
          <progress max={ob.catchupTotal} value={ob.catchupTotal - ob.catchupRemaining} />
        </div>
      )}
      {extend.map(([id, e]) => {
        const a = accounts.value.find((x) => x.id === Number(id));
        return (
          <div class="progress-line" role="status" key={id}>
            {a?.email ?? `Account ${id}`}: {e.folder} ({e.index} of {e.total}), {e.stored.toLocaleString()} messages
            <progress max={e.total || 1} value={e.index} />
          </div>
        );
      })}
    </div>
  );
}

// A control that goes while it has the focus (its task ended, its notice
// timed out) would drop the focus out of the page, and a keyboard user
// would start again from the top: the focus goes to `fallback` (the status
// bar, the notice strip). Each control's ref callback is kept per key, so
// that it is called with null only when the control goes, while it is
// still in the page.
function useFocusKeeper(fallback: () => HTMLElement | null | undefined) {
  const refs = useRef(new Map<string, (el: HTMLElement | null) => void>());
  const keep = (key: string) => {
    let fn = refs.current.get(key);
    if (!fn) {
      let held: HTMLElement | null = null;
      fn = (el) => {
        if (el) {
          held = el;
          return;
        }
        refs.current.delete(key);
        if (held && held === document.activeElement) fallback()?.focus();
        held = null;
      };
      refs.current.set(key, fn);
    }
    return fn;
  };
  return keep;
}

// For as long as the sync server is out of reach, whatever the window
// shows above.
function HubOutOfReach() {
  const line = hubReachLine(crossDeviceStatus.value);
  if (!line) return null;
  return (
    <span class="error hub-unreachable" role="status">
      {line}
    </span>
  );
}

export function StatusBar() {
  const bar = useRef<HTMLElement>(null);
  const keep = useFocusKeeper(() => bar.current);
  const sync = syncActivity.value;
  const running = taskList.value.filter((t) => t.status === "running" || t.status === "queued");
  const failed = taskList.value.filter((t) => t.status === "error");
  return (
    <>
      <footer class="statusbar" ref={bar} tabIndex={-1}>
        <span class="sync" role="status" aria-live="polite">
          {sync.running ? sync.label || "Syncing…" : ""}
        </span>
        <PoolWaiting />
        <HubOutOfReach />
        <AccountLines />
        <ul class="tasks" aria-label="Background tasks">
          {running.map((t) => (
            <li key={t.id}>
              <span>{t.title}</span>
              <progress max={100} value={percent(t.progress)} aria-label={t.title} />
              {t.note && <span class="note">{t.note}</span>}
              <button type="button" ref={keep(`task ${t.id}`)} onClick={() => cancelTask(t.id)} aria-label={`Cancel ${t.title}`}>
                ✕
              </button>
            </li>
          ))}
          {failed.map((t) => (
            <li key={t.id}>
              <ErrorDetails inline error={wordError(t.error ?? "", `${t.title} did not finish.`)} />
            </li>
          ))}
        </ul>
      </footer>
    </>
  );
}

// The notices stand in a strip of their own: in the mail view below the
// reader, in Settings below the section shown, beside the sidebar and the
// list, which keep the window's whole height; elsewhere between the page
// and the status line. The strip shows the newest few and says how many
// more there are, which the user opens; its height is bounded and scrolls
// beyond that. However many come, none lies over a place of the sidebar,
// the list or a button the user has to reach (a row's "Cancel sending" in
// the Outbox).
export function NoticeStrip() {
  const strip = useRef<HTMLDivElement>(null);
  // Where the focus goes when the control that had it goes: the strip while
  // it shows notices, else the status line.
  const keep = useFocusKeeper(() =>
    strip.current?.querySelector(".notice") ? strip.current : document.querySelector<HTMLElement>(".statusbar"),
  );
  const [open, setOpen] = useState(false);
  const all = notices.value;
  // Opened, the rest closes again once there is no rest: the next notices
  // to come are counted again.
  useEffect(() => {
    if (all.length <= shownNotices) setOpen(false);
  }, [all.length]);
  const { shown, more } = noticeView(all, open);
  return (
    <div class="notices" ref={strip} tabIndex={-1} aria-live="assertive">
      {more > 0 && (
        <button type="button" class="notices-more" ref={keep("more")} aria-expanded="false" onClick={() => setOpen(true)}>
          {moreNoticesLabel(more)}
        </button>
      )}
      {open && all.length > shownNotices && (
        <button type="button" class="notices-more" ref={keep("fewer")} aria-expanded="true" onClick={() => setOpen(false)}>
          Show fewer
        </button>
      )}
      {shown.map((n) => (
        <div class={"notice " + n.kind} key={n.id} role={n.kind === "error" ? "alert" : "status"}>
          {n.about && (
            <strong class="notice-about" title={n.about}>
              “{n.about}”
            </strong>
          )}
          <span>{n.text}</span>
          <RawDetails raw={n.details} shown={n.text} />
          {n.undo && (
            <button
              type="button"
              ref={keep(`undo ${n.id}`)}
              onClick={() => {
                n.undo?.();
                dismiss(n.id);
              }}
            >
              {n.actionLabel ?? "Undo"}
            </button>
          )}
          <button type="button" ref={keep(`dismiss ${n.id}`)} aria-label="Dismiss" onClick={() => dismissByUser(n.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
