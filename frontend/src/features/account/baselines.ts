// Share baselines: the version and scheme digest of a shared project at the last moment this
// device and the service agreed, per account and link; never removed.

import { readStoredJson, writeStored } from "../../lib/storage";

export interface Baseline {
  version: number;
  hash: string;
}

const cache = new Map<string, Baseline>();
const keyOf = (account: string, link: string) => `pellumbrax.link-baseline.${account}.${link}`;

export function readBaseline(account: string, link: string): Baseline | null {
  const key = keyOf(account, link);
  const known = cache.get(key);
  if (known) return known;
  const stored = readStoredJson<Baseline>(key);
  if (!stored || typeof stored.version !== "number" || typeof stored.hash !== "string") return null;
  cache.set(key, stored);
  return stored;
}

export function writeBaseline(account: string, link: string, baseline: Baseline): void {
  if (!link) return;
  const key = keyOf(account, link);
  cache.set(key, baseline);
  writeStored(key, JSON.stringify(baseline));
}
