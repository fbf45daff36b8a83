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
