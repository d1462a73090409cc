// Every view is its own chunk, loaded on first use. The table is the one place that says which
// page a view shows.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { View } from "../shared/stores/shellStore";

type Page = LazyExoticComponent<ComponentType>;

const SettingsPage = lazy(() => import("../features/settings/SettingsPage"));

export const VIEW_PAGES: Record<Exclude<View, "onboarding">, Page> & { onboarding: Page } = {
  agent: lazy(() => import("../features/agent/AgentPage")),
  history: lazy(() => import("../features/history/HistoryPage")),
  library: lazy(() => import("../features/library/LibraryPage")),
  detail: lazy(() => import("../features/game-detail/GameDetailPage")),
  plugins: lazy(() => import("../features/plugins/PluginsPage")),
  trash: lazy(() => import("../features/trash/TrashPage")),
  settings: SettingsPage,
  // Outside the onboarding gate (a browser preview, or before the bootstrap record arrived).
  onboarding: SettingsPage,
};

export const OnboardingPage = lazy(() => import("../features/onboarding/OnboardingPage"));
