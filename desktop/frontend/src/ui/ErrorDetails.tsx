// A server error as the forms show it: the sentence for its kind, and the
// server's own words under "Details" when they differ.
import type { ExplainedError } from "../logic/errors";

export function ErrorDetails(props: { error: ExplainedError }) {
  const e = props.error;
  return (
    <div class="error-box" role="alert">
      <p class="error">{e.text}</p>
      {e.raw !== e.text && (
        <details>
          <summary>Details</summary>
          <code class="raw-error">{e.raw}</code>
        </details>
      )}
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
