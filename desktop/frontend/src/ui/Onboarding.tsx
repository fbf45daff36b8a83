// Adding an account: the address and password first; the server settings are
// looked up and only asked for when nothing is published for the domain.
// The same form signs this computer in to an account it holds without a
// sign-in of its own, its address given.
import { useState } from "preact/hooks";
import { errorText } from "../api";
import { type FormError, errorOutcome, wordFormError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";
import {
  type Account,
  addPasswordAccount,
  lookupSettings,
  reSignIn,
  signInHere,
  signInWith,
  signsInWithPassword,
  type ServerSettings,
} from "../stores/accounts";
import { dismissCleanStart, logOnboarding, syncStatus } from "../stores/localhub";

type Step = "address" | "manual" | "busy";

interface Manual {
  imapHost: string;
  imapPort: string;
  smtpHost: string;
  smtpPort: string;
}

const serverFields: { key: keyof Manual; name: string; label: string; port: boolean }[] = [
  { key: "imapHost", name: "imap_host", label: "IMAP server", port: false },
  { key: "imapPort", name: "imap_port", label: "Port", port: true },
  { key: "smtpHost", name: "smtp_host", label: "SMTP server", port: false },
  { key: "smtpPort", name: "smtp_port", label: "Port", port: true },
];

function port(v: string, fallback: number): number {
  const n = Number.parseInt(v, 10);
  return Number.isInteger(n) && n > 0 && n < 65536 ? n : fallback;
}

export function AddAccount(props: { onCancel?: () => void; keep?: Account }) {
  const keep = props.keep;
  const [address, setAddress] = useState(keep?.email ?? "");
  const [password, setPassword] = useState("");
  const [step, setStep] = useState<Step>("address");
  const [status, setStatus] = useState("");
  const [error, setError] = useState<FormError | null>(null);
  // An account kept here starts from the servers it has.
  const [manual, setManual] = useState<Manual>({
    imapHost: keep?.imap_host ?? "",
    imapPort: String(keep?.imap_port || 993),
    smtpHost: keep?.smtp_host ?? "",
    smtpPort: String(keep?.smtp_port || 465),
  });
  const [found, setFound] = useState<ServerSettings | null>(null);
  const [showServers, setShowServers] = useState(false);
  const toManual = () => {
    setShowServers(true);
    setStep("manual");
  };

  const finish = async (settings: ServerSettings) => {
    setStatus("Checking the connection…");
    if (keep) {
      await signInHere(keep, password, settings);
      props.onCancel?.();
      return;
    }
    // The last step: the mailbox is being prepared, so the notice has done
    // its work.
    logOnboarding("onboarding: adding " + address.trim() + " with a password");
    if (syncStatus.value?.cleanStartBackup) void dismissCleanStart();
    await addPasswordAccount(address.trim(), password, settings);
    props.onCancel?.();
  };

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setError(null);
    const back = step;
    let looked = found;
    setStep("busy");
    try {
      if (back === "manual") {
        await finish({
          imap_host: manual.imapHost.trim(),
          imap_port: port(manual.imapPort, 993),
          smtp_host: manual.smtpHost.trim(),
          smtp_port: port(manual.smtpPort, 465),
        });
        return;
      }
      setStatus("Looking up the mail servers…");
      const settings = await lookupSettings(address.trim());
      if (!settings) {
        setStatus("");
        toManual();
        return;
      }
      looked = settings;
      setFound(settings);
      setManual({
        imapHost: settings.imap_host,
        imapPort: String(settings.imap_port),
        smtpHost: settings.smtp_host,
        smtpPort: String(settings.smtp_port),
      });
      await finish(settings);
    } catch (e) {
      const tried =
        back === "manual"
          ? { imap: manual.imapHost, smtp: manual.smtpHost }
          : { imap: looked?.imap_host, smtp: looked?.smtp_host };
      const explained = wordFormError(errorText(e), tried, "Kestiva couldn't add the account with these settings.", errorOutcome(e));
      setError(explained);
      setStatus("");
      // A refused login with looked-up settings may need other servers: let
      // the user see and change them.
      if (back === "manual" || looked) toManual();
      else setStep("address");
      if (explained.field) {
        const name = explained.field;
        setTimeout(() => document.querySelector<HTMLInputElement>(`form.add-account input[name=${name}]`)?.focus(), 0);
      }
    }
  };

  const oauth = async (provider: "google" | "microsoft") => {
    setError(null);
    setStep("busy");
    setStatus("Waiting for the sign-in in your browser…");
    try {
      if (keep) await reSignIn(keep);
      else await signInWith(provider, address.trim());
      props.onCancel?.();
    } catch (e) {
      setError({ ...worded(e, "Kestiva couldn't finish the sign-in."), field: null });
      setStep("address");
    }
    setStatus("");
  };

  const busy = step === "busy";
  // A kept account signs in its own way only: through its provider's
  // browser sign-in, or with its password.
  const withPassword = !keep || signsInWithPassword(keep);
  const providers: { id: "google" | "microsoft"; label: string }[] = [
    { id: "google", label: "Sign in with Google" },
    { id: "microsoft", label: "Sign in with Microsoft" },
  ];
  const shown = !keep ? providers : withPassword ? [] : providers.filter((p) => (p.id === "google") === (keep.provider === "gmail"));
  return (
    <form class="add-account" onSubmit={submit} aria-labelledby="add-account-title">
      <h1 id="add-account-title">{keep ? `Sign in to ${keep.email} on this computer` : "Add your email account"}</h1>
      {keep && <p class="hint">Its mail on this computer stays; Kestiva then syncs it from your mail server.</p>}
      {shown.length > 0 && (
        <div class="oauth">
          {shown.map((p) => (
            <button key={p.id} type="button" disabled={busy} onClick={() => oauth(p.id)}>
              {p.label}
            </button>
          ))}
        </div>
      )}
      {!keep && <p class="or">or with a password</p>}
      <label>
        Email address
        <input
          type="email"
          name="address"
          autoComplete="email"
          spellcheck={false}
          required
          value={address}
          disabled={busy}
          readOnly={!!keep}
          onInput={(e) => setAddress(e.currentTarget.value)}
        />
      </label>
      {withPassword && (
        <label>
          Password
          <input
            type="password"
            name="password"
            autoComplete="current-password"
            aria-invalid={error?.field === "password" ? true : undefined}
            required
            value={password}
            disabled={busy}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
      )}
      {showServers ? (
        <fieldset class="servers" disabled={busy}>
          <legend>Server settings</legend>
          {!found && <p class="hint">No settings are published for this domain. Enter your provider's servers.</p>}
          {serverFields.map((f) => (
            <label key={f.key} class={f.port ? "port" : undefined}>
              {f.label}
              <input
                name={f.name}
                spellcheck={false}
                aria-invalid={error?.field === f.name ? true : undefined}
                required={!f.port}
                inputMode={f.port ? "numeric" : undefined}
                value={manual[f.key]}
                onInput={(e) => setManual({ ...manual, [f.key]: e.currentTarget.value })}
              />
            </label>
          ))}
        </fieldset>
      ) : null}
      {error && <ErrorDetails error={error} />}
      <p class="status" role="status">
        {status}
      </p>
      <div class="buttons">
        {props.onCancel && (
          <button type="button" onClick={props.onCancel} disabled={busy}>
            Cancel
          </button>
        )}
        {withPassword && (
          <button type="submit" class="primary" disabled={busy}>
            {step === "manual" ? "Connect" : "Continue"}
          </button>
        )}
      </div>
    </form>
  );
}
