import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { createQueryClient } from "../shared/lib/queryClient";
import { ShellRoot } from "../app/ShellRoot";

export function renderWithClient(ui: ReactNode, client: QueryClient = createQueryClient()) {
  return { client, ...render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>) };
}

export function renderShell(client?: QueryClient) {
  return renderWithClient(<ShellRoot />, client);
}

export const BOOTSTRAP = {
  dataRoot: "/home/u/.local/share/com.marrowick.vlm",
  storageMigrationError: null,
  recoveredTransactions: [],
  recoveryError: null,
  onboardingCompleted: true,
  isFirstRun: false,
  resumeOnboarding: false,
};
