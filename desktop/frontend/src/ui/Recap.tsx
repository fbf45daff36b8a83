// "Today's recap": the group's model's Markdown recap of today's inbox
// mail, with how many of today's conversations it covers and its scope.
import { signal } from "@preact/signals";
import { call } from "../api";
import { currentGroupId } from "../stores/accounts";
import { Markdown } from "./Markdown";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface InboxSummary {
  summary: string;
  considered: number;
  total: number;
  scope: string;
  partial: boolean;
  model: string;
}

const recap = signal<InboxSummary | null>(null);
const recapBusy = signal(false);
const recapError = signal<WordedError | null>(null);

async function loadRecap(refresh: boolean): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  recapBusy.value = true;
  recapError.value = null;
  try {
    recap.value = await call<InboxSummary>("services.EmailAskService.SummarizeInbox", group, refresh);
  } catch (e) {
    recapError.value = worded(e, "Kestiva couldn't write the recap.");
  } finally {
    recapBusy.value = false;
  }
}

export function Recap() {
  const r = recap.value;
  return (
    <section class="recap" aria-label="Today's recap">
      <h3>
        Today's recap{" "}
        <button type="button" onClick={() => void loadRecap(r !== null)} disabled={recapBusy.value}>
          {recapBusy.value ? "Writing…" : r ? "Write again" : "Write"}
        </button>
      </h3>
      {recapError.value && <ErrorDetails error={recapError.value} />}
      {r && (
        <>
          <p class="recap-count">
            {r.total === 0 ? "No mail today" : `${r.considered} of ${r.total}`} · {r.scope}
          </p>
          {r.summary && <Markdown text={r.summary} class="recap-text" />}
        </>
      )}
    </section>
  );
}
