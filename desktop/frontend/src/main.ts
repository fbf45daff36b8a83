// The first page: shows which build is running. Later screens grow from here.
import { onEvent } from "./bridge";
import { shell } from "./generated/bindings";

interface BuildInfo {
  version: string;
  channel: string;
  installKind: string;
  platform: string;
}

function text(id: string, value: string): void {
  const el = document.getElementById(id);
  if (el) el.textContent = value;
}

async function showBuild(): Promise<void> {
  try {
    const info = (await shell.AppInfo.Version()) as BuildInfo;
    text("version", info.version);
    text("channel", info.channel);
    text("install-kind", info.installKind);
    text("platform", info.platform);
  } catch (e) {
    text("status", e instanceof Error ? e.message : String(e));
  }
}

// The back end's web-view watchdog counts on this heartbeat to tell a page
// that stopped running scripts from one that is merely hidden.
function heartbeat(): void {
  void shell.UILiveness.Ping(document.visibilityState === "hidden" ? "hidden" : "visible").catch(() => {});
}

document.addEventListener("DOMContentLoaded", () => {
  onEvent("kestiva:files-dropped", () => text("status", "files dropped"));
  void showBuild();
  heartbeat();
  setInterval(heartbeat, 5000);
});
