// What the window's status line says while the sync server is out of
// reach: that it is, and what still works meanwhile, for as long as it
// lasts; nothing while it answers or while sync is off.
import { wordError } from "./errorwords";

export interface ReachFacts {
  enabled?: boolean;
  serverReachable?: boolean;
  // The engine's words for the failure (GetStatus's "reachError").
  reachError?: string;
}

export const outOfReachLine =
  "Can't reach your sync server. You can go on reading and writing here: your changes wait and go once it answers. " +
  "Kestiva tries again by itself.";

export function hubReachLine(st: ReachFacts | null | undefined): string | null {
  if (!st?.enabled || st.serverReachable !== false) return null;
  // A failure the engine has a sentence for (a lost session, a key to pair
  // again) does not pass by itself: its sentence says what to do.
  const own = st.reachError ? wordError(st.reachError) : null;
  if (own?.kind === "worded") return own.text;
  return outOfReachLine;
}
