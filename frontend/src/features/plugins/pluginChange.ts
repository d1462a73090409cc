// The plug-in change lock: every operation that changes the installed adapter packages (install,
// remove, and registering a game with a cloud adapter) runs as one mutation of the family
// ["change-installed-plugin"], and none starts while another runs.
import { useIsMutating, type QueryClient } from "@tanstack/react-query";

export const PLUGIN_CHANGE_KEY = ["change-installed-plugin"] as const;

// Held from the synchronous start of a change, before the mutation cache reports it.
const held = new WeakSet<QueryClient>();

export function pluginChangeHeld(client: QueryClient): boolean {
  return held.has(client) || client.isMutating({ mutationKey: PLUGIN_CHANGE_KEY }) > 0;
}

export function usePluginChangeHeld(): boolean {
  return useIsMutating({ mutationKey: PLUGIN_CHANGE_KEY }) > 0;
}

export class PluginChangeBusy extends Error {}

// Runs `change` under the lock; PluginChangeBusy when another change holds it.
export async function runPluginChange<T>(client: QueryClient, change: () => Promise<T>): Promise<T> {
  if (pluginChangeHeld(client)) throw new PluginChangeBusy();
  held.add(client);
  try {
    const mutation = client.getMutationCache().build<T, Error, void, unknown>(client, {
      mutationKey: PLUGIN_CHANGE_KEY,
      mutationFn: change,
    });
    return await mutation.execute();
  } finally {
    held.delete(client);
  }
}
