import { QueryClient } from "@tanstack/react-query";

// Query defaults live here, once. Commands answer from the local back end, so a failed call is
// not retried blindly and the window regaining focus does not refetch everything.
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: false, refetchOnWindowFocus: false, staleTime: 30_000 },
    mutations: { retry: false },
  },
});
