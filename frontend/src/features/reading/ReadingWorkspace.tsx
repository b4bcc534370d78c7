// Reading mode: the trail as text in one pane, or in two side by side (the main text and the
// explanation opened from it), with the question each card answers, the related cards, the
// study path in the navigation bar and the composer for follow-up and passage questions.

import { ArrowLeft, Quote, Send, Sparkles, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal, flushSync } from "react-dom";
import type { Card, StoredProject } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { bodyCardLinks, explanationsOf, sequenceNext, stepLabel, threads } from "../../state/mapGraph";
import {
  cardQuestion, commonPrefix, followTrail, panes, primaryPane, readingMemory, related, segments, type PaneRole, type ReadingPosition, type Segment, type VisibleTurn,
} from "../../state/reading";
import { CardIcon } from "../cards/icons";
import { attr } from "../../lib/css";
import { readStored } from "../../lib/storage";
import { DRAWER_BREAKPOINT, SIDEBAR_WIDTH_KEY, storedSidebarWidth } from "../../state/sidebar";
import { MarkdownView } from "../markdown/MarkdownView";
import { useFrameSlot, type FrameSlot } from "../shell/workspaceParts";
import "./reading.css";
import { StudyPath, type StudyStep } from "./StudyPath";
import { passageRange, selectionPassage } from "../chat/selection";
import { SelectionQuestion } from "../chat/SelectionQuestion";

export interface Passage {
  text: string;
  occurrence: number;
}

export interface ReadingWorkspaceProps {
  project: StoredProject;
  edges: Map<string, string[]>;
  route: string[];
  headerTrail: FrameSlot | null;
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
  role: PaneRole;
  segment: Segment;
  byId: Map<string, Card>;
  next: Map<string, string>;
  // The pane that follows the trail (the answer pane when open) reports its visible turn after
  // restoring; `layout` changes with the panes' layout.
  follows: boolean;
  layout: string;
  onVisible: (role: PaneRole, id: string) => void;
  onReturn?: () => void;
  // The answer pane that went away, kept in place and inert until its column has closed.
  closing?: boolean;
}

// A reading view at most this wide shows one pane at a time: the answer covers the main text.
const NARROW_VIEW = 560;
// What the last reading view measured, to open the next one the same way.
let lastNarrow: boolean | undefined;
function guessNarrow(): boolean {
  if (lastNarrow !== undefined) return lastNarrow;
  const width = window.innerWidth;
  const sidebar = width > DRAWER_BREAKPOINT ? storedSidebarWidth(readStored(SIDEBAR_WIDTH_KEY)) : 0;
  return width - sidebar <= NARROW_VIEW;
}
const reducedMotion = () => !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

// What a turn asks of its pane: remember a card's place, and scroll to a turn of the pane.
interface PaneActions {
  remember: (id: string, anchor?: ReadingPosition["anchor"]) => void;
  show: (id: string) => boolean;
}

function Turn({ card, pane, thread, actions }: { card: Card; pane: PaneProps; thread: string[]; actions: PaneActions }) {
  const { t } = useLanguage();
  const { project } = pane.project;
  const question = cardQuestion(card, pane.questions);
  // Kept across draws of the same card, so that its text is not parsed again with each one.
  const explanations = useMemo(() => explanationsOf(project, card.id), [project, card.id]);
  const inBody = new Set([...bodyCardLinks(card.body), ...explanations.filter((e) => card.body.includes(e.text)).map((e) => e.id)]);
  const more = related(project, card, pane.edges, pane.next, thread, inBody);
  const stale = pane.project.stale.includes(card.id);
  const self = useRef<HTMLElement>(null);
  const follow = (target: string) => {
    if (target === card.id || pane.busy || pane.closing) return;
    // Text selected in this pane holds its links back; a selection elsewhere does not.
    const selection = window.getSelection();
    const box = self.current?.closest(".reading-pane");
    const inPane = (node: Node | null | undefined) => !!node && !!box?.contains(node);
    if (selection && !selection.isCollapsed && selection.toString().trim() !== "" && (inPane(selection.anchorNode) || inPane(selection.focusNode))) return;
    actions.remember(card.id);
    if (actions.show(target)) return;
    pane.onNavigate(followTrail(pane.route, pane.segment, card.id, target));
  };
  return (
    <article ref={self} className="reading-card reading-turn" data-turn={card.id} data-card-id={card.id} tabIndex={-1} aria-labelledby={`turn-${pane.role}-${card.id}`}>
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
      <div className="reading-text" data-question-selectable={pane.aiConnected && !pane.busy && !pane.closing ? "true" : undefined}>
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

function Composer({ pane, threadKey, target, onSend }: { pane: PaneProps; threadKey: string; target: string; onSend: () => void }) {
  const { t } = useLanguage();
  const draftKey = `reading:${threadKey}`;
  const { readDraft, onDraft } = pane;
  const [value, setValue] = useState(() => readDraft?.(draftKey) ?? "");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => setValue(readDraft?.(draftKey) ?? ""), [draftKey, readDraft]);
  // The field grows with its text from two rows up to a fifth of the window's height.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const grow = () => {
      el.style.height = "auto";
      el.style.height = `${Math.min(el.scrollHeight, window.innerHeight / 5)}px`;
    };
    grow();
    window.addEventListener("resize", grow);
    return () => window.removeEventListener("resize", grow);
  }, [value, pane.readOnly, pane.aiConnected]);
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
    onSend();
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
        // A click on the composer's padding or its box, outside the controls, focuses the field.
        if (!(e.target as Element).closest("textarea, button, a, [role='alert']")) area.current?.focus();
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
  // The turn last reported, and the offset the pane was put at when it restored.
  const reported = useRef<string | null>(null);
  const restoredAt = useRef<number | null>(null);
  // By value: a new but equal map of reading questions is no reason to scroll.
  const questionsKey = JSON.stringify(props.questions);

  const turn = (id: string) => scroller.current?.querySelector<HTMLElement>(`[data-turn=${attr(id)}]`) ?? null;
  const articleTop = (box: HTMLElement, el: HTMLElement) => el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
  // The last turn whose top lies above min(96 px, a quarter of the pane) from the pane's top.
  const visibleTurn = (): string | null => {
    const box = scroller.current;
    if (!box) return null;
    const top = box.getBoundingClientRect().top;
    const limit = Math.min(96, box.clientHeight / 4);
    let found: string | null = null;
    for (const el of box.querySelectorAll<HTMLElement>("[data-turn]")) {
      if (found !== null && el.getBoundingClientRect().top - top >= limit) break;
      found = el.dataset.turn ?? null;
    }
    return found;
  };
  const actions: PaneActions = {
    remember: (id, anchor) => {
      const box = scroller.current;
      const el = turn(id);
      if (!box || !el) return;
      memory.positions.set(id, { scrollTop: box.scrollTop - articleTop(box, el), ...(anchor ? { anchor } : {}) });
    },
    show: (id) => {
      const el = turn(id);
      if (!el) return false;
      el.scrollIntoView({ behavior: reducedMotion() ? "auto" : "smooth", block: "start" });
      reported.current = id;
      props.onVisible(role, id);
      return true;
    },
  };

  // The pane comes back to where its active card was read last: its offset, or the passage
  // asked about at the same distance from the top; then it tells which turn is in view.
  // A pane just drawn with its first card active and no place to come back to is already at its
  // place (the top): it is not measured then, which would lay the page out before its first frame,
  // and tells the turn in view once that frame is painted.
  const placed = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const box = scroller.current;
    const el = turn(active);
    if (!box || !el || props.closing) return;
    const stored = memory.positions.get(active);
    const report = () => {
      const id = visibleTurn();
      reported.current = id;
      if (id && props.follows) props.onVisible(role, id);
    };
    const fresh = placed.current !== box;
    placed.current = box;
    if (fresh && active === thread[0] && !stored?.scrollTop && !stored?.anchor && typeof requestAnimationFrame === "function") {
      restoredAt.current = 0;
      const frame = requestAnimationFrame(report);
      return () => cancelAnimationFrame(frame);
    }
    box.scrollTop = articleTop(box, el) + (stored?.scrollTop ?? 0);
    const text = stored?.anchor && el.querySelector(".reading-text");
    const range = text && stored.anchor ? passageRange(text, stored.anchor.text, stored.anchor.occurrence) : null;
    if (range && typeof range.getBoundingClientRect === "function")
      box.scrollTop += range.getBoundingClientRect().top - box.getBoundingClientRect().top - stored!.anchor!.top;
    restoredAt.current = box.scrollTop;
    report();
  }, [active, thread.length, memory, props.layout, questionsKey]);

  const onScroll = () => {
    const box = scroller.current;
    const el = turn(active);
    if (!box || props.closing) return;
    // The pane's own restoring is not a new place to remember.
    if (el && (restoredAt.current === null || Math.abs(box.scrollTop - restoredAt.current) > 1)) {
      restoredAt.current = null;
      const offset = box.scrollTop - articleTop(box, el);
      if (Math.abs((memory.positions.get(active)?.scrollTop ?? 0) - offset) > 1) memory.positions.set(active, { scrollTop: offset });
    }
    const id = visibleTurn();
    if (id && id !== reported.current) {
      reported.current = id;
      props.onVisible(role, id);
    }
  };

  const takeSelection = () => {
    if (!props.aiConnected || props.busy || props.closing) return;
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
    <section
      className={`reading-pane reading-pane-${role}${props.closing ? " reading-pane-closing" : ""}`}
      aria-label={t(role === "source" ? "readingSource" : "readingAside")}
      data-thread={thread[0]}
      inert={props.closing}
    >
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
          <Turn key={id} card={byId.get(id)!} pane={props} thread={thread} actions={actions} />
        ))}
      </div>
      {passageError && (
        <p className="reading-error" role="alert">
          {passageError}
        </p>
      )}
      <Composer pane={props} threadKey={thread[0] ?? active} target={thread[thread.length - 1] ?? active} onSend={() => actions.remember(active)} />
      {passage && (
        <SelectionQuestion
          range={passage.range}
          textElement={passage.element}
          clipboard={passage.clipboard}
          onClose={() => setPassage(null)}
          onAsk={(question) => {
            setPassageError("");
            const box = scroller.current;
            const at = typeof passage.range.getBoundingClientRect === "function" ? passage.range.getBoundingClientRect().top : null;
            actions.remember(passage.cardId, box && at !== null ? { text: passage.text, occurrence: passage.occurrence, top: at - box.getBoundingClientRect().top } : undefined);
            props
              .onQuestion(passage.cardId, { text: passage.text, occurrence: passage.occurrence }, question ?? t("explainSelection"))
              .catch((failure) => setPassageError(failureText(failure)));
          }}
        />
      )}
    </section>
  );
}

// The study path in the navigation bar's place for it, drawn again alone when that place comes.
function HeaderTrail({ slot, steps, disabled }: { slot: FrameSlot | null; steps: StudyStep[]; disabled: boolean }) {
  const element = useFrameSlot(slot);
  return element && createPortal(<StudyPath steps={steps} disabled={disabled} />, element);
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
  // The turn each pane reports in view; it counts for the trail it was reported on.
  const [visible, setVisible] = useState<VisibleTurn | null>(null);
  const routeNow = useRef(route);
  routeNow.current = route;
  const onVisible = useCallback(
    (pane: PaneRole, id: string) =>
      setVisible((v) => (v && v.pane === pane && v.id === id && v.route === routeNow.current ? v : { route: routeNow.current, pane, id })),
    [],
  );

  const lead = primaryPane({ source, answer }, route, visible);
  const primary = lead?.segment;
  const steps: StudyStep[] = [];
  if (lead && primary) {
    route.slice(0, primary.start).forEach((id, i) => {
      const c = byId.get(id);
      if (c) steps.push({ id, title: id === p.rootCardId ? p.title : stepLabel(c), icon: c.layerIcon ?? null, action: () => props.onJump(i) });
    });
    const part = primary.thread.slice(0, primary.thread.indexOf(lead.current) + 1);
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
            .querySelector<HTMLElement>(`.reading-pane-${lead.role} [data-turn=${attr(id)}]`)
            ?.scrollIntoView({ block: "start" }),
      });
    }
  }
  // The answer pane that went away stays, inert, until the second column has closed.
  const [closing, setClosing] = useState<{ segment: Segment; route: string[] } | null>(null);
  const lastAnswer = useRef<{ segment: Segment; route: string[] } | null>(null);
  const view = useRef<HTMLDivElement>(null);
  // The reading view's own width decides whether the answer pane covers the main text. The first
  // value is guessed, since measuring here would lay the whole page out inside the first draw;
  // the observer reports the real width after layout and before paint, so a wrong guess never shows.
  const [narrow, setNarrow] = useState(guessNarrow);
  useLayoutEffect(() => {
    const el = view.current;
    if (!el) return;
    let shown = narrow;
    const measure = (width: number, sync: boolean) => {
      const next = width <= NARROW_VIEW;
      const changed = next !== shown;
      shown = lastNarrow = next;
      // From the observer, a change is drawn at once, so the frame being painted already has it.
      if (sync && changed) flushSync(() => setNarrow(next));
      else setNarrow(next);
    };
    if (typeof ResizeObserver !== "function") {
      measure(el.getBoundingClientRect().width, false);
      return;
    }
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) measure(entry.borderBoxSize?.[0]?.inlineSize ?? el.getBoundingClientRect().width, true);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    if (answer) {
      lastAnswer.current = { segment: answer, route };
      setClosing(null);
    } else if (lastAnswer.current) {
      if (!reducedMotion()) setClosing(lastAnswer.current);
      lastAnswer.current = null;
    }
  });
  useEffect(() => {
    const el = view.current;
    if (!closing || !el) return;
    const done = () => setClosing(null);
    const ended = (e: TransitionEvent) => e.target === el && e.propertyName === "grid-template-columns" && done();
    // Should the transition not run (nothing to close, the view hidden), the pane goes all the same.
    const timer = setTimeout(done, 400);
    el.addEventListener("transitionend", ended);
    return () => {
      clearTimeout(timer);
      el.removeEventListener("transitionend", ended);
    };
  }, [closing]);

  // A pane whose thread changed between the source and the answer role slides in from where it
  // was: the new source from the right, the new answer from the left.
  const roles = useRef(new Map<string, PaneRole>());
  useLayoutEffect(() => {
    const el = view.current;
    if (!el) return;
    const now = new Map<string, PaneRole>();
    // Measured only when a pane has changed role: the first draw has nothing to slide.
    let wide: boolean | undefined;
    const isWide = () => (wide ??= el.getBoundingClientRect().width > NARROW_VIEW);
    for (const pane of el.querySelectorAll<HTMLElement>(".reading-pane:not(.reading-pane-closing)")) {
      const role: PaneRole = pane.classList.contains("reading-pane-answer") ? "answer" : "source";
      const key = pane.dataset.thread ?? "";
      const before = roles.current.get(key);
      if (before && before !== role && isWide() && !reducedMotion() && typeof pane.animate === "function")
        pane.animate([{ transform: `translateX(${role === "source" ? "100%" : "-100%"})` }, { transform: "none" }], { duration: 220, easing: "ease-out" });
      now.set(key, role);
    }
    roles.current = now;
  }, [source?.thread, answer?.thread]);

  const shared = { ...props, byId, next, onVisible, layout: answer ? "two" : "one" };
  return (
    <div ref={view} className={`reading${answer ? " reading-two" : ""}`} data-narrow={narrow || undefined}>
      <HeaderTrail slot={props.headerTrail} steps={steps} disabled={props.busy} />
      {source && <Pane key={`source-${source.thread[0]}`} {...shared} role="source" segment={source} follows={!answer} />}
      {answer && source && (
        <Pane key={`answer-${answer.thread[0]}`} {...shared} role="answer" segment={answer} follows onReturn={() => props.onJump(source.index)} />
      )}
      {!answer && source && closing && (
        <Pane
          key={`answer-${closing.segment.thread[0]}`}
          {...shared}
          route={closing.route}
          role="answer"
          segment={closing.segment}
          follows={false}
          closing
          onReturn={() => {}}
        />
      )}
    </div>
  );
}
