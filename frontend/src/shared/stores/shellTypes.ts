// The shell's views, shared by the store and the place kept in the page's history entry (which
// the store uses), so that neither module has to import the other for it.
export type View = "agent" | "library" | "detail" | "plugins" | "trash" | "history" | "settings" | "onboarding";
