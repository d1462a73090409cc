import { QueryClient } from "@tanstack/react-query";

// Query defaults live here, once. Commands answer from the local back end, so a failed call is
// not retried blindly and the window regaining focus does not refetch everything; a result
// shown again after ten seconds is fetched anew.
export const QUERY_FRESH_MS = 10_000;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, staleTime: QUERY_FRESH_MS },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();
