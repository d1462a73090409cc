// The shared sheet comes first: the app's and the areas' sheets follow it in the one stylesheet.
import "./shared/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { App } from "./app/App";
import { copyRealText } from "./shared/components/ValueText";
import { startLocale } from "./shared/lib/localeSync";
import { queryClient } from "./shared/lib/queryClient";

// A copy of text that holds a marked character gives its real characters, not their stand-ins.
document.addEventListener("copy", copyRealText);

// The first paint is already in the user's language: the locale is applied and loaded first.
void startLocale().then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <App />
      </QueryClientProvider>
    </StrictMode>,
  );
});
