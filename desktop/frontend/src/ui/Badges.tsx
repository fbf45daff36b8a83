// The drawer's unread badges beyond the tabs': per account, per group, and
// the calendar tab's action that marks its mail read.
import { accounts, currentGroupId, groupAccounts, removedElsewhere } from "../stores/accounts";
import { calendarUnread, markCalendarRead, unreadByAccount } from "../stores/badges";
import { loadCounts, refreshList } from "../stores/lists";
import { notifyFailure } from "../stores/tasks";

// A group's unread mail: the sum of its accounts' counts.
export function GroupUnread(props: { groupId: number }) {
  const byAccount = unreadByAccount.value;
  const n = accounts.value.filter((a) => a.group_id === props.groupId).reduce((sum, a) => sum + (byAccount[a.id] ?? 0), 0);
  return n > 0 ? <span class="count">{n}</span> : null;
}

// Each account of the group in view with its unread count (and whether it
// syncs no more), when the group has more than one account (with one, the
// tabs and the status area say it all).
export function UnreadByAccount() {
  const list = groupAccounts.value;
  if (list.length < 2) return null;
  const byAccount = unreadByAccount.value;
  return (
    <ul class="places account-unread" role="list" aria-label="Unread by account">
      {list.map((a) => {
        const n = byAccount[a.id] ?? 0;
        return (
          <li key={a.id} class={"account-badge" + (n > 0 ? " unread" : "")} data-account-id={a.id}>
            <span class="name">{a.email}</span>
            {removedElsewhere(a) && <span class="hint">not syncing</span>}
            {n > 0 && (
              <span class="count" aria-label={`${n} unread`}>
                {n}
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function CalendarTabRead() {
  if (calendarUnread.value <= 0 || currentGroupId.value === null) return null;
  return (
    <button
      type="button"
      class="quiet mark-tab-read"
      title="Mark the calendar tab's mail read"
      onClick={() =>
        void markCalendarRead().then(
          () => {
            void loadCounts();
            void refreshList();
          },
          (e) => notifyFailure(e, "Kestiva couldn't mark the calendar mail read."),
        )
      }
    >
      Mark read
    </button>
  );
}
