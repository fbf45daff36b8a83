// A click on a desktop notification of new mail opens its conversation
// (the shell reports it as "notification:open"). The notices themselves are
// raised by the back end as new mail is stored: VIP mail, security codes
// and the tabs whose notify switch is on, one batch under one cap.
import { on } from "../events";
import type { Email } from "./lists";
import { rowToOpen } from "./reader";

// `open` opens a conversation as the list does (actions.ts).
export function startNewMailNotifications(open: (e: Email) => void): void {
  on("notification:open", (p) => {
    const id = typeof p.emailId === "string" ? p.emailId : "";
    if (!id) return;
    void rowToOpen(id)
      .then((e) => {
        if (e) open(e);
      })
      .catch(() => {});
  });
}
