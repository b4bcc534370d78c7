// Compiled with the interface, never run: a text key outside the table does not compile.

import { text, textIn } from "./lookup";

export function unknownKeysDoNotCompile(): string[] {
  return [
    text("library"),
    // @ts-expect-error "noSuchKey" is not a key of the text table.
    text("noSuchKey"),
    // @ts-expect-error nor is a key in another case.
    textIn("en", "Library"),
  ];
}
