// The updater's status for the banner, the settings and their actions. The
// status is read again on every "update:" event; progress events only move
// the counters. A refused action keeps the back end's words until the next
// action.
import { signal } from "@preact/signals";
import { call, isBound } from "../api";
import { on } from "../events";
import { type BannerAction, type UpdateStatus, asStatus, installedCheckDue } from "../logic/update";
import { type WordedError, worded } from "../logic/errorwords";

export const updateStatus = signal<UpdateStatus | null>(null);
export const updateBusy = signal(false);
export const updateError = signal<WordedError | null>(null);

const S = "services.UpdateService.";

export async function loadUpdateStatus(): Promise<void> {
  if (!isBound(S + "Status")) return;
  updateStatus.value = asStatus(await call(S + "Status"));
}

// The action is over, and its buttons free again, once the status it left
// is read: freed before, they sit beside the last action's status (an
// "available" beside a check the server's list was refused by).
async function act(fn: () => Promise<unknown>, failed: string): Promise<void> {
  updateBusy.value = true;
  updateError.value = null;
  try {
    try {
      const got = await fn();
      if (got && typeof got === "object") updateStatus.value = asStatus(got);
    } catch (e) {
      updateError.value = worded(e, failed);
    }
    await loadUpdateStatus().catch(() => {});
  } finally {
    updateBusy.value = false;
  }
}

export const checkForUpdates = () => act(() => call(S + "CheckNow"), "Kestiva couldn't check for updates.");

export function runBannerAction(a: BannerAction): Promise<void> {
  switch (a) {
    case "download":
      return act(() => call(S + "DownloadUpdate"), "Kestiva couldn't download the update.");
    case "cancel":
      return act(() => call(S + "CancelDownload"), "Kestiva couldn't stop the download.");
    case "apply":
      return act(() => call(S + "ApplyAndRestart"), "Kestiva couldn't install the update.");
    case "install":
      return act(() => call(S + "InstallAndRestart"), "Kestiva couldn't install the update.");
    case "restart":
      return act(() => call(S + "RestartToUpdate"), "Kestiva couldn't restart to update.");
    case "show-file":
      return act(() => call(S + "ShowDownloadedUpdate"), "Kestiva couldn't show the downloaded update.");
    case "check":
      return checkForUpdates();
  }
}

export async function setAutoCheck(on: boolean): Promise<void> {
  await call(S + "SetAutoCheck", on);
  await loadUpdateStatus();
}

// The usage ping's switch, a device setting: off only for "0", "no",
// "off" or "false".
export const usagePingOn = signal<boolean | null>(null);

export async function loadUsagePing(): Promise<void> {
  const v = await call<string>("services.SettingsService.GetSetting", "device", "usage_ping.enabled");
  usagePingOn.value = !["0", "no", "off", "false"].includes(String(v ?? "").trim().toLowerCase());
}

export async function setUsagePing(on: boolean): Promise<void> {
  await call("services.SettingsService.SetSetting", "device", "usage_ping.enabled", on ? "1" : "0");
  await loadUsagePing();
}

let lastInstalledCheck: number | null = null;

// A newer version installed underneath the program is noticed when the
// window gains focus, at most once a minute.
function checkInstalledOnFocus(): void {
  const now = Date.now();
  if (!installedCheckDue(lastInstalledCheck, now) || !isBound(S + "CheckInstalledVersion")) return;
  lastInstalledCheck = now;
  void call(S + "CheckInstalledVersion")
    .then((s) => (updateStatus.value = asStatus(s)))
    .catch(() => {});
}

export function startUpdateEvents(): void {
  const reload = () => void loadUpdateStatus().catch(() => {});
  for (const name of ["update:available", "update:ready", "update:changed", "update:restart-needed"] as const) {
    on(name, reload);
  }
  on("update:progress", (p) => {
    const s = updateStatus.value;
    if (!s) return reload();
    const received = typeof p.received === "number" ? p.received : s.received;
    const total = typeof p.total === "number" ? p.total : s.total;
    // The first progress of an automatic download comes before any other
    // event: the status then still says "checking".
    if (s.state !== "downloading") return reload();
    updateStatus.value = { ...s, received, total };
  });
  window.addEventListener("focus", checkInstalledOnFocus);
  reload();
}
