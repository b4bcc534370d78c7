// A choice among options: a native select, and above it, for a list long enough to need one, a
// search field that narrows the options. The chosen option stays listed whatever the search, so
// the select always shows what is chosen.

import { useState } from "react";
import { useLanguage } from "../i18n";

export interface ChoiceOption {
  value: string;
  label: string;
  keywords?: string;
}

export interface ChoiceSelectProps {
  label: string;
  value: string;
  options: readonly ChoiceOption[];
  onChange: (value: string) => void;
  searchable?: boolean;
  className?: string;
  disabled?: boolean;
}

// Lower case with "ё" read as "е", so that either spelling finds the other.
const folded = (text: string) => text.trim().toLowerCase().replace(/ё/g, "е");

export function matchingOptions(options: readonly ChoiceOption[], query: string): ChoiceOption[] {
  const q = folded(query);
  if (!q) return [...options];
  return options.filter((o) => folded(`${o.label} ${o.keywords ?? ""}`).includes(q));
}

export function ChoiceSelect({ label, value, options, onChange, searchable, className, disabled }: ChoiceSelectProps) {
  const { t } = useLanguage();
  const [query, setQuery] = useState("");
  const found = searchable ? matchingOptions(options, query) : [...options];
  const shown = found.some((o) => o.value === value) ? found : [...options.filter((o) => o.value === value), ...found];
  const select = (
    <select className={className} aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {shown.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
  if (!searchable) return select;
  return (
    <span className="choice-select">
      <input
        type="search"
        className="choice-search"
        aria-label={`${label}: ${t("dropdownSearch")}`}
        placeholder={t("dropdownSearch")}
        value={query}
        disabled={disabled}
        onChange={(e) => setQuery(e.target.value)}
      />
      {select}
      {found.length === 0 && (
        <span className="choice-empty" role="status">
          {t("dropdownEmpty")}
        </span>
      )}
    </span>
  );
}
