// The start-up's commands, sent as the interface's script begins to run (main imports this
// first): the back end answers while the rest of the script is evaluated, and the language
// module and the application view's start-up take the answers when they ask.
import { sendEarly } from "./bridge";

sendEarly(["system_locales", "get_settings", "list_projects", "take_startup_import", "account_profile"]);
