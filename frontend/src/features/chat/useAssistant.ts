// The assistant chat of the frame: sending from the composers and the queue, running one turn
// of the map assistant at a time as the frame's long operation, its channels, pause, resume and
// cancel, approvals and clarifications, failures and retries, and the chat tabs.

import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { commands, type ApprovalRequest, type MapActivity, type StoredProject, type TurnResult } from "../../api";
import { failureText, text } from "../../i18n";
import { conversation, isEditRequest, mergeTool, PreviewBuffer, RunControl, withPassage } from "../../state/assistant";
import {
  activeEntry, closeChat, hasInput, mostRecentlyClosed, newChat, readIndex, readQueue, readTranscript, recentlyClosed, restoreChat, saveTurnTranscript,
  readDraft, selectChat, unansweredIndex, uuid, writeDraft, writeQueue, writeTranscript,
  type ChatMessage, type ChatView, type Owner, type QueuedMessage, type ToolEvent, type TurnScope,
} from "../../state/chatStore";
import { putMessageFiles } from "../history/messageFiles";
import { mirrorQuestionSelection } from "./selection";
import type { OperationGate } from "../../state/operation";
import { readProjectView, type StudyMode } from "../../state/viewState";

export const COMPOSER_LIMIT = 262_144;

export interface AssistantDeps {
  gate: OperationGate;
  owner: MutableRefObject<Owner>;
  openRef: MutableRefObject<StoredProject | null>;
  mode: StudyMode;
  setMode: (mode: StudyMode) => void;
  applyProject: (stored: StoredProject, move?: boolean) => void;
  refreshLibrary: () => Promise<unknown>;
  refreshSettings: () => void;
  showFailure: (failure: unknown) => void;
  showNotice: (text: string, error?: boolean) => void;
  aiConnected: boolean;
  editing: boolean;
  overlayOpen: boolean;
  closeOverlay: () => void;
  loading: boolean;
  // The reading card in reading mode, the canvas's focused card in scheme mode.
  focusedCard: (view: ChatView) => string | null;
  closeSideViews: () => void;
  synchronise: () => void;
  // Shows the whole map on the canvas again.
  fitMap: () => void;
  // The library's projects, and opening one of them.
  listed: () => readonly { id: string; access?: string | null }[];
  openProject: (id: string) => Promise<void>;
}

export interface PendingTurn {
  projectId: string;
  chatKey: string;
  view: ChatView;
  history: ChatMessage[];
  preview: PreviewBuffer;
  activity: MapActivity | "preparingAnswer" | "planningMap";
  control: RunControl;
  tools: ToolEvent[];
  progress: string;
}

export interface FailureRecord {
  error: string;
  tools: ToolEvent[];
}

export interface Clarification {
  question: string;
  options: string[];
  card: string | null;
  scope: TurnScope;
  view: ChatView;
  history: ChatMessage[];
  projectId: string;
}

export interface TurnOptions {
  projectId: string;
  text: string;
  card: string | null;
  history?: ChatMessage[];
  scope?: TurnScope;
  view: ChatView;
  passage?: string;
  queuedId?: string;
  sentDraft?: string;
  // The draft field the sent text came from (the chat composer's when not given).
  draftField?: string;
  retry?: boolean;
  remember?: boolean;
}

// Window tests read the order of a turn's ready signal and its phase changes.
function trace(entry: string) {
  if (!navigator.webdriver) return;
  const w = window as { __pellumbraxAssistantTrace?: string[] };
  (w.__pellumbraxAssistantTrace ??= []).push(entry);
}

// The registered turn of this page, kept for the session: a reload loses the turn's channels and
// its controls, and a turn left paused would hold the write lock for good, so the reloaded page
// cancels it.
const RUN_KEY = "pellumbrax.assistant-run";
function session(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}
function rememberRun(id: string) {
  try {
    session()?.setItem(RUN_KEY, id);
  } catch {
    // Without the session storage a reload cannot find the turn.
  }
}
function forgetRun(id: string) {
  try {
    if (session()?.getItem(RUN_KEY) === id) session()?.removeItem(RUN_KEY);
  } catch {
    // Nothing stored.
  }
}
// At start-up: the turn an earlier page of this session left behind is cancelled.
export function cancelLeftoverRun(): void {
  let id: string | null = null;
  try {
    id = session()?.getItem(RUN_KEY) ?? null;
    session()?.removeItem(RUN_KEY);
  } catch {
    return;
  }
  if (id) commands.controlMapAssist(id, "cancelled").catch(() => {});
}

const chatKeyOf = (owner: Owner, projectId: string, chatId: string) => JSON.stringify([owner, projectId, chatId]);
const failureKey = (view: ChatView, chatKey: string) => `${view}:${chatKey}`;
const utf8Size = (s: string) => new TextEncoder().encode(s).length;

// Where an opened project's chats show at once, as they were left: in the reading view when its
// active chat is not the first one or holds messages, a composer draft or a queued reading
// question; beside the diagram when its last unanswered or a queued question was asked there,
// or the project was left in the diagram with a draft.
export function chatsShownOnOpening(owner: Owner, projectId: string): { reading: boolean; map: boolean } {
  const chatId = readIndex(owner, projectId).active;
  const messages = readTranscript(owner, projectId, chatId);
  const queue = readQueue(owner, projectId, chatId);
  // Only the chat composer's draft counts here, not the drafts of card questions.
  const draft = readDraft(owner, projectId, chatId) !== "";
  const last = unansweredIndex(messages);
  const leftInScheme = readProjectView(projectId, () => true).mode === "scheme";
  return {
    reading: chatId !== "initial" || messages.length > 0 || draft || queue.some((q) => q.view === "reading"),
    map: (last >= 0 && messages[last].request?.view === "scheme") || queue.some((q) => q.view === "scheme") || (leftInScheme && draft),
  };
}

export function useAssistant(deps: AssistantDeps) {
  const d = useRef(deps);
  d.current = deps;
  const [tick, setTick] = useState(0);
  const refresh = useCallback(() => setTick((n) => n + 1), []);
  const [pending, setPendingState] = useState<PendingTurn | null>(null);
  const pendingRef = useRef<PendingTurn | null>(null);
  const [failures, setFailures] = useState<Map<string, FailureRecord>>(new Map());
  const [approval, setApproval] = useState<{ run: RunControl; request: ApprovalRequest } | null>(null);
  const [clarification, setClarification] = useState<Clarification | null>(null);
  const [readingOpen, setReadingOpen] = useState<string | null>(null);
  const [mapOpen, setMapOpen] = useState<string | null>(null);
  const scopes = useRef(new Map<string, TurnScope>());
  // The card the reading chat was last shown for by a turn; selecting or creating a chat, or
  // going back to the cards, forgets it.
  const readingCard = useRef<{ projectId: string; card: string } | null>(null);
  const sendNext = useRef<string | null>(null);
  const currentRun = useRef<RunControl | null>(null);

  const setPending = useCallback((change: PendingTurn | null | ((p: PendingTurn) => PendingTurn)) => {
    const next = typeof change === "function" ? (pendingRef.current ? change(pendingRef.current) : null) : change;
    pendingRef.current = next;
    setPendingState(next);
  }, []);

  const projectId = deps.openRef.current?.project.projectId ?? null;
  const owner = deps.owner.current;

  const setFailure = useCallback((key: string, record: FailureRecord | null) => {
    setFailures((old) => {
      const next = new Map(old);
      if (record) next.set(key, record);
      else next.delete(key);
      return next;
    });
  }, []);

  // ---- a turn ----

  const runTurn = useCallback(
    async (o: TurnOptions): Promise<void> => {
      const { gate, openRef } = d.current;
      const stored = openRef.current;
      if (!stored || stored.project.projectId !== o.projectId) return;
      if (gate.busy) throw text("operationInProgress");
      const own = d.current.owner.current;
      const index = readIndex(own, o.projectId);
      const chatId = index.active;
      const chatKey = chatKeyOf(own, o.projectId, chatId);
      const base = o.history ?? readTranscript(own, o.projectId, chatId);
      if (o.queuedId && !o.retry && base.some((m) => m.id === o.queuedId)) {
        writeQueue(own, o.projectId, chatId, readQueue(own, o.projectId, chatId));
        refresh();
        return;
      }
      const readOnly = stored.access === "view" || stored.access === "revoked";
      const remembered = scopes.current.get(o.projectId);
      const scope: TurnScope = {
        ...(o.scope?.folderIds ?? remembered?.folderIds ? { folderIds: o.scope?.folderIds ?? remembered?.folderIds } : {}),
        branchIds: o.scope?.branchIds ?? remembered?.branchIds ?? [],
        linksOnly: readOnly ? false : o.scope?.linksOnly ?? false,
        allowEdits: readOnly ? false : o.scope?.allowEdits ?? isEditRequest(o.text),
      };
      const userText = withPassage(o.text, o.passage, text("readingSelectedContext"));
      const control = new RunControl(uuid(), (id, phase) => {
        trace(`control ${id} ${phase}`);
        return commands.controlMapAssist(id, phase);
      });
      currentRun.current = control;
      const label = o.view === "reading" && !scope.allowEdits ? "readingChatWorking" : "mapChatWorking";
      const preview = new PreviewBuffer();
      let tools: ToolEvent[] = [];
      let progress = "";
      let runFiles: unknown[] = [];
      const stillHere = () =>
        d.current.openRef.current?.project.projectId === o.projectId && d.current.owner.current === own;

      await gate.run(label, async () => {
        setFailure(failureKey(o.view, chatKey), null);
        if (o.scope && o.remember !== false)
          scopes.current.set(o.projectId, { folderIds: o.scope.folderIds, branchIds: o.scope.branchIds });
        d.current.closeOverlay();
        setClarification(null);
        if (o.view === "reading") {
          setReadingOpen(o.projectId);
          readingCard.current = o.card ? { projectId: o.projectId, card: o.card } : null;
        } else {
          d.current.closeSideViews();
          setMapOpen(o.projectId);
        }
        d.current.setMode(o.view);
        const user: ChatMessage = {
          id: o.queuedId ?? uuid(),
          role: "user",
          text: userText,
          request: { view: o.view, ...(o.card ? { card: o.card } : {}), scope },
        };
        const history = o.retry ? base : [...base, user];
        const chooseChatIcon = history.filter((m) => m.role === "user").length === 1 && !activeEntry(index).icon;
        setPending({
          projectId: o.projectId,
          chatKey,
          view: o.view,
          history,
          preview,
          activity: scope.allowEdits ? "planningMap" : "preparingAnswer",
          control,
          tools: [],
          progress: "",
        });
        const unsubscribe = control.subscribe(() => {
          if (control.phase !== "running") setApproval((a) => (a?.run === control ? null : a));
          setPending((p) => ({ ...p }));
        });
        try {
          if (!saveTurnTranscript(own, o.projectId, chatId, history)) throw text("chatStorageUnavailable");
          if (o.queuedId || o.sentDraft !== undefined || o.retry) {
            const left = readQueue(own, o.projectId, chatId).filter((q) => q.id !== o.queuedId);
            if (!writeQueue(own, o.projectId, chatId, left, o.sentDraft, o.draftField)) d.current.showNotice(text("chatStorageUnavailable"), true);
          }
          if (sendNext.current === o.queuedId) sendNext.current = null;
          refresh();
          if (!base.length) void d.current.refreshLibrary().catch(() => {});

          const keep = (assistant: ChatMessage) => {
            const list = [...history, assistant];
            saveTurnTranscript(own, o.projectId, chatId, list, chooseChatIcon ? result?.chatIcon : null);
          };
          const interrupted = (error?: string) => {
            const body = error ?? preview.latest();
            // A cancelled turn's reply may still have renamed the project or recorded a change.
            const changeId = result?.changeId;
            const titleChange = result?.titleChange;
            if (!body && !progress && !tools.length && !runFiles.length && !changeId && !titleChange) return;
            keep({
              role: "assistant",
              text: body,
              interrupted: true,
              ...(changeId ? { changeId } : {}),
              ...(titleChange ? { titleChange } : {}),
              ...(progress ? { progress } : {}),
              ...(tools.length ? { tools } : {}),
              ...(runFiles.length ? { fileChangesId: control.id } : {}),
            });
          };
          let result: TurnResult | null = null;
          try {
            result = await commands.mapAssist(
              {
                id: o.projectId,
                focusedCard: o.card,
                messages: conversation(history),
                chooseChatIcon,
                requestId: control.id,
                folderIds: scope.folderIds,
                branchIds: scope.branchIds,
                linksOnly: scope.linksOnly,
                allowEdits: scope.allowEdits,
              },
              {
                onReady: () => {
                  trace(`ready ${control.id}`);
                  control.markReady();
                  rememberRun(control.id);
                },
                onPreview: (t) => control.phase === "running" && preview.push(t.body),
                onActivity: (activity) => setPending((p) => ({ ...p, activity })),
                onTool: (event) => {
                  tools = mergeTool(tools, event);
                  setPending((p) => ({ ...p, tools }));
                },
                onProgress: (line) => {
                  progress = line;
                  setPending((p) => ({ ...p, progress }));
                },
                onApproval: (request) => {
                  if (request) {
                    if (currentRun.current === control && control.phase === "running") setApproval({ run: control, request });
                  } else setApproval((a) => (a?.run === control ? null : a));
                },
              },
            );
            if (result.files?.length) {
              runFiles = result.files;
              const onDisk = await putMessageFiles(own, o.projectId, control.id, result.files);
              if (!onDisk) d.current.showNotice(text("messageFilesSessionOnly"), true);
            }
            if (!result.reply) throw result.error ?? "Missing assistant reply";
            const reply = result.reply;
            const project = reply.type !== "clarify" ? (reply as { project?: StoredProject }).project : undefined;
            if (project) void d.current.refreshLibrary().catch(() => {});
            const meta = {
              ...(result.changeId ? { changeId: result.changeId } : {}),
              ...(result.titleChange ? { titleChange: result.titleChange } : {}),
              ...(runFiles.length ? { fileChangesId: control.id } : {}),
              ...(progress ? { progress } : {}),
              ...(tools.length ? { tools } : {}),
            };
            if (control.phase === "cancelled" && reply.type !== "changed") {
              interrupted();
              return;
            }
            const textOf =
              reply.type === "clarify"
                ? [reply.question, ...reply.options.map((option, i) => `${i + 1}. ${option}`)].join("\n")
                : reply.text;
            keep({ role: "assistant", text: textOf, ...meta });
            if (!stillHere()) return;
            if (project) {
              d.current.applyProject(project, false);
              if (reply.type === "changed" && project.project.cards.some((c) => c.position)) d.current.fitMap();
              if (d.current.owner.current) d.current.synchronise();
            }
            const active = readIndex(own, o.projectId).active === chatId;
            if (reply.type === "clarify") {
              if (active)
                setClarification({
                  question: reply.question,
                  options: reply.options,
                  card: o.card,
                  scope,
                  view: o.view,
                  history: [...history, { role: "assistant", text: textOf }],
                  projectId: o.projectId,
                });
            } else if (active) {
              if (o.view === "reading") setReadingOpen(o.projectId);
              else setMapOpen(o.projectId);
            }
          } catch (failure) {
            if (control.phase === "cancelled") {
              interrupted();
              return;
            }
            const error = failureText(failure);
            if (runFiles.length) interrupted(error);
            else if (stillHere()) setFailure(failureKey(o.view, chatKey), { error, tools });
            d.current.showFailure(failure);
          }
        } finally {
          forgetRun(control.id);
          unsubscribe();
          preview.stop();
          setApproval((a) => (a?.run === control ? null : a));
          setPending(null);
          refresh();
        }
      }).finally(() => {
        d.current.refreshSettings();
        if (currentRun.current === control) currentRun.current = null;
      });
    },
    [refresh, setFailure, setPending],
  );

  // ---- sending ----

  // The focused card of a message: in reading mode the reading card when a turn set one.
  const focusedCard = (view: ChatView) => {
    const remembered = readingCard.current;
    if (view === "reading" && remembered && remembered.projectId === d.current.openRef.current?.project.projectId) return remembered.card;
    return d.current.focusedCard(view);
  };

  const ownTurn = (view: ChatView) => {
    const p = pendingRef.current;
    const stored = d.current.openRef.current;
    if (!p || !stored) return false;
    const own = d.current.owner.current;
    return p.view === view && p.chatKey === chatKeyOf(own, stored.project.projectId, readIndex(own, stored.project.projectId).active);
  };

  // Sends a composer's text; resolves when the message is stored (queued or sent), rejects with
  // the text to show under the composer.
  const send = useCallback(
    async (view: ChatView, raw: string, passage?: string, fromDraft = true): Promise<void> => {
      const { gate, openRef, aiConnected, editing } = d.current;
      if (utf8Size(raw) > COMPOSER_LIMIT) throw text("messageTooLong");
      const stored = openRef.current;
      if (!stored || !aiConnected || editing || (gate.busy && !ownTurn(view))) throw text("operationInProgress");
      const projectId = stored.project.projectId;
      const own = d.current.owner.current;
      const chatId = readIndex(own, projectId).active;
      const remembered = scopes.current.get(projectId);
      const message: QueuedMessage = {
        id: uuid(),
        view,
        text: raw.trim(),
        ...(passage ? { selection: passage } : {}),
        ...(remembered ? { scope: { ...remembered } } : {}),
        ...(focusedCard(view) ? { card: focusedCard(view)! } : {}),
      };
      const queue = readQueue(own, projectId, chatId);
      const p = pendingRef.current;
      const mine = ownTurn(view);
      const now =
        (mine && p!.control.phase === "paused") ||
        (!p && unansweredIndex(readTranscript(own, projectId, chatId)) >= 0);
      const draft = passage || !fromDraft ? undefined : raw;
      if (now) {
        if (mine) {
          message.scope = { ...p!.history[p!.history.length - 1]?.request?.scope, ...message.scope };
          if (isEditRequest(message.text)) message.scope.allowEdits = true;
        }
        sendNext.current = message.id;
        if (!writeQueue(own, projectId, chatId, [message, ...queue], draft)) throw text("chatStorageUnavailable");
        if (mine) p!.control.setPhase("cancelled");
      } else if (!writeQueue(own, projectId, chatId, [...queue, message], draft)) throw text("chatStorageUnavailable");
      refresh();
    },
    [refresh],
  );

  // "Send now" / "Steer" on a queued message.
  const sendQueuedNow = useCallback(
    (id: string) => {
      const stored = d.current.openRef.current;
      if (!stored) return;
      const projectId = stored.project.projectId;
      const own = d.current.owner.current;
      const chatId = readIndex(own, projectId).active;
      const queue = readQueue(own, projectId, chatId);
      const message = queue.find((q) => q.id === id);
      if (!message) return;
      const p = pendingRef.current;
      const mine = ownTurn(message.view);
      if (mine) {
        const scope = { ...p!.history[p!.history.length - 1]?.request?.scope, ...(message.scope ?? {}) };
        if (isEditRequest(message.text)) scope.allowEdits = true;
        message.scope = scope;
      }
      sendNext.current = id;
      writeQueue(own, projectId, chatId, [message, ...queue.filter((q) => q.id !== id)]);
      if (mine) p!.control.setPhase("cancelled");
      refresh();
    },
    [refresh],
  );

  const retry = useCallback(
    (view: ChatView) => {
      const stored = d.current.openRef.current;
      if (!stored) return;
      const projectId = stored.project.projectId;
      const own = d.current.owner.current;
      const history = readTranscript(own, projectId, readIndex(own, projectId).active);
      const at = unansweredIndex(history);
      if (at < 0) return;
      const m = history[at];
      runTurn({
        projectId,
        text: m.text,
        card: m.request?.card ?? focusedCard(view),
        scope: m.request?.scope,
        view,
        // The whole transcript: what the stopped turn left after the message (its "Work stopped"
        // record, the changes to review) stays; the conversation sent skips interrupted messages.
        history,
        queuedId: m.id,
        retry: true,
        remember: false,
      }).catch((f) => d.current.showFailure(f));
    },
    [runTurn],
  );

  // The queue: when idle, the first queued message of the active chat for the current mode.
  const { gate, loading, aiConnected, editing, overlayOpen, mode } = deps;
  useEffect(() => {
    const stored = d.current.openRef.current;
    if (!stored || loading || gate.busy || overlayOpen || editing || !aiConnected || clarification || approval) return;
    const projectId = stored.project.projectId;
    const own = d.current.owner.current;
    const chatId = readIndex(own, projectId).active;
    const message = readQueue(own, projectId, chatId).find((q) => q.view === mode);
    if (!message) return;
    const chatKey = chatKeyOf(own, projectId, chatId);
    const waiting =
      unansweredIndex(readTranscript(own, projectId, chatId)) >= 0 || failures.has(failureKey(mode, chatKey));
    if (sendNext.current !== message.id && waiting) return;
    const timer = setTimeout(() => {
      runTurn({
        projectId,
        text: message.text,
        card: message.card ?? null,
        scope: message.scope,
        view: message.view,
        passage: message.selection,
        queuedId: message.id,
      }).catch((f) => d.current.showFailure(f));
    }, 0);
    return () => clearTimeout(timer);
  }, [tick, pending, mode, loading, gate, gate.busy, overlayOpen, editing, aiConnected, failures, runTurn, clarification, approval, projectId, owner]);

  useEffect(() => cancelLeftoverRun(), []);
  useEffect(() => mirrorQuestionSelection(), []);

  // Opening a project shows its chats where they were left.
  useEffect(() => {
    setMapOpen(null);
    setReadingOpen(null);
    if (!projectId) return;
    const shown = chatsShownOnOpening(owner, projectId);
    if (shown.reading) setReadingOpen(projectId);
    if (shown.map) setMapOpen(projectId);
  }, [projectId, owner]);

  // ---- tabs ----

  // The tabs belong to the open project, or to the start screen (project id null) without one.
  const tabsProject = () => d.current.openRef.current?.project.projectId ?? null;
  const select = useCallback(
    (chatId: string) => {
      const projectId = tabsProject();
      selectChat(d.current.owner.current, projectId, chatId);
      readingCard.current = null;
      setReadingOpen(projectId);
      refresh();
    },
    [refresh],
  );
  const create = useCallback(() => {
    const projectId = tabsProject();
    newChat(d.current.owner.current, projectId);
    readingCard.current = null;
    setReadingOpen(projectId);
    refresh();
  }, [refresh]);
  const close = useCallback(
    (chatId: string) => {
      const own = d.current.owner.current;
      const projectId = tabsProject();
      const wasActive = readIndex(own, projectId).active === chatId;
      closeChat(own, projectId, chatId);
      const p = pendingRef.current;
      if (p && projectId !== null && p.chatKey === chatKeyOf(own, projectId, chatId)) p.control.setPhase("cancelled");
      if (wasActive) setReadingOpen(projectId);
      refresh();
    },
    [refresh],
  );
  // What closing a tab would lose: null when it closes at once.
  const closing = useCallback((chatId: string): { restore: boolean; draft: boolean } | null => {
    const own = d.current.owner.current;
    const projectId = tabsProject();
    const entry = readIndex(own, projectId).entries.find((e) => e.id === chatId);
    const restore = projectId !== null && (readTranscript(own, projectId, chatId).length > 0 || entry?.version !== undefined);
    const input = hasInput(own, projectId, chatId);
    const draft = input.drafts || input.queue;
    return restore || draft ? { restore, draft } : null;
  }, []);
  const recent = useCallback(() => recentlyClosed(d.current.owner.current, tabsProject()), []);
  const restore = useCallback(
    (chatId: string) => {
      const projectId = tabsProject();
      restoreChat(d.current.owner.current, projectId, chatId);
      setReadingOpen(projectId);
      refresh();
    },
    [refresh],
  );

  // Ctrl+Shift+T (the T key by its place or by what it types) restores the most recently closed
  // chat of the open project or, when nothing runs, of another listed project, which opens.
  useEffect(() => {
    const keydown = (e: KeyboardEvent) => {
      if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey || e.repeat || e.isComposing) return;
      if (e.code !== "KeyT" && e.key.toLowerCase() !== "t") return;
      const { loading, overlayOpen, editing, gate, openRef } = d.current;
      if (loading || overlayOpen || editing || approvalRef.current || document.querySelector("dialog[open]")) return;
      if (gate.busy && !pendingRef.current) return;
      const own = d.current.owner.current;
      const current = openRef.current?.project.projectId ?? null;
      const others = gate.busy ? [] : d.current.listed().filter((p) => p.access !== "revoked" && p.id !== current).map((p) => p.id);
      const found = mostRecentlyClosed(own, [current, ...others]);
      if (!found) return;
      e.preventDefault();
      const { projectId, entry } = found;
      if (projectId === current) return restore(entry.id);
      if (projectId === null) return;
      void d.current.openProject(projectId).then(() => {
        if (d.current.owner.current !== own || d.current.openRef.current?.project.projectId !== projectId) return;
        restoreChat(own, projectId, entry.id);
        setReadingOpen(projectId);
        refresh();
      });
    };
    window.addEventListener("keydown", keydown);
    return () => window.removeEventListener("keydown", keydown);
  }, [restore, refresh]);

  // Drafts of the open project's active chat: "composer", or a field of a card question.
  const saveDraft = useCallback((value: string, field = "composer") => {
    const stored = d.current.openRef.current;
    if (!stored) return;
    const own = d.current.owner.current;
    const projectId = stored.project.projectId;
    if (!writeDraft(own, projectId, readIndex(own, projectId).active, value, field)) d.current.showNotice(text("chatStorageUnavailable"), true);
  }, []);

  const answerApproval = useCallback(async (allowed: boolean) => {
    const a = approvalRef.current;
    if (!a) return;
    await commands.respondToolApproval(a.run.id, a.request.id, allowed);
  }, []);
  const approvalRef = useRef(approval);
  approvalRef.current = approval;

  // What the views show of the open project's active chat.
  const view = useMemo(() => {
    if (!projectId) return null;
    const index = readIndex(owner, projectId);
    const chatId = index.active;
    const chatKey = chatKeyOf(owner, projectId, chatId);
    const messages = readTranscript(owner, projectId, chatId);
    return {
      projectId,
      index,
      chatId,
      chatKey,
      messages,
      queue: readQueue(owner, projectId, chatId),
      input: hasInput(owner, projectId, chatId),
      pending: pending && pending.chatKey === chatKey ? pending : null,
      failure: (v: ChatView) => failures.get(failureKey(v, chatKey)) ?? null,
      canRetry: unansweredIndex(messages) >= 0,
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, owner, tick, pending, failures]);

  // The start screen's chats, for its tabs.
  const startChats = useMemo(() => {
    if (projectId) return null;
    const index = readIndex(owner, null);
    return { index, chatId: index.active };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, owner, tick]);

  // A new function whenever the active chat changes, so that the views holding drafts read again.
  const activeChat = view?.chatKey ?? null;
  const readActiveDraft = useCallback(
    (field: string) => {
      const stored = d.current.openRef.current;
      if (!stored) return "";
      const own = d.current.owner.current;
      const projectId = stored.project.projectId;
      return readDraft(own, projectId, readIndex(own, projectId).active, field);
    },
    [activeChat], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return {
    view,
    startChats,
    pending,
    approval,
    clarification,
    readingOpen: readingOpen !== null && readingOpen === projectId,
    mapOpen: mapOpen !== null && mapOpen === projectId,
    setReadingOpen: (open: boolean) => {
      // Back at the cards, the trail decides the reading card again.
      if (!open) readingCard.current = null;
      setReadingOpen(open ? projectId : null);
    },
    setMapOpen: (open: boolean) => setMapOpen(open ? projectId : null),
    closeClarification: () => setClarification(null),
    send,
    sendQueuedNow,
    retry,
    runTurn,
    pause: () => pendingRef.current?.control.setPhase("paused"),
    resume: () => pendingRef.current?.control.setPhase("running"),
    select,
    create,
    close,
    restore,
    closing,
    recent,
    saveDraft,
    readDraft: readActiveDraft,
    answerApproval,
    storeChanged: refresh,
    // After a synchronisation changed these projects' chats: the views read them again, and a
    // downloaded chat that took the open project's active place, or filled its empty active
    // chat, is shown in the reading chat.
    chatsSynced: (projectIds: string[]) => {
      const own = d.current.owner.current;
      const open = d.current.openRef.current?.project.projectId;
      if (open && projectIds.includes(open) && view && view.projectId === open) {
        const active = readIndex(own, open).active;
        if (active !== view.chatId || (!view.messages.length && readTranscript(own, open, active).length)) setReadingOpen(open);
      }
      refresh();
    },
    // The project of the running turn, read at once (the chat synchronisation leaves it alone).
    runningProject: () => pendingRef.current?.projectId ?? null,
    // The folder scope remembered for a project until the application closes: read by the
    // folders dialog and the scope button, set by the dialog's scope variant.
    rememberedScope: (projectId: string): TurnScope | undefined => scopes.current.get(projectId),
    rememberScope: (projectId: string, folderIds: string[]) => {
      scopes.current.set(projectId, { ...scopes.current.get(projectId), folderIds });
      refresh();
    },
    transcriptOf: (projectId: string) => {
      const own = d.current.owner.current;
      return readTranscript(own, projectId, readIndex(own, projectId).active);
    },
    writeTranscript,
  };
}

export type Assistant = ReturnType<typeof useAssistant>;
