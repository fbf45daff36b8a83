// One message as this computer stores it beside what its mail server says
// about it right now (flags and the raw source): for a user, or whoever
// helps them, finding out why a message looks wrong.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { Dialog } from "./Dialog";
import { type WordedError, wordError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

export interface EmailDebugInfo {
  email_id: string;
  account_id: number;
  account_email: string;
  provider: string;
  folder_id: number;
  folder_remote_name: string;
  folder_type?: string;
  uid: number;
  provider_message_id: string;
  rfc_message_id?: string;
  subject: string;
  timestamp: string;
  labels?: string[];
  local_is_read: boolean;
  local_is_important: boolean;
  local_is_done: boolean;
  local_is_deleted: boolean;
  local_has_attachment: boolean;
  server_is_read: boolean;
  server_is_flagged: boolean;
  server_state_ok: boolean;
  server_state_error?: string;
  local_body_plain?: string;
  local_body_html?: string;
  raw_rfc822?: string;
  raw_source_error?: string;
}

type State = { state: "loading" } | { state: "ready"; info: EmailDebugInfo } | { state: "error"; error: WordedError };

const yesNo = (b: boolean) => (b ? "yes" : "no");

function Rows(props: { rows: [string, string][] }) {
  return (
    <dl class="debug-fields">
      {props.rows.map(([k, v]) => (
        <div key={k} class="debug-field">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function Record(props: { info: EmailDebugInfo }) {
  const i = props.info;
  const stored: [string, string][] = [
    ["Account", `${i.account_email} (${i.provider}, id ${i.account_id})`],
    ["Folder", `${i.folder_remote_name}${i.folder_type ? ` (${i.folder_type})` : ""}, id ${i.folder_id}`],
    ["UID", String(i.uid)],
    ["Server id", i.provider_message_id],
    ["Message-ID", i.rfc_message_id ?? ""],
    ["Subject", i.subject],
    ["Date", i.timestamp],
    ["Labels", (i.labels ?? []).join(", ")],
    ["Read", yesNo(i.local_is_read)],
    ["Important", yesNo(i.local_is_important)],
    ["Done", yesNo(i.local_is_done)],
    ["Deleted", yesNo(i.local_is_deleted)],
    ["Attachments", yesNo(i.local_has_attachment)],
  ];
  return (
    <>
      <section aria-label="On this computer">
        <h3>On this computer</h3>
        <Rows rows={stored} />
      </section>
      <section aria-label="On the server">
        <h3>On the server</h3>
        {i.server_state_ok ? (
          <Rows
            rows={[
              ["Read", yesNo(i.server_is_read)],
              ["Flagged", yesNo(i.server_is_flagged)],
            ]}
          />
        ) : (
          <ErrorDetails class="server-state-error" error={wordError(i.server_state_error ?? "", "Kestiva couldn't ask the server about this message.")} />
        )}
      </section>
      <section aria-label="Raw source">
        <h3>Raw source</h3>
        {i.raw_rfc822 ? <pre class="raw-source">{i.raw_rfc822}</pre> : <ErrorDetails class="raw-source-error" error={wordError(i.raw_source_error ?? "", "Kestiva couldn't fetch the message's raw source.")} />}
      </section>
      {(i.local_body_plain || i.local_body_html) && (
        <section aria-label="Stored body">
          <h3>Stored body</h3>
          {i.local_body_plain && <pre class="stored-plain">{i.local_body_plain}</pre>}
          {i.local_body_html && <pre class="stored-html">{i.local_body_html}</pre>}
        </section>
      )}
    </>
  );
}

const debugFailed = "Kestiva couldn't read this message's details.";

function DebugDialog(props: { emailId: string; onClose: () => void }) {
  const [s, setS] = useState<State>({ state: "loading" });
  useEffect(() => {
    let live = true;
    call<EmailDebugInfo>("services.EmailService.GetEmailDebugInfo", props.emailId)
      .then((info) => live && setS(info && typeof info === "object" ? { state: "ready", info } : { state: "error", error: wordError("", debugFailed) }))
      .catch((e) => live && setS({ state: "error", error: worded(e, debugFailed) }));
    return () => {
      live = false;
    };
  }, [props.emailId]);
  return (
    <Dialog label="Message details" class="message-debug" onClose={props.onClose}>
      <h2>Message details</h2>
      {s.state === "loading" ? (
        <p class="loading" role="status">
          Asking the server…
        </p>
      ) : s.state === "error" ? (
        <ErrorDetails error={s.error} />
      ) : (
        <Record info={s.info} />
      )}
      <div class="dialog-buttons">
        <button type="button" onClick={props.onClose} data-autofocus>
          Close
        </button>
      </div>
    </Dialog>
  );
}

// The open message's "Details" control and the view it opens.
export function MessageDetails(props: { emailId: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" class="quiet message-details" aria-haspopup="dialog" onClick={() => setOpen(true)}>
        Details
      </button>
      {open && <DebugDialog emailId={props.emailId} onClose={() => setOpen(false)} />}
    </>
  );
}
