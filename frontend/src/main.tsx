// Boot: the theme first, then the interface language (asking the system's locales), and only
// then the first draw.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "./api";
import { preloadDialogs } from "./features/overlay/OverlayHost";
import { AppShell } from "./features/shell/AppShell";
import { preloadWorkspace } from "./features/shell/workspaceParts";
import { initialiseLanguage } from "./i18n";
import { initialiseTheme } from "./state/theme";
import "./styles.css";

// Once the library is painted and the page has nothing else to do, the dialogs' and the
// workspace's files are fetched, so that the first opening of one shows it at once.
function whenLibraryPainted(then: () => void): void {
  const idle = () =>
    typeof requestIdleCallback === "function" ? requestIdleCallback(then, { timeout: 1000 }) : setTimeout(then, 50);
  if (typeof PerformanceObserver !== "function") return void setTimeout(then, 1000);
  const observer = new PerformanceObserver((list) => {
    if (!list.getEntriesByName("pellumbrax-library-painted").length) return;
    observer.disconnect();
    idle();
  });
  observer.observe({ type: "mark", buffered: true });
}

initialiseTheme();
void initialiseLanguage({ systemLocales: () => commands.systemLocales() }).then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
});
whenLibraryPainted(() => {
  preloadDialogs();
  preloadWorkspace();
});
