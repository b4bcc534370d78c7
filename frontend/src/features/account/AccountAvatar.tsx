// The account's picture: the avatar image until its address fails to load (a new address is
// tried again), else the first letter of the name. The badge and the account dialog show it.

import { useState } from "react";
import "./avatar.css";

// The first code point of the trimmed name, upper-cased in the current locale.
export const initialOf = (name: string): string => (Array.from(name.trim())[0] ?? "").toLocaleUpperCase();

export function AccountAvatar({ name, avatarUrl }: { name: string; avatarUrl?: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <span className="account-avatar" aria-hidden>
      {avatarUrl && failed !== avatarUrl ? (
        <img src={avatarUrl} alt="" referrerPolicy="no-referrer" onError={() => setFailed(avatarUrl)} />
      ) : (
        initialOf(name)
      )}
    </span>
  );
}
