// The page's side of the bridge. The shell injects window.kestiva into the
// top frame before any page script runs; everything here goes through it.

export type EventHandler<T = unknown> = (payload: T) => void;

interface KestivaBridge {
  callByID(id: number, args: unknown[]): Promise<unknown>;
  callByName(name: string, args: unknown[]): Promise<unknown>;
  on(name: string, fn: EventHandler<any>): () => void;
  // The frame that mail HTML is shown in: sandboxed, no script, no app origin.
  mailFrame(html: string): HTMLIFrameElement;
  dragWindow(): void;
  toggleMaximise(): void;
  minimiseWindow(): void;
  closeWindow(): void;
}

declare global {
  interface Window {
    kestiva?: KestivaBridge;
  }
}

function bridge(): KestivaBridge {
  if (!window.kestiva) throw new Error("not running inside the Kestiva window");
  return window.kestiva;
}

// Calls a bound method by its id (see generated/bindings.ts). A failed call
// rejects with an Error whose message is the back end's error text.
export function callByID(id: number, args: unknown[]): Promise<unknown> {
  return bridge().callByID(id, args);
}

export function callByName(name: string, args: unknown[]): Promise<unknown> {
  return bridge().callByName(name, args);
}

// Subscribes to an event from the back end; returns the unsubscribe function.
export function onEvent<T = unknown>(name: string, fn: EventHandler<T>): () => void {
  return bridge().on(name, fn as EventHandler<any>);
}
