import { useQuery, type QueryKey, type UseQueryOptions } from "@tanstack/react-query";
import { invokeCommand } from "./invoke";
import { isDesktop } from "./ipc";

// A cached query of one command under `key`. It runs only in the desktop window and while
// enabled, and a failure is not retried.
export function useCommandQuery<T>(
  key: QueryKey,
  command: string,
  args?: Record<string, unknown>,
  enabled = true,
  options?: Pick<UseQueryOptions<T>, "staleTime" | "retryOnMount">,
) {
  return useQuery<T>({
    queryKey: key,
    queryFn: () => invokeCommand<T>(command, args),
    enabled: enabled && isDesktop(),
    retry: false,
    ...options,
  });
}
