// Which notices the window shows, and which of them have become untrue.
//
// The strip shows the newest few and says how many more there are; the
// user opens the rest. A notice about a send says what that send was when
// it was raised (failed, or being sent); once a read of the send states
// finds the send otherwise (cancelled back to Drafts, sent after all, sent
// again, discarded), the notice no longer holds and goes.

// How many notices the strip shows while its rest is closed.
export const shownNotices = 3;

export interface NoticeView<T> {
  shown: T[];
  // How many the strip does not show.
  more: number;
}

// The newest `limit` of the notices (oldest first, as they stand in the
// strip), or all of them when the user opened the rest.
export function noticeView<T>(list: readonly T[], open: boolean, limit: number = shownNotices): NoticeView<T> {
  if (open || list.length <= limit) return { shown: [...list], more: 0 };
  return { shown: list.slice(list.length - limit), more: list.length - limit };
}

// The words of the control that opens the rest.
export function moreNoticesLabel(more: number): string {
  return more === 1 ? "1 more notice" : `${more} more notices`;
}

// What a notice says about a send: its Message-ID, and the state the send
// was in when the notice was raised ("" for a send the outbox did not list
// then).
export interface AboutSend {
  id: number;
  send?: string;
  sendState?: string;
}

export interface SendReport {
  messageId: string;
  state: string;
}

// The notices that a read of the send states finds untrue: it asked about
// the sends in `asked`, got `reported`, and began when the notices'
// sequence stood at `since` (a notice raised after that may tell of a
// change the read did not see, and waits for the next read). A send asked
// about that is not reported any more, or is in another state than its
// notice says, has changed since. A send no longer followed at all is
// settled too: no read will ever ask about it again.
export function untrueSendNotices(
  list: readonly AboutSend[],
  reported: readonly SendReport[],
  asked: ReadonlySet<string>,
  followed: ReadonlySet<string>,
  since: number,
): Set<number> {
  const states = new Map<string, string>();
  for (const r of reported) states.set(r.messageId, r.state);
  const out = new Set<number>();
  for (const n of list) {
    if (!n.send || n.id > since) continue;
    if (asked.has(n.send)) {
      if ((states.get(n.send) ?? "") !== (n.sendState ?? "")) out.add(n.id);
    } else if (!followed.has(n.send)) {
      out.add(n.id);
    }
  }
  return out;
}

// The failures of sends that the user dismissed, by Message-ID with their
// words: the same failure told again while its send has not changed is not
// shown again. A change of the send (a read that finds it other than
// failed, the user's retry, a cancel, a new send of it) forgets it, so a
// new failure after that is told. Each is noted with the notices' sequence
// at the dismissal, so that a read begun before it does not forget it on
// what it saw earlier. Bounded: the oldest are forgotten first.
export class DismissedFailures {
  private readonly said = new Map<string, { text: string; at: number }>();

  constructor(private readonly limit = 200) {}

  note(send: string, text: string, at: number): void {
    this.said.delete(send);
    this.said.set(send, { text, at });
    while (this.said.size > this.limit) {
      const oldest = this.said.keys().next().value;
      if (oldest === undefined) break;
      this.said.delete(oldest);
    }
  }

  holds(send: string, text: string): boolean {
    return this.said.get(send)?.text === text;
  }

  forget(send: string): void {
    this.said.delete(send);
  }

  // After a read begun at `since`: a send asked about that is no longer
  // failed has changed.
  settle(reported: readonly SendReport[], asked: ReadonlySet<string>, since: number): void {
    const failed = new Set(reported.filter((r) => r.state === "failed").map((r) => r.messageId));
    for (const [send, d] of [...this.said]) {
      if (d.at <= since && asked.has(send) && !failed.has(send)) this.said.delete(send);
    }
  }
}
