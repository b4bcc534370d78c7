// The interface's select control: a combobox button and a list laid over the page, with keys,
// type-ahead and, for long lists, a search field. The list lives in the dialog holding the trigger
// (so it stays above the dialog's backdrop) or in the page body.

import { ChevronDown, List } from "lucide-react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useLanguage } from "../i18n";
import "./dropdown.css";

export interface DropdownOption {
  value: string;
  label: string;
  detail?: string;
  icon?: ReactNode;
  disabled?: boolean;
  lang?: string;
  keywords?: string;
}

export interface DropdownSelectProps {
  id?: string;
  label: string;
  title?: string;
  keyShortcuts?: string;
  value: string;
  options: readonly DropdownOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  icon?: ReactNode;
  compact?: boolean;
  iconOnly?: boolean;
  searchable?: boolean;
  popupWidth?: number;
  alignPopupRight?: boolean;
  dir?: "ltr" | "rtl" | "auto";
  className?: string;
}

export const TYPE_AHEAD_MS = 650;
const EDGE = 8;
const GAP = 6;
const MAX_HEIGHT = 332;
const UPWARD_ROOM = 240;

// Lower case with "ё" read as "е", so that either spelling finds the other.
export const normalised = (text: string) => text.trim().toLowerCase().replace(/ё/g, "е");

export function matchingOptions<T extends DropdownOption>(options: readonly T[], query: string): T[] {
  const q = normalised(query);
  if (!q) return [...options];
  return options.filter((o) => normalised([o.label, o.detail ?? "", o.keywords ?? ""].join(" ")).includes(q));
}

// The option type-ahead lands on: the search starts after `from` and wraps around; a growing
// prefix first tries the active option itself, so "r" then "ru" keeps an option starting "ru".
export function typeAheadMatch(options: readonly DropdownOption[], from: number, prefix: string, lastKey: string): number {
  const n = options.length;
  const find = (wanted: string, start: number) => {
    for (let step = 0; step < n; step++) {
      const i = (start + step + n) % n;
      const o = options[i];
      if (!o.disabled && normalised(o.label).startsWith(wanted)) return i;
    }
    return -1;
  };
  if (n === 0) return -1;
  const p = normalised(prefix);
  const found = p.length > 1 ? find(p, Math.max(from, 0)) : find(p, from + 1);
  return found >= 0 ? found : find(normalised(lastKey), from + 1);
}

const firstEnabled = (options: readonly DropdownOption[]) => options.findIndex((o) => !o.disabled);
const lastEnabled = (options: readonly DropdownOption[]) => {
  for (let i = options.length - 1; i >= 0; i--) if (!options[i].disabled) return i;
  return -1;
};
const printable = (e: KeyboardEvent) => e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey;

interface Placement {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
  upward: boolean;
}

function place(trigger: HTMLElement, popup: HTMLElement, popupWidth: number, alignRight: boolean): Placement {
  const r = trigger.getBoundingClientRect();
  const vv = window.visualViewport;
  let minX = (vv?.offsetLeft ?? 0) + EDGE;
  let maxX = (vv?.offsetLeft ?? 0) + (vv?.width ?? window.innerWidth) - EDGE;
  const minY = (vv?.offsetTop ?? 0) + EDGE;
  const maxY = (vv?.offsetTop ?? 0) + (vv?.height ?? window.innerHeight) - EDGE;
  const dialog = trigger.closest("dialog");
  if (alignRight && dialog) {
    const d = dialog.getBoundingClientRect();
    minX = Math.max(minX, d.left + EDGE);
    maxX = Math.min(maxX, d.right - EDGE);
  }
  const width = Math.max(0, Math.min(Math.max(r.width, popupWidth), maxX - minX));
  const wanted = alignRight ? r.right - width : r.left;
  const left = Math.min(Math.max(wanted, minX), maxX - width);
  const gap = alignRight ? 0 : GAP;
  const natural = popup.scrollHeight;
  const below = maxY - (r.bottom + gap);
  const above = r.top - gap - minY;
  const upward = below < Math.min(natural, UPWARD_ROOM) && above > below;
  const maxHeight = Math.max(0, Math.min(MAX_HEIGHT, upward ? above : below));
  const height = Math.min(natural, maxHeight);
  return { left, top: upward ? r.top - gap - height : r.bottom + gap, width, maxHeight, upward };
}

export function DropdownSelect(props: DropdownSelectProps) {
  const { id, label, title, keyShortcuts, value, options, onChange, disabled, placeholder, icon, compact, iconOnly, searchable, dir, className } = props;
  const popupWidth = props.popupWidth ?? 226;
  const alignRight = props.alignPopupRight ?? false;
  const { t } = useLanguage();
  const listId = useId();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(-1);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const typed = useRef({ prefix: "", at: 0 });

  const shown = searchable ? matchingOptions(options, query) : [...options];
  const selected = options.find((o) => o.value === value);
  const text = selected?.label ?? placeholder ?? label;

  const close = useCallback((focusTrigger: boolean) => {
    setOpen(false);
    setQuery("");
    setPlacement(null);
    if (focusTrigger) triggerRef.current?.focus();
  }, []);

  const openAt = (index: number) => {
    if (disabled) return;
    setQuery("");
    setActive(index);
    setOpen(true);
  };
  const openOnSelected = () => {
    const i = options.findIndex((o) => o.value === value && !o.disabled);
    openAt(i >= 0 ? i : firstEnabled(options));
  };

  const choose = (option: DropdownOption | undefined) => {
    if (!option || option.disabled) return;
    if (option.value !== value) onChange(option.value);
    close(true);
  };

  const typeAhead = (key: string) => {
    const now = Date.now();
    const prefix = now - typed.current.at <= TYPE_AHEAD_MS ? typed.current.prefix + key : key;
    typed.current = { prefix, at: now };
    const list = open ? shown : options;
    const from = open ? active : options.findIndex((o) => o.value === value);
    const found = typeAheadMatch(list, from, prefix, key);
    if (found < 0) return;
    if (open) setActive(found);
    else openAt(found);
  };

  const move = (step: 1 | -1) => {
    for (let i = active + step; i >= 0 && i < shown.length; i += step)
      if (!shown[i].disabled) {
        setActive(i);
        return;
      }
    if (active < 0) setActive(step === 1 ? firstEnabled(shown) : lastEnabled(shown));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLElement>, inSearch: boolean) => {
    if (!open) {
      if (disabled) return;
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
        e.preventDefault();
        openOnSelected();
      } else if (e.key === "Home" || e.key === "End") {
        e.preventDefault();
        openAt(e.key === "Home" ? firstEnabled(options) : lastEnabled(options));
      } else if (printable(e)) {
        e.preventDefault();
        typeAhead(e.key);
      }
      return;
    }
    switch (e.key) {
      case "Escape":
        e.preventDefault();
        e.stopPropagation(); // the list closes, not the dialog around it
        close(true);
        return;
      case "Tab":
        close(false);
        return;
      case "ArrowDown":
      case "ArrowUp":
        e.preventDefault();
        move(e.key === "ArrowDown" ? 1 : -1);
        return;
      case "Home":
      case "End":
        if (inSearch) return;
        e.preventDefault();
        setActive(e.key === "Home" ? firstEnabled(shown) : lastEnabled(shown));
        return;
      case "Enter":
        e.preventDefault();
        choose(shown[active]);
        return;
      case " ":
        if (inSearch) return;
        e.preventDefault();
        choose(shown[active]);
        return;
    }
    if (!inSearch && printable(e)) {
      e.preventDefault();
      typeAhead(e.key);
    }
  };

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open, close]);

  // A press or the focus outside both trigger and list closes it.
  useEffect(() => {
    if (!open) return;
    const outside = (target: EventTarget | null) =>
      !(target instanceof Node && (triggerRef.current?.contains(target) || popupRef.current?.contains(target)));
    const onPress = (e: PointerEvent) => outside(e.target) && close(false);
    const onFocus = (e: FocusEvent) => outside(e.target) && close(false);
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, [open, close]);

  // The list shows as a manual popover where the web view has them, so that it is never clipped.
  useLayoutEffect(() => {
    const popup = popupRef.current;
    if (!open || !popup) return;
    if (typeof popup.showPopover === "function" && !popup.matches(":popover-open")) popup.showPopover();
    if (searchable) searchRef.current?.focus();
  }, [open, searchable]);

  // Placement, again whenever something it depends on moves or changes size.
  useLayoutEffect(() => {
    const trigger = triggerRef.current;
    const popup = popupRef.current;
    if (!open || !trigger || !popup) return;
    const update = () => setPlacement(place(trigger, popup, popupWidth, alignRight));
    update();
    const vv = window.visualViewport;
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    vv?.addEventListener("resize", update);
    vv?.addEventListener("scroll", update);
    const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    const dialog = trigger.closest("dialog");
    for (const el of [trigger, popup, dialog]) if (el) sizes?.observe(el);
    const holder = trigger.closest(".map-card, .panel, [data-panel]");
    const styles = holder && typeof MutationObserver === "function" ? new MutationObserver(update) : null;
    if (holder) styles?.observe(holder, { attributes: true, attributeFilter: ["style", "class"] });
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
      vv?.removeEventListener("resize", update);
      vv?.removeEventListener("scroll", update);
      sizes?.disconnect();
      styles?.disconnect();
    };
  }, [open, popupWidth, alignRight]);

  useEffect(() => {
    if (!open) return;
    const el = popupRef.current?.querySelector<HTMLElement>(".dropdown-option-active");
    el?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, query]);

  const optionId = (i: number) => `${listId}-${i}`;
  const activeId = open && active >= 0 && active < shown.length ? optionId(active) : undefined;
  const container = open ? (triggerRef.current?.closest("dialog[open]") ?? document.body) : null;

  return (
    <>
      <button
        ref={triggerRef}
        id={id}
        type="button"
        role="combobox"
        className={`dropdown-trigger${compact ? " dropdown-compact" : ""}${iconOnly ? " dropdown-icon-only" : ""}${className ? ` ${className}` : ""}`}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={searchable ? undefined : activeId}
        aria-keyshortcuts={keyShortcuts}
        title={title ?? text}
        disabled={disabled}
        dir={dir}
        onClick={() => (open ? close(true) : openOnSelected())}
        onKeyDown={(e) => onKeyDown(e, false)}
      >
        <span className="dropdown-icon" aria-hidden>
          {selected?.icon ?? icon ?? <List size={16} />}
        </span>
        {!iconOnly && (
          <span className="dropdown-text" lang={selected?.lang}>
            {text}
          </span>
        )}
        <ChevronDown size={14} className="dropdown-chevron" aria-hidden />
      </button>
      {open &&
        container &&
        createPortal(
          <div
            ref={popupRef}
            className={`dropdown-popup${placement?.upward ? " dropdown-upward" : ""}`}
            popover="manual"
            dir={dir}
            style={
              placement
                ? { left: placement.left, top: placement.top, width: placement.width, maxHeight: placement.maxHeight }
                : { left: 0, top: 0, width: popupWidth, visibility: "hidden" }
            }
            onKeyDown={(e) => {
              if (e.target !== searchRef.current) onKeyDown(e, false);
            }}
            // The list is a layer of its own: a press in it is no press on the canvas or card that
            // holds the trigger (React passes portal events up to them).
            onPointerDown={(e) => e.stopPropagation()}
          >
            {searchable && (
              <input
                ref={searchRef}
                type="search"
                className="dropdown-search"
                aria-label={t("dropdownSearch")}
                placeholder={t("dropdownSearch")}
                aria-controls={listId}
                aria-activedescendant={activeId}
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  setActive(firstEnabled(matchingOptions(options, e.target.value)));
                }}
                onKeyDown={(e) => {
                  e.stopPropagation();
                  onKeyDown(e, true);
                }}
              />
            )}
            <div id={listId} role="listbox" className="dropdown-list" aria-label={label}>
              {shown.map((o, i) => (
                <div
                  key={o.value}
                  id={optionId(i)}
                  role="option"
                  aria-selected={o.value === value}
                  aria-disabled={o.disabled || undefined}
                  className={`dropdown-option${i === active ? " dropdown-option-active" : ""}${o.value === value ? " dropdown-option-selected" : ""}`}
                  lang={o.lang}
                  onPointerMove={() => !o.disabled && i !== active && setActive(i)}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => choose(o)}
                >
                  {o.icon && (
                    <span className="dropdown-icon" aria-hidden>
                      {o.icon}
                    </span>
                  )}
                  <span className="dropdown-option-text">
                    <span className="dropdown-option-label">
                      {o.label}
                    </span>
                    {o.detail && (
                      <span className="dropdown-option-detail">
                        {o.detail}
                      </span>
                    )}
                  </span>
                </div>
              ))}
            </div>
            {shown.length === 0 && (
              <p className="dropdown-empty" role="status">
                {t("dropdownEmpty")}
              </p>
            )}
          </div>,
          container,
        )}
    </>
  );
}
