// Tests replace the native command channel at its one seam, `window.__VLM_IPC__`.
import { vi } from "vitest";
import type { EventHandler, NativeIpc } from "../shared/lib/ipc";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeIpc extends NativeIpc {
  calls: { command: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
}

// A channel answering each command from `handlers`; a handler that throws rejects the call with
// the thrown value, as the real channel rejects with the back end's error value.
export function installIpc(handlers: Record<string, CommandHandler>): FakeIpc {
  const listeners = new Map<string, Set<EventHandler>>();
  const calls: FakeIpc["calls"] = [];
  const ipc: FakeIpc = {
    calls,
    invoke: vi.fn(async (command: string, args?: unknown) => {
      const record = (args ?? {}) as Record<string, unknown>;
      calls.push({ command, args: record });
      const handler = handlers[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(record);
    }),
    listen: vi.fn(async (event: string, handler: EventHandler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    }),
    emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
    },
  };
  window.__VLM_IPC__ = ipc;
  return ipc;
}

export function removeIpc() {
  delete window.__VLM_IPC__;
}

// A promise with its resolve and reject functions, to hold a command's answer back.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
