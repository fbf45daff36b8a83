// The warm-up of the body of the message the user is about to open.

// A sync server that defers a warm-up answers "sync server busy: body
// prefetch deferred", with " (retry after Ns)" when it says how long to
// wait: the milliseconds to wait before asking again, or null when the
// error is another one (asking again would fail the same way).
export function warmRetryAfterMs(error: string): number | null {
  if (!error.includes("sync server busy")) return null;
  const m = /retry after (\d+)s/.exec(error);
  const seconds = m ? Number(m[1]) : 5;
  return Math.min(Math.max(seconds, 1), 600) * 1000;
}
