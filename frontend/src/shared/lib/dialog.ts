// The one file dialog of every page: the shell's native chooser ("plugin:dialog|open").
import { invokeCommand } from "./invoke";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The chosen path (or paths with `multiple`), or null when the user cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("plugin:dialog|open", { options });
}

// True on Windows, where the chooser can offer only executable files for a program.
export function isWindowsSystem(): boolean {
  return typeof navigator !== "undefined" && /Windows/i.test(navigator.userAgent);
}
