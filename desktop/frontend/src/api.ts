// The page's one door to the back end: every call goes through the generated
// client. Methods that the back end has not bound yet are sent by their
// qualified name, so the user sees the back end's own refusal instead of a
// page that silently does nothing.
import { callByName } from "./bridge";
import * as client from "./generated/bindings";

type Method = (...args: any[]) => Promise<any>;

export function method(qualified: string): Method {
  const [pkg, service, name] = qualified.split(".");
  const bound = (client as Record<string, any>)[pkg]?.[service]?.[name];
  if (typeof bound === "function") return bound as Method;
  return (...args: unknown[]) => callByName(qualified, args);
}

// Whether the back end binds the method: a view whose methods are absent says
// so instead of offering what cannot work.
export function isBound(qualified: string): boolean {
  const [pkg, service, name] = qualified.split(".");
  return typeof (client as Record<string, any>)[pkg]?.[service]?.[name] === "function";
}

export function call<T = any>(qualified: string, ...args: unknown[]): Promise<T> {
  return method(qualified)(...args) as Promise<T>;
}

// The back end's error text as it worded it (for Details and for telling
// one failure from another; logic/errorwords.ts words it for the user).
export { errorText } from "./logic/errorwords";
