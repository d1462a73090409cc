// The composer's model, reasoning level and permission mode as the user last chose them, shared
// by the Agent page and the game pages that start turns.
import { invokeCommand } from "../../shared/lib/invoke";
import { queryClient } from "../../shared/lib/queryClient";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";

export type PermissionMode = string;

export interface ComposerPreferences {
  model: string | null;
  reasoning_effort: string | null;
  permission_mode: PermissionMode | null;
}

export const COMPOSER_PREFERENCES_KEY = ["composer-preferences"] as const;

export function useComposerPreferences() {
  return useCommandQuery<ComposerPreferences>([...COMPOSER_PREFERENCES_KEY], "get_composer_preferences");
}

// The composer's choice when one was made, else the stored one; an empty choice counts as none.
export function choosePermissionMode(
  choice: PermissionMode | "" | null | undefined,
  preferences: ComposerPreferences | null | undefined,
): PermissionMode | null {
  const mode = choice !== undefined && choice !== null ? choice : preferences?.permission_mode;
  return mode ? mode : null;
}

export async function resolvePermissionMode(
  choice: PermissionMode | "" | null | undefined,
  client = queryClient,
): Promise<{ permissionMode: PermissionMode | null; preferences: ComposerPreferences | null }> {
  let preferences = client.getQueryData<ComposerPreferences>([...COMPOSER_PREFERENCES_KEY]) ?? null;
  if (choice === undefined) {
    preferences = await client.fetchQuery({
      queryKey: [...COMPOSER_PREFERENCES_KEY],
      queryFn: () => invokeCommand<ComposerPreferences>("get_composer_preferences"),
      retry: false,
    });
  }
  return { permissionMode: choosePermissionMode(choice, preferences), preferences };
}

// The cache takes the new preferences at once; a failure to store them is ignored.
export function saveComposerPreferences(preferences: ComposerPreferences, client = queryClient) {
  client.setQueryData([...COMPOSER_PREFERENCES_KEY], preferences);
  invokeCommand("set_composer_preferences", { preferences }).catch(() => {});
}
