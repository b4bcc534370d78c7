// A document from selected cards: Markdown, PDF, Mermaid or a text diagram, built from the
// cards or written by the model, edited, previewed, kept as a draft and saved as a file.

import { ArrowDown, ArrowDownToLine, ArrowUp, ArrowUpToLine, Copy, FileDown, FileText, GitFork, ListTree, RotateCcw, Sparkles, Type } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { commands, type RelationKind, type StoredProject } from "../../api";
import { failureText, useLanguage, type TextKey } from "../../i18n";
import { Spinner } from "../../ui/Spinner";
import { IconButton } from "../../ui/IconButton";
import { CardIcon } from "../cards/icons";
import { MarkdownView } from "../markdown/MarkdownView";
import type { Overlay } from "../shell/overlay";
import {
  EXTENSIONS,
  FORMATS,
  bodyKind,
  buildBody,
  documentTitle,
  fileText,
  stepLabel,
  type BodyKind,
  type DocumentFormat,
} from "./document-formats";
import { draftKey, loadDraft, saveDraft, type DraftDocument, type EditorPosition, type StoredDraft } from "./drafts";
import "./documents.css";

const FORMAT_TEXT: Record<DocumentFormat, [TextKey, TextKey]> = {
  markdown: ["documentMarkdown", "documentMarkdownHint"],
  pdf: ["documentPdf", "documentPdfHint"],
  mermaid: ["documentMermaid", "documentMermaidHint"],
  text: ["documentText", "documentTextHint"],
};
export const FORMAT_ICONS = { markdown: FileText, pdf: FileDown, mermaid: GitFork, text: ListTree };
const CARD_PAGE = 48;
const KIND_KEYS: Record<RelationKind, TextKey> = { flow: "diagramFlow", dependency: "diagramDependency", association: "diagramAssociation" };

export interface SelectionDocumentProps {
  stored: StoredProject;
  cardIds: string[];
  aiConnected?: boolean;
  onBusy?: (busy: boolean) => void;
  // Opens another dialog; "connect-ai" comes back to `self` when it closes.
  onOverlay?: (overlay: Overlay) => void;
  self?: Overlay;
}

type Status = { kind: "error"; text: string } | { kind: "done"; key: TextKey } | null;

export default function SelectionDocument({ stored, cardIds, aiConnected = true, onBusy, onOverlay, self }: SelectionDocumentProps) {
  const { t, cards: cardCount } = useLanguage();
  const project = stored.project;
  const key = useMemo(() => draftKey(project.projectId, cardIds), [project.projectId, cardIds]);
  const initial = useMemo(() => loadDraft(key), [key]);
  const byId = useMemo(() => new Map(project.cards.map((c) => [c.id, c])), [project.cards]);
  const [order, setOrder] = useState<string[]>(() => {
    const wanted = initial?.cardOrder.length ? initial.cardOrder : cardIds;
    const kept = wanted.filter((id) => cardIds.includes(id));
    return [...new Set([...kept, ...cardIds])];
  });
  const chosen = order.map((id) => byId.get(id)).filter((c): c is NonNullable<typeof c> => !!c);
  const missing = cardIds.filter((id) => !byId.has(id)).length;
  const kindName = (k: RelationKind) => t(KIND_KEYS[k]);
  const build = (kind: BodyKind, cards = chosen) => buildBody(kind, project, cards, kindName);
  const [format, setFormat] = useState<DocumentFormat>(initial?.format ?? "markdown");
  const [doc, setDoc] = useState<DraftDocument>(
    () => initial?.draft ?? { title: chosen.length === 1 ? stepLabel(chosen[0]) : "", bodies: { markdown: build("markdown"), mermaid: build("mermaid"), text: build("text") }, checkpoints: {} },
  );
  const [instructions, setInstructions] = useState(initial?.instructions ?? {});
  const [view, setView] = useState<"edit" | "preview">("edit");
  const [busy, setBusy] = useState<"" | "ai" | "export">("");
  const [aiOpen, setAiOpen] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [announce, setAnnounce] = useState("");
  const [sessionOnly, setSessionOnly] = useState(!!initial?.sessionOnly);
  const editor = useRef<HTMLTextAreaElement>(null);
  // The editor's selection and scroll position per body kind, kept with the draft.
  const positions = useRef<Partial<Record<BodyKind, EditorPosition>>>({ ...initial?.positions });
  const [cardQuery, setCardQuery] = useState("");
  const [shownCards, setShownCards] = useState(CARD_PAGE);
  const kind = bodyKind(format);
  const body = doc.bodies[kind];
  const title = documentTitle(doc.title, project.title);

  useEffect(() => onBusy?.(busy !== ""), [busy, onBusy]);

  // The draft is saved a moment after each change, and at once before a save and on close.
  const latest = useRef<StoredDraft | null>(null);
  latest.current = { key, format, draft: doc, cardOrder: order, positions: { ...positions.current }, instructions, updatedAt: Date.now() };
  const saveNow = () => latest.current && setSessionOnly(saveDraft(latest.current));
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const timer = setTimeout(saveNow, 280);
    return () => clearTimeout(timer);
  }, [doc, format, order, instructions]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const hidden = () => document.visibilityState === "hidden" && saveNow();
    document.addEventListener("visibilitychange", hidden);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      saveNow();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const remember = () => {
    const el = editor.current;
    if (el) positions.current[kind] = { start: el.selectionStart, end: el.selectionEnd, top: el.scrollTop };
  };
  // A body kind shown again in the editor gets its selection and scroll position back.
  useLayoutEffect(() => {
    const el = editor.current;
    const at = positions.current[kind] ?? { start: 0, end: 0, top: 0 };
    if (!el) return;
    el.setSelectionRange(Math.min(at.start, el.value.length), Math.min(at.end, el.value.length));
    el.scrollTop = at.top;
  }, [kind, view]); // eslint-disable-line react-hooks/exhaustive-deps

  const replaceBody = (next: string) => {
    if (next === body) return false;
    setDoc((d) => ({ ...d, bodies: { ...d.bodies, [kind]: next }, checkpoints: { ...d.checkpoints, [kind]: d.bodies[kind] } }));
    setView("edit");
    setStatus(null);
    return true;
  };

  const exportFile = async () => {
    if (busy || !body.trim()) return;
    saveNow();
    setBusy("export");
    setStatus(null);
    try {
      const saved = await commands.saveSelectionDocument(title, EXTENSIONS[format], t(FORMAT_TEXT[format][0]), async () => {
        if (format !== "pdf") return fileText(format, title, body);
        const { makeSelectionPdf } = await import("./pdf");
        return makeSelectionPdf(title, body);
      });
      if (saved) setStatus({ kind: "done", key: "documentExported" });
    } catch (e) {
      setStatus({ kind: "error", text: failureText(e) });
    } finally {
      setBusy("");
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(fileText(format, title, body));
      setStatus({ kind: "done", key: "documentCopied" });
    } catch {
      setStatus({ kind: "error", text: t("documentCopyFailed") });
    }
  };

  const generate = async () => {
    if (busy || !chosen.length) return;
    setBusy("ai");
    setStatus(null);
    try {
      const text = await commands.generateSelectionDocument(project.projectId, chosen.map((c) => c.id), kind, title, (instructions[kind] ?? "").trim());
      replaceBody(text);
      setAiOpen(false);
      requestAnimationFrame(() => {
        editor.current?.focus();
        editor.current?.setSelectionRange(0, 0);
        if (editor.current) editor.current.scrollTop = 0;
      });
    } catch (e) {
      setStatus({ kind: "error", text: failureText(e) });
    } finally {
      setBusy("");
    }
  };

  const move = (from: number, to: number) => {
    // A card moved just past the listed ones brings the next page into view.
    if (to === shownCards && !cardQuery) setShownCards((n) => n + CARD_PAGE);
    const next = [...order];
    const [id] = next.splice(from, 1);
    next.splice(to, 0, id);
    setOrder(next);
    const card = byId.get(id);
    if (card) setAnnounce(t("documentCardMoved", stepLabel(card), to + 1));
  };

  const rebuild = () => {
    const changed = replaceBody(build(kind));
    setAnnounce(t(changed ? "documentRebuilt" : "documentAlreadyCurrent"));
  };

  const disabled = busy !== "";
  const needle = cardQuery.trim().toLowerCase();
  const listed = chosen.map((card, i) => ({ card, i })).filter(({ card }) => !needle || stepLabel(card).toLowerCase().includes(needle) || card.id.toLowerCase().includes(needle));
  const footer =
    status?.kind === "error" ? status.text : status?.kind === "done" ? t(status.key) : sessionOnly ? t("documentDraftSessionOnly") : t("documentExportAs", EXTENSIONS[format].toUpperCase());

  return (
    <div
      className="selection-document"
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
          e.preventDefault();
          void exportFile();
        }
      }}
    >
      {missing > 0 && <p className="document-warning">{chosen.length ? t("documentMissingCards", cardCount(missing)) : t("documentCardsUnavailable")}</p>}
      <label className="document-field">
        <span>{t("documentName")}</span>
        <input
          type="text"
          maxLength={160}
          value={doc.title}
          placeholder={project.title}
          disabled={disabled}
          onChange={(e) => {
            setDoc((d) => ({ ...d, title: e.target.value }));
            setStatus(null);
          }}
        />
      </label>
      <div className="document-formats" role="radiogroup" aria-label={t("documentFormat")}>
        {FORMATS.map((f) => {
          const Icon = FORMAT_ICONS[f];
          return (
            <button
              key={f}
              type="button"
              role="radio"
              aria-checked={format === f}
              className="document-format"
              data-format={f}
              disabled={disabled}
              onClick={() => {
                setFormat(f);
                setStatus(null);
              }}
            >
              <Icon size={18} aria-hidden />
              <span className="document-format-name">{t(FORMAT_TEXT[f][0])}</span>
              <span className="document-format-hint">{t(FORMAT_TEXT[f][1])}</span>
            </button>
          );
        })}
      </div>
      <div className="document-toolbar">
        <div className="segmented" role="group" aria-label={t("documentView")}>
          {(["edit", "preview"] as const).map((v) => (
            <button key={v} type="button" aria-pressed={view === v} data-view={v} onClick={() => setView(v)}>
              {t(v === "edit" ? "documentEdit" : "documentPreview")}
            </button>
          ))}
        </div>
        <button type="button" className="button button-quiet" disabled={disabled || !chosen.length} onClick={rebuild}>
          <RotateCcw size={15} aria-hidden />
          {t("documentRebuildFromCards")}
        </button>
        {doc.checkpoints[kind] !== undefined && doc.checkpoints[kind] !== body && (
          <button type="button" className="button button-quiet" disabled={disabled} onClick={() => replaceBody(doc.checkpoints[kind]!)}>
            {t("documentRestoreDraft")}
          </button>
        )}
        <button
          type="button"
          className="button button-quiet"
          disabled={disabled || !chosen.length}
          aria-expanded={aiConnected ? aiOpen : undefined}
          onClick={() => {
            if (aiConnected) return setAiOpen((o) => !o);
            saveNow();
            onOverlay?.({ kind: "connect-ai", resume: self });
          }}
        >
          <Sparkles size={15} aria-hidden />
          {t(aiConnected ? "documentUseAi" : "connectAi")}
        </button>
      </div>
      {aiOpen && (
        <form
          className="document-ai"
          onSubmit={(e) => {
            e.preventDefault();
            void generate();
          }}
          onKeyDown={(e) => {
            if ((e.ctrlKey || e.metaKey) && e.key === "Enter") {
              e.preventDefault();
              void generate();
            }
          }}
        >
          <label className="document-field">
            <span>{t("documentAiInstruction")}</span>
            <textarea
              rows={2}
              maxLength={2000}
              value={instructions[kind] ?? ""}
              placeholder={t(kind === "markdown" ? "documentAiExample" : "documentAiDiagramExample")}
              disabled={disabled}
              onChange={(e) => setInstructions((i) => ({ ...i, [kind]: e.target.value }))}
            />
          </label>
          <button type="submit" className="button button-primary" disabled={disabled}>
            {busy === "ai" ? <Spinner label={t("documentGenerating")} /> : t("documentGenerate")}
          </button>
        </form>
      )}
      {view === "edit" ? (
        <label className="document-field document-editor">
          <span className="visually-hidden">{t("documentContent")}</span>
          <textarea
            ref={editor}
            rows={13}
            spellCheck={kind === "markdown"}
            readOnly={disabled}
            aria-label={t("documentContent")}
            value={body}
            onSelect={remember}
            onScroll={remember}
            onChange={(e) => {
              const value = e.target.value;
              setDoc((d) => ({ ...d, bodies: { ...d.bodies, [kind]: value } }));
              setStatus(null);
            }}
          />
        </label>
      ) : (
        <div className="document-preview" data-kind={kind}>
          {kind === "mermaid" ? (
            <MermaidPreview body={body} title={title} />
          ) : !body.trim() ? (
            <p className="document-muted">{t("documentPreviewEmpty")}</p>
          ) : kind === "text" ? (
            <pre className="document-text">{body}</pre>
          ) : (
            <>
              <h1 className="document-preview-title">{title}</h1>
              <MarkdownView value={body} />
            </>
          )}
        </div>
      )}
      <details className="document-cards">
        <summary>{t("documentFromCards", cardCount(chosen.length))}</summary>
        <p className="document-muted">{t("documentOrderHint")}</p>
        {(chosen.length > CARD_PAGE || cardQuery) && (
          <div className="document-card-search">
            <input
              type="search"
              maxLength={120}
              value={cardQuery}
              aria-label={t("documentFindCard")}
              placeholder={t("documentFindCard")}
              onChange={(e) => {
                setCardQuery(e.target.value);
                setShownCards(CARD_PAGE);
              }}
            />
          </div>
        )}
        {listed.length === 0 && <p className="document-muted">{t("mapNoSelectedMatch")}</p>}
        <ol>
          {listed.slice(0, shownCards).map(({ card, i }) => {
            const label = stepLabel(card);
            const last = chosen.length - 1;
            return (
              <li key={card.id} className="document-card" data-card={card.id}>
                <span className="document-card-number">{i + 1}</span>
                <CardIcon icon={card.layerIcon} />
                <span className="document-card-label">{label}</span>
                {chosen.length > 1 && (
                  <>
                    {chosen.length > CARD_PAGE && (
                      <IconButton label={t("documentCardFirst", label)} disabled={disabled || i === 0} onClick={() => move(i, 0)}>
                        <ArrowUpToLine size={15} aria-hidden />
                      </IconButton>
                    )}
                    <IconButton label={t("documentCardEarlier", label)} disabled={disabled || i === 0} onClick={() => move(i, i - 1)}>
                      <ArrowUp size={15} aria-hidden />
                    </IconButton>
                    <IconButton label={t("documentCardLater", label)} disabled={disabled || i === last} onClick={() => move(i, i + 1)}>
                      <ArrowDown size={15} aria-hidden />
                    </IconButton>
                    {chosen.length > CARD_PAGE && (
                      <IconButton label={t("documentCardLast", label)} disabled={disabled || i === last} onClick={() => move(i, last)}>
                        <ArrowDownToLine size={15} aria-hidden />
                      </IconButton>
                    )}
                  </>
                )}
              </li>
            );
          })}
        </ol>
        {listed.length > shownCards && (
          <button type="button" className="button button-quiet" onClick={() => setShownCards((n) => n + CARD_PAGE)}>
            {t("mapMoreCardResults")}
          </button>
        )}
      </details>
      <span className="visually-hidden" role="status">
        {announce}
      </span>
      <footer className="document-footer">
        <span className={`document-status${status?.kind === "error" ? " document-error" : ""}`} role="status">
          {footer}
        </span>
        {format !== "pdf" && (
          <button type="button" className="button" disabled={disabled || !body.trim()} onClick={() => void copy()}>
            <Copy size={15} aria-hidden />
            {t("documentCopy")}
          </button>
        )}
        <button type="button" className="button button-primary document-save" title={t("documentSaveShortcut")} disabled={disabled || !body.trim()} onClick={() => void exportFile()}>
          {busy === "export" ? <Spinner label={t("documentExportWorking")} /> : <Type size={15} aria-hidden />}
          {t("documentSaveFile")}
        </button>
      </footer>
    </div>
  );
}

function MermaidPreview({ body, title }: { body: string; title: string }) {
  const { t } = useLanguage();
  const [shown, setShown] = useState<{ body: string; url?: string; failed?: boolean } | null>(null);
  useEffect(() => {
    if (!body.trim()) return;
    let live = true;
    const timer = setTimeout(() => {
      import("./mermaid")
        .then(({ renderMermaid }) => renderMermaid(body))
        .then(
          (url) => live && setShown({ body, url }),
          () => live && setShown({ body, failed: true }),
        );
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [body]);
  if (!body.trim()) return <p className="document-muted">{t("documentPreviewEmpty")}</p>;
  if (shown?.body !== body) return <Spinner label={t("documentRendering")} />;
  if (shown.failed) return <p className="document-error">{t("documentMermaidError")}</p>;
  return <img className="document-diagram" src={shown.url} alt={title} />;
}
