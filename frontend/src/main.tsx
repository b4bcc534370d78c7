// Boot: the theme first, then the interface language (asking the system's locales), and only
// then the first draw. Start-up's questions to the back end go out right after the language's,
// and the first draw waits a moment for their answers and the opened project's view: the
// library is then painted in the first frame instead of after a frame of the loading line.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "./api";
import { preloadDialogs } from "./features/overlay/OverlayHost";
import { AppShell } from "./features/shell/AppShell";
import { beginStartup, type StartupResult } from "./features/shell/startup";
import { preloadOpenedView, preloadWorkspace } from "./features/shell/workspaceParts";
import { initialiseLanguage } from "./i18n";
import { CODE_FONTS, narrowFonts, UI_FONTS } from "./lib/fonts";
import { initialiseTheme } from "./state/theme";
import "./styles.css";

// Past this the view is drawn with its loading line and fills in when start-up answers.
const STARTUP_WAIT_MS = 250;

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
const language = initialiseLanguage({ systemLocales: () => commands.systemLocales() });
const started = Promise.race([
  beginStartup(preloadOpenedView).promise.then((result: StartupResult) => preloadOpenedView(result.project?.project.projectId ?? null, result.answers?.account?.id ?? null)),
  new Promise<void>((resolve) => setTimeout(resolve, STARTUP_WAIT_MS)),
]);
// While the back end answers.
narrowFonts([UI_FONTS]);
void Promise.all([language, started]).then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
});
whenLibraryPainted(() => {
  narrowFonts([CODE_FONTS]);
  preloadDialogs();
  preloadWorkspace();
});
