// The Connectors settings: the group's MCP servers, the catalogue, and the
// tools of each connector. Changes go straight to the back end; a refusal
// comes back as an Error in the back end's own words.
import { signal } from "@preact/signals";
import { call } from "../api";
import type { CatalogEntry, ConnectorInfo, ConnectorTool } from "../logic/connectors";

const svc = "services.MCPService.";

export const connectors = signal<ConnectorInfo[]>([]);
export const catalogue = signal<CatalogEntry[]>([]);
export const tools = signal<Record<string, ConnectorTool[]>>({});

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export async function loadConnectors(group: number): Promise<void> {
  connectors.value = asList<ConnectorInfo>(await call(svc + "ConfiguredServers", group));
}

export async function loadCatalogue(): Promise<void> {
  if (catalogue.value.length > 0) return;
  catalogue.value = asList<CatalogEntry>(await call(svc + "RegistryServers"));
}

// Opens the browser for the sign-in and resolves once the server is
// connected (the back end waits up to three minutes for the browser).
export async function connect(groups: number[], name: string, endpoint: string, clientId = "", clientSecret = "") {
  await call(svc + "ConnectServer", groups, name, endpoint, clientId, clientSecret);
  await loadConnectors(groups[0]);
}

export async function addHTTP(group: number, name: string, endpoint: string, apiKey: string) {
  await call(svc + "AddHTTPServer", group, name, endpoint, apiKey);
  await loadConnectors(group);
}

export async function addLocal(group: number, name: string, command: string, args: string[], env: Record<string, string>) {
  await call(svc + "AddLocalServer", group, name, command, args, env);
  await loadConnectors(group);
}

export async function approve(group: number, name: string) {
  await call(svc + "ApproveLocalServer", group, name);
  await loadConnectors(group);
}

export async function disconnect(group: number, name: string) {
  await call(svc + "DisconnectServer", group, name);
  const next = { ...tools.value };
  delete next[name];
  tools.value = next;
  await loadConnectors(group);
}

export async function setGroups(group: number, name: string, groups: number[]) {
  await call(svc + "SetServerGroups", name, groups);
  await loadConnectors(group);
}

export async function loadTools(group: number, name: string): Promise<void> {
  const list = asList<ConnectorTool>(await call(svc + "ServerToolCatalog", group, name));
  tools.value = { ...tools.value, [name]: list };
}

export async function setAllowed(group: number, name: string, allowed: string[]) {
  await call(svc + "SetAllowedTools", group, name, allowed);
  await loadTools(group, name);
}
