// The study path: one step per card from the root to the current card, each earlier step a
// button; the path keeps its end in view.

import { ChevronRight } from "lucide-react";
import { useEffect, useRef } from "react";
import { useLanguage } from "../../i18n";
import { CardIcon } from "../cards/icons";

export interface StudyStep {
  id: string;
  title: string;
  icon: string | null;
  action?: () => void;
}

export function StudyPath({ steps, disabled }: { steps: StudyStep[]; disabled?: boolean }) {
  const { t } = useLanguage();
  const nav = useRef<HTMLElement>(null);
  const last = steps[steps.length - 1]?.id;
  useEffect(() => {
    const el = nav.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [last, steps.length]);
  return (
    <nav className="study-path" aria-label={t("readingBranch")} ref={nav} tabIndex={0}>
      <ol>
        {steps.map((s, i) => {
          const end = i === steps.length - 1;
          return (
            <li key={`${s.id}-${i}`}>
              {end ? (
                <span aria-current="page" title={s.title}>
                  <CardIcon icon={s.icon} />
                  {s.title}
                </span>
              ) : (
                <button type="button" className="link-button" title={s.title} disabled={disabled || !s.action} onClick={s.action}>
                  <CardIcon icon={s.icon} />
                  {s.title}
                </button>
              )}
              {!end && <ChevronRight size={14} aria-hidden className="study-path-chevron" />}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}
