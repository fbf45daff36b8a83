// What a screen says when what it shows or does needs a sync server and
// this computer has none yet: the sentence, and the way to set one up.
import { openSettings } from "../stores/settings";

export function NeedsSyncServer(props: { text: string; onClose?: () => void }) {
  return (
    <div class="needs-sync-server" role="note">
      <p>{props.text}</p>
      <div class="buttons">
        <button type="button" class="primary" onClick={() => openSettings("sync")}>
          Set up a sync server
        </button>
        {props.onClose && (
          <button type="button" onClick={props.onClose}>
            Close
          </button>
        )}
      </div>
    </div>
  );
}
