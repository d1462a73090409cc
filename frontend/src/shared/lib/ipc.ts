// The page's side of the native command channel. The desktop shell injects
// `window.__VLM_IPC__` into every page before any page script runs; outside the desktop window
// (a plain browser, the test environment) it is absent unless a test installs a replacement.

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type Unlisten = () => void;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface NativeIpc {
  invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

declare global {
  interface Window {
    __VLM_IPC__?: NativeIpc;
  }
}

export function nativeIpc(): NativeIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__VLM_IPC__;
}

// True when the desktop window hosts the page.
export function isDesktop(): boolean {
  return nativeIpc() !== undefined;
}
