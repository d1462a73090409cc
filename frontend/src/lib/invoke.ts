import { nativeIpc, type EventHandler, type Unlisten } from "./ipc";

// The error object of a failed command: {key, args, message}. A failure before the command body
// runs (an unknown command, a refused plug-in command) answers a plain string instead.
export interface CommandError {
  key: string;
  args: Record<string, string>;
  message: string;
}

export type CommandFailure = CommandError | string;

export class NotInDesktopWindowError extends Error {
  constructor() {
    super("The command channel exists only inside the desktop window");
    this.name = "NotInDesktopWindowError";
  }
}

export function isCommandError(value: unknown): value is CommandError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.key === "string" && typeof v.message === "string" && typeof v.args === "object";
}

// Every page reaches the back end through this one function. It resolves with the command's
// reply and rejects with the reply's error value unchanged (the error object or a string).
export async function invokeCommand<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = nativeIpc();
  if (!ipc) throw new NotInDesktopWindowError();
  return (await ipc.invoke(command, args ?? {})) as T;
}

export async function listenEvent<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const ipc = nativeIpc();
  if (!ipc) throw new NotInDesktopWindowError();
  return ipc.listen(event, handler as EventHandler);
}
