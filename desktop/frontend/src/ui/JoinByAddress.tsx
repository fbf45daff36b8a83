// Finding the user's sync server by one of this computer's addresses: pick
// the account, the search runs, the comparison code is shown large (the
// same code is in the subject of the notice in that account's Sent folder),
// the six-digit code mailed by the server can be typed, and the user can
// keep waiting for the other device or let the search go on in the
// background. An approved search connects this computer.
import { useEffect, useRef, useState } from "preact/hooks";
import { accounts } from "../stores/accounts";
import {
  backgroundJoin,
  cancelJoin,
  completeJoin,
  joinEnded,
  joinStateLine,
  joinStatus,
  joinsChanged,
  type JoinAttempt,
  startJoinRequest,
  submitJoinCode,
  waitForOtherDevice,
} from "../stores/joining";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

const pollEvery = 2000;

export function JoinByAddress(props: { onConnected?: () => void }) {
  const [account, setAccount] = useState(0);
  const [attempt, setAttempt] = useState<JoinAttempt | null>(null);
  const [code, setCode] = useState("");
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const [connected, setConnected] = useState(false);
  const completing = useRef(false);
  const all = accounts.value;
  const id = account || all[0]?.id || 0;
  const rid = attempt?.requestId ?? "";
  const live = !!attempt && !!rid && !joinEnded(attempt.state) && attempt.mode !== "background" && !connected;

  // The page drives the checks of a search it watches.
  useEffect(() => {
    if (!live) return;
    let alive = true;
    const timer = window.setInterval(() => {
      joinStatus(rid)
        .then((a) => alive && setAttempt(a))
        .catch((e) => alive && setError(worded(e, "Kestiva couldn't check on the search for your sync server.")));
    }, pollEvery);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [rid, live]);

  // An approved search connects this computer once.
  useEffect(() => {
    if (attempt?.state !== "approved" || attempt.ownHub || completing.current || connected) return;
    completing.current = true;
    setBusy(true);
    completeJoin(attempt.requestId)
      .then(() => {
        setConnected(true);
        props.onConnected?.();
      })
      .catch((e) => setError(worded(e, "Kestiva couldn't connect to your sync server.")))
      .finally(() => {
        completing.current = false;
        setBusy(false);
      });
  }, [attempt?.state, attempt?.requestId]);

  const run = async (fn: () => Promise<JoinAttempt | void>, failed: string) => {
    setBusy(true);
    setError(null);
    try {
      const a = await fn();
      if (a) {
        setAttempt(a);
        if (a.mode !== "normal") joinsChanged.value++;
      }
    } catch (e) {
      setError(worded(e, failed));
      // A failed typed code still changed the attempt (its tries).
      if (rid) await joinStatus(rid).then(setAttempt, () => undefined);
    } finally {
      setBusy(false);
    }
  };

  if (all.length === 0) return null;
  if (connected) {
    return (
      <div class="join-by-address" role="status">
        <p class="join-done">This computer is connected to your sync server.</p>
      </div>
    );
  }
  if (!attempt || !rid) {
    return (
      <div class="join-by-address">
        <p>Find your sync server by an address it already gets mail for.</p>
        <div class="join-pick">
          <select aria-label="Address" value={String(id)} onChange={(e) => setAccount(Number((e.target as HTMLSelectElement).value))}>
            {all.map((a) => (
              <option key={a.id} value={String(a.id)}>
                {a.email}
              </option>
            ))}
          </select>
          <button type="button" disabled={busy || !id} onClick={() => run(() => startJoinRequest(id), "Kestiva couldn't start looking for your sync server.")}>
            Find my sync server
          </button>
        </div>
        {attempt && <p class="join-state">{joinStateLine(attempt)}</p>}
        {error && <ErrorDetails error={error} />}
      </div>
    );
  }
  const found = attempt.state === "found" || attempt.state === "approved";
  return (
    <div class={"join-by-address state-" + attempt.state} data-request={rid}>
      {found && !attempt.ownHub ? (
        <>
          <p>Your sync server answered. Check that this code matches:</p>
          <p class="join-sas" aria-label="Comparison code">
            {attempt.sas}
          </p>
          <p class="hint">
            The same code is in the subject of the notice in the Sent folder of {attempt.email}. You can see it from any
            device or mail client connected to that account.
          </p>
        </>
      ) : attempt.ownHub ? (
        <p class="join-state">
          The sync server found is this computer's own, from an earlier installation. Choose "Start here" to keep using
          it.
        </p>
      ) : (
        <p class="join-state">{joinStateLine(attempt)}</p>
      )}
      {attempt.state === "approved" && <p class="join-state">Approved. Connecting this computer…</p>}
      {attempt.state === "found" && attempt.codeReady && !attempt.legacy && !attempt.ownHub && (
        <form
          class="join-code"
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => submitJoinCode(rid, code), "Kestiva couldn't connect with that code.");
          }}
        >
          <label>
            Type the 6-digit code
            <input
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              value={code}
              onInput={(e) => setCode((e.target as HTMLInputElement).value)}
            />
          </label>
          <button type="submit" class="primary" disabled={busy || !code.trim()}>
            Connect with this code
          </button>
          <p class="hint">Your sync server mailed it to {attempt.email}.</p>
        </form>
      )}
      {attempt.mode === "background" ? (
        <p class="join-state">
          The search goes on in the background for a day. Kestiva tells you when your sync server is found.
        </p>
      ) : (
        !joinEnded(attempt.state) &&
        attempt.state !== "approved" && (
          <div class="buttons join-wait">
            {attempt.mode !== "wait" ? (
              <button type="button" disabled={busy} onClick={() => run(() => waitForOtherDevice(rid), "Kestiva couldn't wait for your other device.")}>
                Keep waiting
              </button>
            ) : (
              <p class="hint">Waiting for your other device to approve, for up to a day.</p>
            )}
            <button type="button" disabled={busy} onClick={() => run(() => backgroundJoin(rid), "Kestiva couldn't go on looking in the background.")}>
              Continue in the background
            </button>
          </div>
        )
      )}
      <div class="buttons">
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            // A search in the background goes on after this view closes.
            if (attempt.mode !== "background") void cancelJoin(rid);
            setAttempt(null);
            setCode("");
            setError(null);
          }}
        >
          {joinEnded(attempt.state) || attempt.mode === "background" ? "Done" : "Cancel"}
        </button>
      </div>
      {error && <ErrorDetails error={error} />}
    </div>
  );
}
