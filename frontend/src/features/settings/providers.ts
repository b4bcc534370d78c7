// The AI providers in display order, with their colour, key page and OAuth sign-in.

import type { TextKey } from "../../i18n";

export interface Provider {
  id: string;
  name: string;
  colour: string;
  console: string | null;
  keyPage: string | null;
  limitsPage: string | null;
  oauth: string | null;
  signIn?: TextKey;
}

export const PROVIDERS: Provider[] = [
  { id: "chatgpt", name: "ChatGPT", colour: "#91d6bc", console: null, keyPage: null, limitsPage: null, oauth: null },
  { id: "openai", name: "OpenAI", colour: "#9ebded", console: "https://platform.openai.com", keyPage: "/api-keys", limitsPage: "/settings/organization/limits", oauth: null },
  { id: "claude", name: "Claude", colour: "#efb191", console: "https://console.anthropic.com", keyPage: "/keys/api-keys", limitsPage: "/spending/rate-limits", oauth: null },
  { id: "kimi", name: "Kimi", colour: "#b8abff", console: "https://platform.moonshot.ai", keyPage: "/console/api-keys", limitsPage: "/console", oauth: null },
  { id: "grok", name: "Grok", colour: "#ddd7e8", console: "https://console.x.ai", keyPage: "/", limitsPage: "/team/default/models", oauth: null },
  { id: "gemini", name: "Gemini", colour: "#a5baff", console: "https://aistudio.google.com", keyPage: "/apikey", limitsPage: "/rate-limit?timeRange=last-28-days", oauth: "gemini", signIn: "signInGoogle" },
  { id: "openrouter", name: "OpenRouter", colour: "#b8c5ed", console: "https://openrouter.ai", keyPage: "/settings/keys", limitsPage: "/settings/keys", oauth: "openrouter", signIn: "signInOpenRouter" },
];

export const GOOGLE_OAUTH_DOCS = "https://ai.google.dev/gemini-api/docs/oauth";

export function providerOf(id: string | null | undefined): Provider | undefined {
  return PROVIDERS.find((p) => p.id === id);
}
