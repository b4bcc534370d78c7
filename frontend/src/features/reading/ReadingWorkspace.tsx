// Reading mode: the trail as text in one pane, or in two side by side (the main text and the
// explanation opened from it), with the question each card answers, the related cards, the
// study path in the navigation bar and the composer for follow-up and passage questions.

import { ArrowLeft, Quote, Send, Sparkles, TriangleAlert } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import type { Card, StoredProject } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { bodyCardLinks, explanationsOf, sequenceNext, stepLabel, threads } from "../../state/mapGraph";
import { cardQuestion, commonPrefix, followTrail, panes, readingMemory, related, segments, type Segment } from "../../state/reading";
import { CardIcon } from "../cards/icons";
import { attr } from "../../lib/css";
import { MarkdownView } from "../markdown/MarkdownView";
import { StudyPath, type StudyStep } from "./StudyPath";
import { selectionPassage } from "../chat/selection";
import { SelectionQuestion } from "../chat/SelectionQuestion";

export interface Passage {
  text: string;
  occurrence: number;
}

export interface ReadingWorkspaceProps {
  project: StoredProject;
  edges: Map<string, string[]>;
  route: string[];
  headerTrail: HTMLElement | null;
  questions: Record<string, string>;
  busy: boolean;
  aiConnected: boolean;
  readOnly: boolean;
  onNavigate: (route: string[]) => void;
  onJump: (index: number) => void;
  onSource?: (cardId: string, index: number) => void;
  onWebSource?: (cardId: string, url: string) => void;
  onQuestion: (cardId: string, passage: Passage, question: string, draft?: { field: string; text: string }) => Promise<void>;
  onConnectAi: () => void;
  // The follow-up drafts, kept in the active chat's draft store under "reading:" and the first
  // card of the pane's thread; a new `readDraft` (another chat tab) is read again.
  readDraft?: (field: string) => string;
  onDraft?: (text: string, field: string) => void;
}

const PASSAGE_LIMIT = 1200;

interface PaneProps extends ReadingWorkspaceProps {
  role: "source" | "answer";
  segment: Segment;
  byId: Map<string, Card>;
  next: Map<string, string>;
  onReturn?: () => void;
}

function Turn({ card, pane, thread }: { card: Card; pane: PaneProps; thread: string[] }) {
  const { t } = useLanguage();
  const { project } = pane.project;
  const question = cardQuestion(card, pane.questions);
  const explanations = explanationsOf(project, card.id);
  const inBody = new Set([...bodyCardLinks(card.body), ...explanations.filter((e) => card.body.includes(e.text)).map((e) => e.id)]);
  const more = related(project, card, pane.edges, pane.next, thread, inBody);
  const stale = pane.project.stale.includes(card.id);
  const follow = (target: string) => {
    if (target === card.id || pane.busy) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && selection.toString().trim() !== "") return;
    const el = document.querySelector<HTMLElement>(`.reading-pane-${pane.role} [data-turn=${attr(target)}]`);
    if (el) {
      el.scrollIntoView({ behavior: matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth", block: "start" });
      return;
    }
    pane.onNavigate(followTrail(pane.route, pane.segment, card.id, target));
  };
  return (
    <article className="reading-card reading-turn" data-turn={card.id} data-card-id={card.id} tabIndex={-1} aria-labelledby={`turn-${pane.role}-${card.id}`}>
      {question && (
        <p className="reading-question">
          <Sparkles size={15} aria-hidden />
          <span>{question}</span>
        </p>
      )}
      <h2 className="reading-title" id={`turn-${pane.role}-${card.id}`}>
        <CardIcon icon={card.layerIcon} size={20} />
        <span>{card.id === project.rootCardId ? project.title : stepLabel(card)}</span>
      </h2>
      {stale && (
        <p className="reading-stale">
          <TriangleAlert size={15} aria-hidden />
          {t("cardSourcesChanged")}
        </p>
      )}
      {card.origin && card.origin.selection !== "" && (
        <blockquote className="reading-quote">
          <Quote size={14} aria-hidden />
          {card.origin.selection}
        </blockquote>
      )}
      <div className="reading-text" data-question-selectable={pane.aiConnected && !pane.busy ? "true" : undefined}>
        <MarkdownView
          value={card.body}
          chat
          onCard={follow}
          explanations={explanations}
          sources={card.sources}
          onSource={pane.onSource ? (i) => pane.onSource?.(card.id, i) : undefined}
          onWebSource={pane.onWebSource ? (url) => pane.onWebSource?.(card.id, url) : undefined}
        />
      </div>
      {more.length > 0 && (
        <nav className="reading-related" aria-labelledby={`related-${pane.role}-${card.id}`}>
          <h3 className="reading-related-title" id={`related-${pane.role}-${card.id}`}>
            {t("readingRelated")}
          </h3>
          <ul className="reading-next">
            {more.map((id) => (
              <li key={id}>
                <button type="button" className="next-card" onClick={() => follow(id)}>
                  <CardIcon icon={pane.byId.get(id)!.layerIcon} />
                  <span>{stepLabel(pane.byId.get(id)!)}</span>
                </button>
              </li>
            ))}
          </ul>
        </nav>
      )}
    </article>
  );
}

function Composer({ pane, threadKey, target }: { pane: PaneProps; threadKey: string; target: string }) {
  const { t } = useLanguage();
  const draftKey = `reading:${threadKey}`;
  const { readDraft, onDraft } = pane;
  const [value, setValue] = useState(() => readDraft?.(draftKey) ?? "");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => setValue(readDraft?.(draftKey) ?? ""), [draftKey, readDraft]);
  if (pane.readOnly) return null;
  if (!pane.aiConnected)
    return (
      <div className="reading-composer reading-composer-connect">
        <button type="button" className="button" onClick={pane.onConnectAi}>
          <Sparkles size={16} aria-hidden />
          {t("connectAi")}
        </button>
      </div>
    );
  const send = async () => {
    const text = value.trim();
    if (text === "" || sending || pane.busy) return;
    setSending(true);
    setError("");
    try {
      await pane.onQuestion(target, { text: "", occurrence: 0 }, text, { field: draftKey, text: value });
      setValue("");
      onDraft?.("", draftKey);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSending(false);
    }
  };
  const key = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    if (e.ctrlKey || e.metaKey || !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };
  return (
    <div
      className="reading-composer"
      onClick={(e) => {
        if (e.target === e.currentTarget) area.current?.focus();
      }}
    >
      {sending && <p className="reading-generating" role="status">{t("generatingExplanation")}</p>}
      <div className="reading-composer-box">
        <textarea
          ref={area}
          rows={2}
          maxLength={PASSAGE_LIMIT}
          aria-label={t("readingFollowup")}
          placeholder={t("readingFollowup")}
          value={value}
          readOnly={sending}
          onChange={(e) => {
            setValue(e.target.value);
            onDraft?.(e.target.value, draftKey);
          }}
          onKeyDown={key}
        />
        <button
          type="button"
          className="icon-button button-primary reading-send"
          aria-label={t("sendQuestion")}
          title={t("sendQuestion")}
          disabled={pane.busy || sending || value.trim() === ""}
          onClick={() => void send()}
        >
          <Send size={16} aria-hidden />
        </button>
      </div>
      {error && (
        <p className="reading-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function Pane(props: PaneProps) {
  const { t } = useLanguage();
  const { segment, byId, role, route } = props;
  const thread = segment.thread.filter((id) => byId.has(id));
  const active = route[segment.index];
  const scroller = useRef<HTMLDivElement>(null);
  const memory = readingMemory(props.project.project.projectId);
  const [passage, setPassage] = useState<({ cardId: string; range: Range; clipboard: string; element: HTMLElement } & Passage) | null>(null);
  const [passageError, setPassageError] = useState("");

  // The pane comes back to where its active card was read last.
  useLayoutEffect(() => {
    const box = scroller.current;
    const el = box?.querySelector<HTMLElement>(`[data-turn=${attr(active)}]`);
    if (!box || !el) return;
    box.scrollTop = el.offsetTop - box.offsetTop + (memory.positions.get(active) ?? 0);
  }, [active, thread.length, memory]);

  const onScroll = () => {
    const box = scroller.current;
    const el = box?.querySelector<HTMLElement>(`[data-turn=${attr(active)}]`);
    if (!box || !el) return;
    const offset = box.scrollTop - (el.offsetTop - box.offsetTop);
    if (Math.abs((memory.positions.get(active) ?? 0) - offset) > 1) memory.positions.set(active, offset);
  };

  const takeSelection = () => {
    if (!props.aiConnected || props.busy) return;
    const selection = window.getSelection();
    const anchor = selection?.anchorNode;
    const body = (anchor instanceof Element ? anchor : anchor?.parentElement)?.closest<HTMLElement>(".reading-text");
    const turn = body?.closest<HTMLElement>("[data-turn]");
    if (!body || !turn) return;
    const found = selectionPassage(body);
    if (found) setPassage({ cardId: turn.dataset.turn!, text: found.text, occurrence: found.occurrence, range: found.range, clipboard: found.clipboard, element: body });
  };

  if (!byId.has(active)) return null;
  return (
    <section className={`reading-pane reading-pane-${role}`} aria-label={t(role === "source" ? "readingSource" : "readingAside")}>
      {role === "answer" && props.onReturn && (
        <div className="reading-pane-bar">
          <button type="button" className="button button-quiet" onClick={props.onReturn}>
            <ArrowLeft size={16} aria-hidden />
            {t("returnToReading")}
          </button>
        </div>
      )}
      <div className="reading-scroll" ref={scroller} onScroll={onScroll} onMouseUp={takeSelection} onKeyUp={(e) => e.shiftKey && takeSelection()}>
        {thread.map((id) => (
          <Turn key={id} card={byId.get(id)!} pane={props} thread={thread} />
        ))}
        <div className="reading-tail" aria-hidden />
      </div>
      {passageError && (
        <p className="reading-error" role="alert">
          {passageError}
        </p>
      )}
      <Composer pane={props} threadKey={thread[0] ?? active} target={thread[thread.length - 1] ?? active} />
      {passage && (
        <SelectionQuestion
          range={passage.range}
          textElement={passage.element}
          clipboard={passage.clipboard}
          onClose={() => setPassage(null)}
          onAsk={(question) => {
            setPassageError("");
            props
              .onQuestion(passage.cardId, { text: passage.text, occurrence: passage.occurrence }, question ?? t("explainSelection"))
              .catch((failure) => setPassageError(failureText(failure)));
          }}
        />
      )}
    </section>
  );
}

export default function ReadingWorkspace(props: ReadingWorkspaceProps) {
  const { project, route } = props;
  const p = project.project;
  const byId = useMemo(() => new Map(p.cards.map((c) => [c.id, c])), [p.cards]);
  const threadOf = useMemo(() => threads(p), [p]);
  const next = useMemo(() => sequenceNext(p), [p]);
  const memory = readingMemory(p.projectId);
  if (memory.entryRoute === null) memory.entryRoute = [...route];
  else memory.entryRoute = commonPrefix(memory.entryRoute, route);
  const all = segments(route, threadOf);
  const { source, answer } = panes(all, memory.entryRoute);

  const primary = answer ?? source;
  const steps: StudyStep[] = [];
  if (primary) {
    route.slice(0, primary.start).forEach((id, i) => {
      const c = byId.get(id);
      if (c) steps.push({ id, title: id === p.rootCardId ? p.title : stepLabel(c), icon: c.layerIcon ?? null, action: () => props.onJump(i) });
    });
    const current = route[primary.index];
    const part = primary.thread.slice(0, primary.thread.indexOf(current) + 1);
    for (const id of part) {
      const c = byId.get(id);
      if (!c) continue;
      const earlier = steps.findIndex((s) => s.id === id);
      if (earlier >= 0) steps.splice(earlier, 1);
      steps.push({
        id,
        title: id === p.rootCardId ? p.title : stepLabel(c),
        icon: c.layerIcon ?? null,
        action: () =>
          document
            .querySelector<HTMLElement>(`.reading-pane-${answer ? "answer" : "source"} [data-turn=${attr(id)}]`)
            ?.scrollIntoView({ block: "start" }),
      });
    }
  }
  const shared = { ...props, byId, next };
  return (
    <div className={`reading${answer ? " reading-two" : ""}`}>
      {props.headerTrail && createPortal(<StudyPath steps={steps} disabled={props.busy} />, props.headerTrail)}
      {source && <Pane key={`source-${source.thread[0]}`} {...shared} role="source" segment={source} />}
      {answer && source && (
        <Pane key={`answer-${answer.thread[0]}`} {...shared} role="answer" segment={answer} onReturn={() => props.onJump(source.index)} />
      )}
    </div>
  );
}
