// The chat background's state: the stored choice while signed out, the last saved record, the
// last fetched image and the last failed save, each with the owner it belongs to. One store for
// the life of the page, fed with the current profile by the views that show it.

import { useSyncExternalStore } from "react";
import type { ChatBackground, Profile } from "../../api";
import type { TextKey } from "../../i18n";
import { readStored, writeStored } from "../../lib/storage";

export const CHAT_BACKGROUND_KEY = "pellumbrax.chat-background";
export const PRESETS = ["default", "grid", "aurora", "orbits"] as const;
export type Preset = (typeof PRESETS)[number] | "custom";
export const PRESET_TEXTS: Record<Preset, TextKey> = {
  default: "chatBackgroundDefault",
  grid: "chatBackgroundGrid",
  aurora: "chatBackgroundAurora",
  orbits: "chatBackgroundOrbits",
  custom: "chatBackgroundCustom",
};
export const IMAGE_LIMIT = 8 * 1024 * 1024;

export const storedChoiceOf = (value: string | null): (typeof PRESETS)[number] =>
  (PRESETS as readonly string[]).includes(value ?? "") ? (value as (typeof PRESETS)[number]) : "default";

// A command's answer shows at once; the profile takes over once it carries the same revision or newer.
export function effectiveRecord(
  saved: { owner: string; record: ChatBackground } | null,
  profile: Pick<Profile, "id" | "chatBackground"> | null,
): ChatBackground | null {
  const fromProfile = profile?.chatBackground ?? null;
  if (profile && saved && saved.owner === profile.id && saved.record.revision > (fromProfile?.revision ?? 0)) return saved.record;
  return fromProfile;
}

export function saveFailureText(failure: unknown): TextKey {
  const message = String(failure);
  if (message.includes("BACKGROUND_TOO_LARGE")) return "chatBackgroundTooLarge";
  if (message.includes("BACKGROUND_INVALID_IMAGE")) return "chatBackgroundInvalidImage";
  return "chatBackgroundSaveFailed";
}

export interface BackgroundState {
  storedChoice: (typeof PRESETS)[number];
  saved: { owner: string; record: ChatBackground } | null;
  loaded: { owner: string; imageId: string; address: string | null } | null;
  retry: number;
  saving: boolean;
  error: { owner: string; text: TextKey } | null;
}

let state: BackgroundState = {
  storedChoice: storedChoiceOf(readStored(CHAT_BACKGROUND_KEY)),
  saved: null,
  loaded: null,
  retry: 0,
  saving: false,
  error: null,
};
const watchers = new Set<() => void>();
export const backgroundState = () => state;
export function updateBackground(change: (s: BackgroundState) => BackgroundState) {
  state = change(state);
  watchers.forEach((w) => w());
}
const subscribe = (w: () => void) => {
  watchers.add(w);
  return () => void watchers.delete(w);
};

export interface ChatBackgroundView {
  preset: Preset;
  imageId: string | null;
  imageAddress: string | null;
  hasCustom: boolean;
  imageFailed: boolean;
  error: TextKey | null;
  saving: boolean;
}

export function viewOf(s: BackgroundState, profile: Profile | null): ChatBackgroundView {
  const owner = profile?.id ?? null;
  const record = effectiveRecord(s.saved, profile);
  const preset: Preset = owner ? ((record?.preset as Preset) ?? "default") : s.storedChoice;
  const imageId = preset === "custom" ? record?.imageId ?? null : null;
  const loaded = s.loaded && s.loaded.owner === owner && s.loaded.imageId === imageId ? s.loaded : null;
  return {
    preset,
    imageId,
    imageAddress: loaded?.address ?? null,
    hasCustom: !!record?.imageId && !!owner,
    imageFailed: !!loaded && !loaded.address,
    error: s.error && s.error.owner === (owner ?? "") ? s.error.text : null,
    saving: s.saving,
  };
}

export function useChatBackground(profile: Profile | null): ChatBackgroundView {
  const s = useSyncExternalStore(subscribe, backgroundState, backgroundState);
  return viewOf(s, profile);
}

// Choosing a preset: signed in it is saved at the service, signed out it is stored here.
export async function choosePreset(
  preset: Preset,
  profile: Profile | null,
  save: (preset: string) => Promise<ChatBackground>,
): Promise<void> {
  if (viewOf(state, profile).preset === preset) return;
  if (profile) return saveWith(profile, () => save(preset));
  if (preset === "custom") return;
  updateBackground((s) => ({ ...s, storedChoice: preset }));
  writeStored(CHAT_BACKGROUND_KEY, preset);
}

// Uploading: a file over the limit is refused before anything is sent.
export async function uploadImage(
  file: { size: number; arrayBuffer: () => Promise<ArrayBuffer> },
  profile: Profile | null,
  upload: (bytes: Uint8Array) => Promise<ChatBackground>,
): Promise<void> {
  if (file.size > IMAGE_LIMIT) {
    updateBackground((s) => ({ ...s, error: { owner: profile?.id ?? "", text: "chatBackgroundTooLarge" } }));
    return;
  }
  if (!profile) return;
  return saveWith(profile, async () => upload(new Uint8Array(await file.arrayBuffer())));
}

async function saveWith(profile: Profile, work: () => Promise<ChatBackground>): Promise<void> {
  if (state.saving) return;
  const owner = profile.id;
  updateBackground((s) => ({ ...s, saving: true, error: null }));
  try {
    const record = await work();
    updateBackground((s) => ({ ...s, saved: { owner, record } }));
  } catch (e) {
    updateBackground((s) => ({ ...s, error: { owner, text: saveFailureText(e) } }));
  } finally {
    updateBackground((s) => ({ ...s, saving: false }));
  }
}

// Fetching the uploaded image: one fetch per owner, image id and retry; a later answer for other
// inputs is dropped and the address made before is released.
let fetching: string | null = null;
export function ensureImage(owner: string | null, imageId: string | null, load: (imageId: string) => Promise<Uint8Array>) {
  if (!owner || !imageId) return;
  const key = `${owner}\n${imageId}\n${state.retry}`;
  const loaded = state.loaded;
  if (fetching === key || (loaded && loaded.owner === owner && loaded.imageId === imageId)) return;
  fetching = key;
  load(imageId).then(
    (bytes) => {
      if (fetching !== key) return;
      fetching = null;
      const address = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/jpeg" }));
      updateBackground((s) => {
        if (s.loaded?.address) URL.revokeObjectURL(s.loaded.address);
        return { ...s, loaded: { owner, imageId, address } };
      });
    },
    () => {
      if (fetching !== key) return;
      fetching = null;
      updateBackground((s) => ({ ...s, loaded: { owner, imageId, address: null } }));
    },
  );
}

export function retryImage() {
  fetching = null;
  updateBackground((s) => {
    if (s.loaded?.address) URL.revokeObjectURL(s.loaded.address);
    return { ...s, loaded: null, retry: s.retry + 1 };
  });
}
