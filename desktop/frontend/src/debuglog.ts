// Forwards the page's own diagnostics to the program's log when the program
// runs with its debug switch on: console errors and warnings, uncaught
// errors and rejections, and a page that keeps re-rendering itself. With the
// switch off nothing is hooked, so the page pays nothing.
import { options } from "preact";
import { call } from "./api";
import { LineLimiter, RenderLoopWatch, argsText, askDebugEnabled } from "./logic/debuglog";

const svc = "services.EmailService.";

export async function startDebugForwarding(): Promise<boolean> {
  const on = await askDebugEnabled(
    () => call<boolean>(svc + "DebugEnabled"),
    (ms) => new Promise((r) => setTimeout(r, ms)),
  );
  if (!on) return false;
  const limiter = new LineLimiter(() => Date.now());
  const send = (source: string, message: string) => {
    for (const l of limiter.admit(source, message)) {
      // A failed write is not reported again: that could feed itself.
      void call(svc + "DebugLog", l.source, l.message).catch(() => {});
    }
  };

  for (const [name, source] of [
    ["error", "error"],
    ["warn", "warn"],
  ] as const) {
    const original = console[name].bind(console);
    console[name] = (...args: unknown[]) => {
      original(...args);
      send(source, argsText(args));
    };
  }
  window.addEventListener("error", (ev) => {
    const where = ev.filename ? ` (${ev.filename}:${ev.lineno}:${ev.colno})` : "";
    const stack = ev.error instanceof Error && ev.error.stack ? "\n" + ev.error.stack : "";
    send("window.error", `${ev.message}${where}${stack}`);
  });
  window.addEventListener("unhandledrejection", (ev) => {
    send("window.error", "unhandled rejection: " + argsText([ev.reason]));
  });

  // Preact asks this hook once per queued render pass.
  const watch = new RenderLoopWatch(() => performance.now());
  const defer = options.debounceRendering ?? ((cb: () => void) => void Promise.resolve().then(cb));
  options.debounceRendering = (cb) => {
    const n = watch.tick();
    if (n !== null) send("render-loop", `more than ${n - 1} render passes within one second`);
    defer(cb);
  };
  return true;
}
