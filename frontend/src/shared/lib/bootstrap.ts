import { useQueryClient } from "@tanstack/react-query";
import { isDesktop } from "./ipc";
import { useCommandQuery } from "./useCommandQuery";

// What the back end reports at start: where the data lives, whether a move or the recovery
// failed, and whether onboarding has to start or resume.
export interface BootstrapState {
  dataRoot: string | null;
  storageMigrationError: string | null;
  recoveredTransactions: unknown[];
  recoveryError: string | null;
  onboardingCompleted: boolean;
  isFirstRun: boolean;
  resumeOnboarding: boolean;
}

export const BOOTSTRAP_KEY = ["bootstrap"] as const;

// The shell never refreshes the record itself, nor retries a failed fetch when another view
// mounts; onboarding rewrites the record when it completes.
export function useBootstrap() {
  return useCommandQuery<BootstrapState>(BOOTSTRAP_KEY, "get_bootstrap_state", undefined, true, {
    staleTime: Infinity,
    retryOnMount: false,
  });
}

// A page may change anything only in the desktop window, once the record has loaded and while it
// reports no recovery error.
export function useWritable(): boolean {
  const client = useQueryClient();
  const { data } = useBootstrap();
  const record = data ?? client.getQueryData<BootstrapState>(BOOTSTRAP_KEY);
  return isDesktop() && record !== undefined && !record.recoveryError;
}
