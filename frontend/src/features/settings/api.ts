// The settings panels' queries: the stored settings and the model metadata, with their keys.
import { useQuery } from "@tanstack/react-query";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import type { AppSettings, ModelMetadata } from "./modelForm";

export const SETTINGS_KEY = ["settings"] as const;

export function useSettings() {
  return useCommandQuery<AppSettings>([...SETTINGS_KEY], "get_settings");
}

export const metadataKey = (baseUrl: string, ids: string[]) => ["agent-model-metadata", baseUrl, ids] as const;

export function readModelMetadata(baseUrl: string, ids: string[]): Promise<ModelMetadata[]> {
  return invokeCommand<ModelMetadata[]>("get_agent_model_metadata", { baseUrl, modelIds: ids });
}

// Metadata is kept without expiry and a failed read is not retried.
export function useModelMetadata(baseUrl: string, ids: string[]) {
  return useQuery<ModelMetadata[]>({
    queryKey: metadataKey(baseUrl, ids),
    queryFn: () => readModelMetadata(baseUrl, ids),
    enabled: isDesktop() && baseUrl !== "" && ids.length > 0,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  });
}
