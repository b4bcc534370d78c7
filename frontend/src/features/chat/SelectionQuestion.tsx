// The question form beside a selected passage: laid over the page next to the selection, kept
// inside the scrolling area that holds it, asking about the passage or for an explanation, with
// copying of the passage by Ctrl+C or a right-click menu.

import { Send, Sparkles } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useLanguage } from "../../i18n";
import { highlights, SELECTION_LIMIT } from "./selection";

export interface SelectionQuestionProps {
  range: Range;
  // The element holding the text; the nearest scrolling area around it bounds the form.
  textElement: HTMLElement;
  clipboard: string;
  onClose: () => void;
  onAsk: (question: string | undefined) => void;
}

const GAP = 8;

function scrollArea(el: HTMLElement): HTMLElement {
  return el.closest<HTMLElement>(".map-viewport, .reading-scroll, .chat-transcript") ?? document.body;
}

export function SelectionQuestion({ range, textElement, clipboard, onClose, onAsk }: SelectionQuestionProps) {
  const { t } = useLanguage();
  const form = useRef<HTMLFormElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const [question, setQuestion] = useState("");
  const [place, setPlace] = useState<{ left: number; top: number; width: number } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [copyFailed, setCopyFailed] = useState(false);

  const position = useCallback(() => {
    const area = scrollArea(textElement);
    const box = area.getBoundingClientRect();
    const viewport = window.visualViewport;
    const top = Math.max(box.top, viewport?.offsetTop ?? 0);
    const composer = area.parentElement?.querySelector<HTMLElement>(".chat-composer, .reading-composer");
    const bottom = Math.min(box.bottom, composer ? composer.getBoundingClientRect().top : Infinity, (viewport?.offsetTop ?? 0) + (viewport?.height ?? window.innerHeight));
    const lines = [...range.getClientRects()].filter((r) => r.bottom > top && r.top < bottom && r.width > 0);
    if (!lines.length || !form.current) return setPlace(null);
    const width = Math.min(form.current.offsetWidth || 360, box.width - 2 * GAP);
    const height = form.current.offsetHeight || 48;
    const last = lines[lines.length - 1];
    const first = lines[0];
    const below = bottom - last.bottom;
    const above = first.top - top;
    const under = below >= height + 2 * GAP || below >= above;
    const anchor = under ? last : first;
    const y = under ? last.bottom + GAP : first.top - GAP - height;
    const centre = anchor.left + anchor.width / 2;
    const left = Math.min(Math.max(centre - width / 2, box.left + GAP), box.right - GAP - width);
    setPlace({ left, top: Math.min(Math.max(y, top + GAP), bottom - GAP - height), width });
  }, [range, textElement]);

  useLayoutEffect(() => {
    position();
    const again = () => position();
    window.addEventListener("scroll", again, true);
    window.addEventListener("resize", again);
    window.visualViewport?.addEventListener("resize", again);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(again) : null;
    observer?.observe(scrollArea(textElement));
    observer?.observe(textElement);
    if (form.current) observer?.observe(form.current);
    return () => {
      window.removeEventListener("scroll", again, true);
      window.removeEventListener("resize", again);
      window.visualViewport?.removeEventListener("resize", again);
      observer?.disconnect();
    };
  }, [position, textElement]);

  const visible = place !== null;
  useEffect(() => {
    if (visible && !matchMedia("(pointer: coarse)").matches) input.current?.focus({ preventScroll: true });
  }, [visible]);

  // The selection stays visible while the input has the focus.
  useEffect(() => {
    const h = highlights();
    if (!h) return;
    const Highlight = (globalThis as unknown as { Highlight: new (r: Range) => unknown }).Highlight;
    h.set("selection-question", new Highlight(range));
    return () => h.delete("selection-question");
  }, [range]);

  const inSelection = useCallback(
    (x: number, y: number) => [...range.getClientRects()].some((r) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom),
    [range],
  );

  const copy = useCallback(async () => {
    setMenu(null);
    try {
      await navigator.clipboard.writeText(clipboard);
      return;
    } catch {
      // the browser's copy command below
    }
    const area = document.createElement("textarea");
    area.value = clipboard;
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    input.current?.focus();
    if (!ok) setCopyFailed(true);
  }, [clipboard]);

  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (form.current?.contains(e.target as Node)) return;
      if (e.button === 2 && inSelection(e.clientX, e.clientY)) return;
      onClose();
    };
    const context = (e: MouseEvent) => {
      if (!inSelection(e.clientX, e.clientY)) return;
      e.preventDefault();
      setMenu({ x: e.clientX, y: e.clientY });
    };
    const focus = (e: FocusEvent) => {
      const target = e.target as Node | null;
      if (target && target !== document.body && !form.current?.contains(target)) onClose();
    };
    // Links inside the selected range do nothing while the form is open.
    const click = (e: MouseEvent) => {
      const link = (e.target as Element | null)?.closest?.("a");
      if (link && range.intersectsNode(link)) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    const closeMenu = () => setMenu(null);
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("contextmenu", context, true);
    document.addEventListener("focusin", focus);
    document.addEventListener("click", click, true);
    window.addEventListener("scroll", closeMenu, true);
    window.addEventListener("resize", closeMenu);
    return () => {
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("contextmenu", context, true);
      document.removeEventListener("focusin", focus);
      document.removeEventListener("click", click, true);
      window.removeEventListener("scroll", closeMenu, true);
      window.removeEventListener("resize", closeMenu);
    };
  }, [inSelection, onClose, range]);

  const submit = () => {
    const selection = window.getSelection();
    if (selection && selection.rangeCount && textElement.contains(selection.getRangeAt(0).startContainer)) selection.removeAllRanges();
    onClose();
    const typed = question.trim();
    onAsk(typed === "" ? undefined : typed);
  };

  return createPortal(
    <>
      <form
        ref={form}
        className="selection-question"
        aria-label={t("selectionQuestion")}
        style={place ? { left: place.left, top: place.top, maxWidth: place.width } : { visibility: "hidden", left: 0, top: 0 }}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            if (menu) {
              setMenu(null);
              input.current?.focus();
            } else onClose();
            return;
          }
          const el = input.current;
          const ownSelection = !!el && el.selectionStart !== el.selectionEnd;
          if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "c" && !ownSelection) {
            e.preventDefault();
            void copy();
          }
          if (menu && e.key.length === 1) setMenu(null);
        }}
      >
        <input
          ref={input}
          maxLength={SELECTION_LIMIT}
          aria-label={t("selectionQuestionHint")}
          placeholder={t("selectionQuestionHint")}
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
        />
        {question.trim() !== "" ? (
          <button type="submit" className="icon-button button-primary" aria-label={t("sendQuestion")} title={t("sendQuestion")}>
            <Send size={16} aria-hidden />
          </button>
        ) : (
          <button type="submit" className="button button-primary" title={t("explainSelection")}>
            <Sparkles size={15} aria-hidden />
            {t("explainSelectionAction")}
          </button>
        )}
        {copyFailed && (
          <p className="selection-question-error" role="alert">
            {t("selectionCopyFailed")}
          </p>
        )}
      </form>
      {menu && (
        <div className="selection-copy-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button type="button" role="menuitem" onClick={() => void copy()}>
            {t("selectionCopy")}
          </button>
        </div>
      )}
    </>,
    document.body,
  );
}
