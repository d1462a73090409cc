import { errorText } from "../i18n/errorText";
import { translate } from "../i18n/translate";
import { nativeIpc, type EventHandler, type InvokeOptions, type Unlisten } from "./ipc";

// The error object of a failed command: {key, args, message}. A failure before the command body
// runs (an unknown command, a refused plug-in command) answers a plain string instead.
export interface CommandError {
  key: string;
  args: Record<string, string>;
  message: string;
}

export function isCommandError(value: unknown): value is CommandError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.key === "string" && typeof v.message === "string" && typeof v.args === "object";
}

// A rejected command: its message is already in the user's language, and the rejection stays
// its cause so that it can be rendered again in the language in force when it is shown.
export class CommandFailure extends Error {
  constructor(cause: unknown) {
    super(errorText(cause), { cause });
    this.name = "CommandFailure";
  }
}

export class NotInDesktopWindowError extends Error {
  constructor() {
    super(translate("当前为浏览器预览，请在桌面应用中连接本地服务。"));
    this.name = "NotInDesktopWindowError";
  }
}

// Every page reaches the back end through this one function.
export async function invokeCommand<T>(command: string, args?: unknown, options?: InvokeOptions): Promise<T> {
  const ipc = nativeIpc();
  if (!ipc) throw new NotInDesktopWindowError();
  try {
    return (await (options ? ipc.invoke(command, args ?? {}, options) : ipc.invoke(command, args ?? {}))) as T;
  } catch (rejection) {
    throw new CommandFailure(rejection);
  }
}

export async function listenEvent<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const ipc = nativeIpc();
  if (!ipc) throw new NotInDesktopWindowError();
  return ipc.listen(event, handler as EventHandler);
}
