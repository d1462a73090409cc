// Installing a catalogue plug-in and removing an installed one, under the plug-in change lock.
// The running change and the last failed one are shared by every page that offers these actions,
// so the catalogue card and the installed table show the same state.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import { pluginChangeHeld, runPluginChange, usePluginChangeHeld } from "./pluginChange";
import { PLUGINS_KEY, type InstalledPlugin } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";

export interface PluginChange {
  action: "install" | "remove";
  slug: string;
  name: string;
  pluginId?: string;
  releaseId?: string;
}

export interface FailedPluginChange extends PluginChange {
  error: unknown;
}

interface ChangeState {
  pending: PluginChange | null;
  failed: FailedPluginChange | null;
}

let state: ChangeState = { pending: null, failed: null };
const listeners = new Set<() => void>();
function set(next: ChangeState) {
  state = next;
  for (const listener of Array.from(listeners)) listener();
}

export const SKILLS_KEY = ["skills"] as const;
export const MCP_KEY = ["mcp"] as const;

function refreshAfterChange(client: QueryClient) {
  void client.invalidateQueries({ queryKey: PLUGINS_KEY });
  void client.invalidateQueries({ queryKey: SKILLS_KEY });
  void client.invalidateQueries({ queryKey: MCP_KEY });
}

// Runs one change; a request while any change holds the lock is ignored (false).
async function runChange(client: QueryClient, change: PluginChange, body: () => Promise<unknown>): Promise<boolean> {
  if (pluginChangeHeld(client)) return false;
  set({ pending: change, failed: null });
  try {
    await runPluginChange(client, body);
    set({ pending: null, failed: null });
    if (change.action === "remove") {
      client.setQueryData<InstalledPlugin[]>(PLUGINS_KEY, (old) => old?.filter((p) => p.slug !== change.slug));
    }
    refreshAfterChange(client);
    notify(() =>
      change.action === "install" ? translate("已安装「{name}」", { name: change.name }) : translate("已移除「{name}」", { name: change.name }),
    );
    return true;
  } catch (error) {
    set({ pending: null, failed: { ...change, error } });
    return false;
  }
}

export function usePluginChanges() {
  const client = useQueryClient();
  const current = useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
  );
  const held = usePluginChangeHeld();
  return {
    pending: current.pending,
    failed: current.failed,
    running: held || current.pending !== null,
    install: (plugin: { id: string; releaseId: string; slug: string; name: string }) =>
      runChange(client, { action: "install", slug: plugin.slug, name: plugin.name, pluginId: plugin.id, releaseId: plugin.releaseId }, () =>
        invokeCommand("install_manager_plugin", { pluginId: plugin.id, releaseId: plugin.releaseId }),
      ),
    remove: (plugin: { slug: string; name: string }) =>
      runChange(client, { action: "remove", slug: plugin.slug, name: plugin.name }, () => invokeCommand("remove_installed_plugin", { slug: plugin.slug })),
  };
}

// Only for tests.
export function resetPluginChangesForTests() {
  state = { pending: null, failed: null };
}
