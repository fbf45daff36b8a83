// What the sync entry screen knows before the user answers its question:
// whether this computer took part in sync before (and the sign of it),
// whether a sync server address is set here, and how many devices that
// server links. A device that synced before is about to rejoin, not start
// over, and the screen says so.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { on } from "../events";
import { entryFactLines, type SyncEntryInfo } from "../logic/syncsetup";

export function SyncEntryFacts() {
  const [info, setInfo] = useState<SyncEntryInfo | null>(null);
  useEffect(() => {
    let alive = true;
    const load = () =>
      void call<SyncEntryInfo>("services.CrossDeviceSyncService.SyncEntry")
        .then((i) => alive && setInfo(i && typeof i === "object" ? i : null))
        .catch(() => alive && setInfo(null));
    load();
    const off = on("setup:changed", load);
    return () => {
      alive = false;
      off();
    };
  }, []);
  const lines = entryFactLines(info);
  if (!lines.length) return null;
  return (
    <ul class="xdevice-entry-facts" aria-label="What this computer knows">
      {lines.map((l) => (
        <li key={l}>{l}</li>
      ))}
    </ul>
  );
}
