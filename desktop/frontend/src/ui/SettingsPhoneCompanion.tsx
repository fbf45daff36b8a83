// Settings › Phone, the companion: the switch, what is paired, the pairing
// QR code with its link, which computer answers the phone, and an update
// of the phone's glance now.
import qrcode from "qrcode-generator";
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { phonePairLink } from "../logic/phone";
import { RawDetails } from "./ErrorDetails";
import { ErrorLine, Panel, useAction } from "./SettingsParts";

interface LumbetStatus {
  enabled: boolean;
  phonesPaired: number;
  paired: boolean;
  hasKey: boolean;
  pairUrl: string;
  answering: boolean;
  responderName: string;
  pairPin: string;
  // Why a pairing link would not reach this computer's sync server, the
  // relay's own reason and what to do; empty when it would.
  pairProblem?: string;
  pairProblemDetail?: string;
  pairProblemAdvice?: string;
}

const svc = "services.LumbetService.";

function QRCode(props: { text: string }) {
  const qr = qrcode(0, "M");
  qr.addData(props.text);
  qr.make();
  // The SVG is drawn from our own link text by the library.
  return <div class="phone-qr" aria-label="Pairing QR code" dangerouslySetInnerHTML={{ __html: qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true }) }} />;
}

export function PhoneCompanion() {
  const [status, setStatus] = useState<LumbetStatus | null>(null);
  const [code, setCode] = useState("");
  const [copied, setCopied] = useState(false);
  const [busy, error, run] = useAction();
  const load = () =>
    call<LumbetStatus>(svc + "LumbetStatus").then((s) => setStatus(s && typeof s === "object" ? s : null));
  useEffect(() => {
    void load().catch(() => setStatus(null));
  }, []);
  const act = (fn: () => Promise<unknown>) => run(async () => {
    await fn();
    await load();
  });
  const blocked = status?.pairProblem ? status : null;
  // The hub registers with the relay again by itself: the screen follows.
  useEffect(() => {
    if (!blocked) return;
    const t = setInterval(() => void load().catch(() => undefined), 5000);
    return () => clearInterval(t);
  }, [!!blocked]);
  const link = status && !blocked ? phonePairLink(status.pairUrl, code, status.pairPin) : null;
  // A code is made only while a link would lead somewhere: while the relay
  // is out of reach the button is off, the reason beside it, and "Try
  // again now" asks the relay again.
  const pair = () =>
    act(async () => {
      setCode(await call<string>(svc + "GenerateLumbetPairCode"));
    });
  return (
    <Panel title="Phone companion">
      <label class="phone-switch">
        <input
          type="checkbox"
          checked={!!status?.enabled}
          disabled={busy || !status}
          onChange={(e) => void act(() => call(svc + ((e.target as HTMLInputElement).checked ? "EnableLumbet" : "DisableLumbet")))}
        />{" "}
        Use the phone companion
      </label>
      {status && (
        <ul class="phone-facts">
          <li class="phone-phones">
            {status.phonesPaired === 1 ? "1 phone paired" : `${status.phonesPaired} phones paired`}
          </li>
          <li class="phone-hub">{status.paired ? "Paired with your hub" : "Not paired with a hub yet"}</li>
          <li class="phone-key">{status.hasKey ? "This computer holds your data key" : "No data key on this computer yet"}</li>
        </ul>
      )}
      <div class="phone-pairing">
        {blocked && (
          <div class="phone-unreachable" role="alert">
            <p class="phone-unreachable-why" id="phone-unreachable-why">
              {blocked.pairProblem}
            </p>
            {blocked.pairProblemAdvice && <p class="phone-unreachable-advice">{blocked.pairProblemAdvice}</p>}
            <RawDetails raw={blocked.pairProblemDetail} class="phone-unreachable-reason" />
            <button type="button" disabled={busy} onClick={() => void act(() => call(svc + "RetryRelayRegistration"))}>
              Try again now
            </button>
          </div>
        )}
        <button
          type="button"
          class="phone-pair"
          disabled={busy || !status || !!blocked}
          aria-describedby={blocked ? "phone-unreachable-why" : undefined}
          title={blocked ? blocked.pairProblem : undefined}
          onClick={() => void pair()}
        >
          Pair a phone
        </button>
        {code && (
          <p class="phone-code">
            Code: <code>{code}</code>
          </p>
        )}
        {code && !link && !blocked && <p class="hint phone-no-link">The hub's key is not pinned yet, so there is no pairing link.</p>}
        {link && (
          <>
            <QRCode text={link} />
            <p class="phone-link">
              <input type="text" readOnly value={link} size={48} />{" "}
              <button
                type="button"
                onClick={() =>
                  void navigator.clipboard.writeText(link).then(
                    () => setCopied(true),
                    () => setCopied(false),
                  )
                }
              >
                {copied ? "Copied" : "Copy link"}
              </button>
            </p>
          </>
        )}
      </div>
      <div class="phone-responder">
        <p class="phone-answering">
          {status?.answering ? "This computer answers the phone" : status?.responderName ? `${status.responderName} answers the phone` : ""}
        </p>
        <button type="button" disabled={busy || !!status?.answering} onClick={() => void act(() => call(svc + "ClaimLumbetResponder"))}>
          Answer the phone from this computer
        </button>{" "}
        <button type="button" disabled={busy} onClick={() => void act(() => call(svc + "PushLumbetNow"))}>
          Send update now
        </button>
      </div>
      <ErrorLine error={error} />
    </Panel>
  );
}
