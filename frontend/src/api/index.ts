// The interface's one command client, created once, speaking in the interface language.

import { interfaceLanguage, text } from "../i18n";
import { CommandClient } from "./client";

export { CommandClient, bridgeTransport, documentFileName, IMPORT_EVENT, BROWSER_SIGN_IN_EVENT } from "./client";
export type { ClientOptions, Transport } from "./client";
export type * from "./types";

export const commands = new CommandClient({
  language: () => interfaceLanguage(),
  text: (key) => text(key),
});
