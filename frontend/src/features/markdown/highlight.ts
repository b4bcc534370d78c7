// Code highlighting, loaded on first use. The highlighter's output is read back as a tree of
// class names and text, so its markup is never handed to the page as HTML.

import { useEffect, useState } from "react";
import type { HLJSApi } from "highlight.js";

export interface Token {
  className?: string;
  children: (Token | string)[];
}

let loaded: HLJSApi | null = null;
let loading: Promise<HLJSApi | null> | null = null;

export function loadHighlighter(): Promise<HLJSApi | null> {
  loading ??= import("./languages").then(
    (m) => (loaded = m.highlighter),
    () => {
      loading = null;
      return null;
    },
  );
  return loading;
}

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', "#x27": "'", "#39": "'" };

function decode(text: string): string {
  return text.replace(/&(amp|lt|gt|quot|#x27|#39);/g, (_m, name: string) => ENTITIES[name]);
}

// The highlighter writes only <span class="…"> and escaped text.
export function tokensOf(html: string): (Token | string)[] {
  const root: Token = { children: [] };
  const stack: Token[] = [root];
  const pattern = /<span class="([^"]*)">|<\/span>|([^<]+)/g;
  for (const m of html.matchAll(pattern)) {
    const top = stack[stack.length - 1];
    if (m[1] !== undefined) {
      const token: Token = { className: m[1], children: [] };
      top.children.push(token);
      stack.push(token);
    } else if (m[2] !== undefined) {
      top.children.push(decode(m[2]));
    } else if (stack.length > 1) {
      stack.pop();
    }
  }
  return root.children;
}

// The highlighted tokens of a block once the highlighter is there; null while it loads, for an
// unnamed language (never guessed) or one it does not know.
export function useHighlight(code: string, language: string | null): (Token | string)[] | null {
  const [ready, setReady] = useState<HLJSApi | null>(loaded);
  useEffect(() => {
    if (!language || ready) return;
    let live = true;
    void loadHighlighter().then((h) => live && setReady(h));
    return () => {
      live = false;
    };
  }, [language, ready]);
  if (!language || !ready || !ready.getLanguage(language)) return null;
  try {
    return tokensOf(ready.highlight(code, { language, ignoreIllegals: true }).value);
  } catch {
    return null;
  }
}
