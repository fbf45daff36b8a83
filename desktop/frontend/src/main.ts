// Starts the page: theme, stores, their event subscriptions, then the window.
import { effect } from "@preact/signals";
import { h, render } from "preact";
import { onActionFailed, openConversation } from "./actions";
import { call } from "./api";
import { currentGroupId, loadAccounts, startAccountEvents } from "./stores/accounts";
import { loadPlaces, startListEvents } from "./stores/lists";
import { startComposeEvents } from "./stores/compose";
import { startSettingsEvents } from "./stores/settings";
import { loadTasks, startTaskEvents } from "./stores/tasks";
import { startOutboxEvents } from "./stores/outbox";
import { startSendMarkEvents } from "./stores/sendmarks";
import { startReaderEvents } from "./stores/reader";
import { loadAsks, loadDueMarks, startActionBoxEvents } from "./stores/actionbox";
import { startNewMailNotifications } from "./stores/newmail";
import { startUpdateEvents } from "./stores/update";
import { startWorkEvents } from "./stores/work";
import { startCrossDeviceEvents } from "./stores/crossdevice";
import { startCloudMirrorEvents } from "./stores/cloudmirror";
import { startDocumentEvents } from "./stores/documents";
import { startDebugForwarding } from "./debuglog";
import { startPoolWatch } from "./stores/monitoring";
import { startTargetEvents } from "./target";
import { loadTheme } from "./theme";
import { App } from "./ui/App";

// The back end's web-view watchdog counts on this heartbeat to tell a page
// that stopped running scripts from one that is merely hidden.
function heartbeat(): void {
  void call("shell.UILiveness.Ping", document.visibilityState === "hidden" ? "hidden" : "visible").catch(() => {});
}

// The sync loops start once, with the group in view, as soon as the page knows
// it (or with none when no account exists after a moment).
function startSyncOnce(): void {
  let started = false;
  const start = (group: number) => {
    if (started) return;
    started = true;
    void call("services.SyncService.StartAllSyncLoops", group).catch(() => {});
  };
  const fallback = setTimeout(() => start(0), 1500);
  effect(() => {
    const g = currentGroupId.value;
    if (g !== null) {
      clearTimeout(fallback);
      start(g);
    }
  });
}

function boot(): void {
  const root = document.getElementById("app");
  if (!root) return;
  void startDebugForwarding();
  startPoolWatch();
  startAccountEvents();
  startListEvents();
  startComposeEvents();
  startOutboxEvents();
  startReaderEvents();
  startSendMarkEvents();
  startTargetEvents();
  startActionBoxEvents();
  startSettingsEvents();
  startNewMailNotifications(openConversation);
  startUpdateEvents();
  startWorkEvents();
  startCrossDeviceEvents();
  startDocumentEvents();
  startCloudMirrorEvents();
  startTaskEvents(onActionFailed);
  void loadTheme();
  void loadTasks();
  let lastGroup: number | null = null;
  effect(() => {
    const g = currentGroupId.value;
    if (g !== null && g !== lastGroup) {
      lastGroup = g;
      void loadPlaces();
      void loadAsks();
      void loadDueMarks();
    }
  });
  void loadAccounts();
  startSyncOnce();
  render(h(App, {}), root);
  heartbeat();
  setInterval(heartbeat, 5000);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
