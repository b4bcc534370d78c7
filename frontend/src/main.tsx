// Boot: the theme first, then the interface language (asking the system's locales), and only
// then the first draw.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "./api";
import { AppShell } from "./features/shell/AppShell";
import { initialiseLanguage } from "./i18n";
import { initialiseTheme } from "./state/theme";
import "./styles.css";

initialiseTheme();
void initialiseLanguage({ systemLocales: () => commands.systemLocales() }).then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
});
