// The account dialog: who is signed in, signing out and the profile page at the service.

import { ArrowUpRight, UserRound } from "lucide-react";
import { useState } from "react";
import { commands, type Profile } from "../../api";
import { useLanguage } from "../../i18n";
import { Modal } from "../../ui/Modal";
import { useShell } from "../shell/context";
import { AccountAvatar } from "./AccountAvatar";
import "./account.css";

export default function AccountDialog({ profile, onClose }: { profile: Profile; onClose: () => void }) {
  const { t } = useLanguage();
  const { applyProfile } = useShell();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const act = async (work: () => Promise<void>) => {
    setFailed(false);
    setBusy(true);
    try {
      await work();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t("appAccount")} icon={<UserRound size={18} aria-hidden />} onClose={onClose} dismissible={!busy} className="overlay-account">
      <div className="account-identity">
        <AccountAvatar name={profile.name} avatarUrl={profile.avatarUrl} />
        <div>
          <strong className="account-name">{profile.name}</strong>
          <div className="account-email">{profile.email}</div>
        </div>
      </div>
      {failed && (
        <p className="account-error" role="alert">
          {t("appAccountUnavailable")}
        </p>
      )}
      <div className="account-footer">
        <button
          type="button"
          className="button account-sign-out"
          disabled={busy}
          onClick={() =>
            void act(async () => {
              await commands.accountLogout();
              applyProfile(null);
            })
          }
        >
          {t("appSignOut")}
        </button>
        <button type="button" className="button button-primary" disabled={busy} onClick={() => void act(async () => void (await commands.accountOpenWeb("profile")))}>
          {t("appManageProfile")} <ArrowUpRight size={16} aria-hidden />
        </button>
      </div>
    </Modal>
  );
}
