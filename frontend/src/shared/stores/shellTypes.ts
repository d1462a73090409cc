// The shell's views, shared by the store and the place kept in the page's history entry (which
// the store uses), so that neither module has to import the other for it. A new page's view is
// named here once: the table of views (app/views.tsx) must then give it a page, and a page
// loaded again after its web process ended may come back to it.
export const VIEWS = ["agent", "library", "detail", "plugins", "trash", "history", "settings", "onboarding"] as const;

export type View = (typeof VIEWS)[number];
