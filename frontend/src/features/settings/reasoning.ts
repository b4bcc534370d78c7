// Reasoning efforts and model profiles: the same catalogue the AI provider layer reads, so the
// picker and the back end agree on what each model allows.

import catalog from "../../../../core/ai/reasoning/catalog.json";
import type { ApiModel, ReasoningProfile } from "../../api";
import type { TextKey } from "../../i18n";

export const EFFORTS = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "persistent"] as const;

export const EFFORT_TEXTS: Record<string, TextKey> = {
  none: "effortNone",
  minimal: "effortMinimal",
  low: "effortLow",
  medium: "effortMedium",
  high: "effortHigh",
  xhigh: "effortXHigh",
  max: "effortMax",
  ultra: "effortUltra",
  persistent: "effortPersistent",
};

interface CatalogRow {
  provider: string;
  models: string[];
  levels: string[];
  defaultEffort?: string;
}

const ROWS = catalog as CatalogRow[];

function inOrder(levels: string[]): string[] {
  return EFFORTS.filter((effort) => levels.includes(effort));
}

// From the loaded list when the model is in it; otherwise the first catalogue row of the
// provider naming it exactly or as a prefix followed by "-"; none gives no levels.
export function profileOf(provider: string, model: string, loaded?: ApiModel[] | null): ReasoningProfile {
  const listed = loaded?.find((m) => m.slug === model);
  if (listed) return { levels: inOrder(listed.reasoning?.levels ?? []), defaultEffort: listed.reasoning?.defaultEffort ?? null };
  const family = provider === "chatgpt" ? "openai" : provider;
  const row = ROWS.find(
    (r) => r.provider === family && r.models.some((name) => model === name || model.startsWith(`${name}-`)),
  );
  if (!row) return { levels: [] };
  return { levels: inOrder(row.levels), defaultEffort: row.defaultEffort ?? null };
}

// The stored effort when allowed, else the default, else "medium", else the first allowed level.
export function shownEffort(profile: ReasoningProfile, stored: string | null | undefined): string | null {
  const levels = profile.levels;
  if (levels.length === 0) return null;
  if (stored && levels.includes(stored)) return stored;
  if (profile.defaultEffort && levels.includes(profile.defaultEffort)) return profile.defaultEffort;
  if (levels.includes("medium")) return "medium";
  return levels[0];
}
