// The chat background section of the settings and the wallpaper behind the reading chat.

import { ImagePlus } from "lucide-react";
import { useEffect, useRef } from "react";
import { commands, type Profile } from "../../api";
import { useLanguage } from "../../i18n";
import { choosePreset, ensureImage, PRESET_TEXTS, PRESETS, retryImage, uploadImage, useChatBackground, type Preset } from "./background";
import "./account.css";

export function ChatWallpaper({ preset, image, preview = false }: { preset: Preset; image?: string | null; preview?: boolean }) {
  return (
    <div
      className="chat-wallpaper"
      aria-hidden
      data-preset={preset}
      data-preview={preview ? "true" : undefined}
      style={image ? ({ ["--chat-wallpaper-image" as string]: `url("${image}")` } as React.CSSProperties) : undefined}
    />
  );
}

function useImage(profile: Profile | null) {
  const view = useChatBackground(profile);
  useEffect(() => ensureImage(profile?.id ?? null, view.imageId, commands.loadChatBackground), [profile?.id, view.imageId, view.imageFailed]);
  return view;
}

export function ChatBackgroundSection({ profile }: { profile: Profile | null }) {
  const { t } = useLanguage();
  const view = useImage(profile);
  const file = useRef<HTMLInputElement>(null);
  return (
    <fieldset className="settings-section chat-background" aria-busy={view.saving}>
      <legend className="settings-label">{t("chatBackground")}</legend>
      <div className="chat-background-presets">
        {PRESETS.map((preset) => (
          <button
            key={preset}
            type="button"
            className="chat-background-preset"
            aria-pressed={view.preset === preset}
            data-preset={preset}
            disabled={view.saving}
            onClick={() => void choosePreset(preset, profile, commands.setChatBackground)}
          >
            <span className="chat-background-preview">
              <ChatWallpaper preset={preset} preview />
            </span>
            {t(PRESET_TEXTS[preset])}
          </button>
        ))}
      </div>
      <div className="chat-background-custom">
        {view.preset === "custom" && (
          <span className="chat-background-preview chat-background-preview-small">
            <ChatWallpaper preset="custom" image={view.imageAddress} preview />
          </span>
        )}
        {view.hasCustom && (
          <button
            type="button"
            className="button"
            aria-pressed={view.preset === "custom"}
            disabled={view.saving}
            onClick={() => void choosePreset("custom", profile, commands.setChatBackground)}
          >
            {t("chatBackgroundCustom")}
          </button>
        )}
        <button type="button" className="button chat-background-upload" disabled={!profile || view.saving} onClick={() => file.current?.click()}>
          <ImagePlus size={16} aria-hidden /> {t(view.hasCustom ? "chatBackgroundReplace" : "chatBackgroundUpload")}
        </button>
        {/* Signed out nothing is uploaded; a file field costs the dialog's first frame more
            than the rest of the section (it is drawn with a button and a label of its own). */}
        {profile && (
          <input
            ref={file}
            type="file"
            tabIndex={-1}
            aria-hidden
            className="chat-background-file"
            accept="image/jpeg,image/png,image/webp"
            onChange={(e) => {
              const chosen = e.target.files?.[0];
              e.target.value = "";
              if (chosen) void uploadImage(chosen, profile, commands.uploadChatBackground);
            }}
          />
        )}
        <span className="chat-background-hint">{t(profile ? "chatBackgroundFileHint" : "chatBackgroundSignIn")}</span>
      </div>
      {view.saving && (
        <p className="chat-background-status" role="status">
          {t("chatBackgroundSaving")}
        </p>
      )}
      {view.error && (
        <p className="chat-background-error" role="alert">
          {t(view.error)}
        </p>
      )}
      {view.imageFailed && (
        <p className="chat-background-error" role="alert">
          {t("chatBackgroundLoadFailed")}{" "}
          <button type="button" className="button" onClick={retryImage}>
            {t("retry")}
          </button>
        </p>
      )}
    </fieldset>
  );
}

// The wallpaper of the workspace body in reading mode; nothing for "default".
export function ReadingWallpaper({ profile }: { profile: Profile | null }) {
  const view = useImage(profile);
  if (view.preset === "default") return null;
  return <ChatWallpaper preset={view.preset} image={view.imageAddress} />;
}
