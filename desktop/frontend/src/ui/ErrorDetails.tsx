// A failure as the window shows it: the sentence that says it in words,
// and the back end's own text under "Details" when it differs. Every place
// that shows an error shows it through here.
import type { ComponentChildren } from "preact";

export interface ShownError {
  text: string;
  raw: string;
}

// A block of its own by default; `inline` puts it in a line of text (a
// notice, a status line, beside a button). `children` come after the
// sentence (a "Try again" button).
export function ErrorDetails(props: { error: ShownError; inline?: boolean; class?: string; children?: ComponentChildren }) {
  const e = props.error;
  if (props.inline) {
    return (
      <span class={"error" + (props.class ? " " + props.class : "")}>
        {e.text}
        {props.children}
        <RawDetails raw={e.raw} shown={e.text} />
      </span>
    );
  }
  return (
    <div class={"error-box" + (props.class ? " " + props.class : "")} role="alert">
      <p class="error">{e.text}</p>
      {props.children}
      <RawDetails raw={e.raw} shown={e.text} />
    </div>
  );
}

// The error as the server or the program gave it, folded away under
// "Details" beside the sentence that was shown.
export function RawDetails(props: { raw?: string; shown?: string; class?: string }) {
  if (!props.raw || props.raw === props.shown) return null;
  return (
    <details class={"details" + (props.class ? " " + props.class : "")}>
      <summary>Details</summary>
      <code class="detail raw-error">{props.raw}</code>
    </details>
  );
}
