// The project folders dialog in its three uses: the folders of the open project or of the
// new-project draft with the AI tasks on chosen folders, the same for branches selected on the
// canvas, and the folder scope of the assistant chat. A stored project binds and detaches at
// once; the draft only keeps its list, which the project created from it takes along.

import { FolderOpen, Sparkles, X } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { commands, type ProjectFolder } from "../../api";
import { failureText, useLanguage, type TextKey } from "../../i18n";
import { stepLabel } from "../../state/mapGraph";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import { IconButton } from "../../ui/IconButton";
import { ACTIVITY } from "../chat/ChatPanel";
import type { DialogProps } from "../overlay/dialogProps";
import { useShell } from "../shell/context";
import {
  branchFolders, canSubmit, folderPrompt, folderScope, initialChoice, initialTask, memoryKey, NOTES_LIMIT, recall, remember,
  type FolderTask, type FoldersVariant,
} from "./folderTasks";
import "./project-dialogs.css";

// Chosen paths merged into the draft's list by path: a path already there keeps its place.
export function mergeDraftFolders(list: readonly ProjectFolder[], added: readonly ProjectFolder[]): ProjectFolder[] {
  const out = [...list];
  for (const f of added) if (!out.some((o) => o.path === f.path)) out.push(f);
  return out;
}

const TASKS: { task: FolderTask; key: TextKey }[] = [
  { task: "ask", key: "folderAsk" },
  { task: "diagram", key: "folderDiagram" },
  { task: "plan", key: "folderPlan" },
  { task: "scenario", key: "folderScenario" },
];

const inTextField = (el: Element | null) =>
  !!el && ((el as HTMLElement).isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || (el.tagName === "INPUT" && !["checkbox", "radio", "button"].includes((el as HTMLInputElement).type)));

export function FoldersDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject;
  const draft = shell.draft;
  const folders = (stored ?? draft)?.folders ?? [];
  const projectId = stored?.project.projectId ?? null;
  const writable = !stored || (stored.access !== "view" && stored.access !== "revoked");
  const branchIds = (overlay.payload?.branchIds as string[] | undefined) ?? [];
  const variant: FoldersVariant = overlay.payload?.scopeOnly ? "scope" : branchIds.length > 0 ? "branches" : "default";
  const key = memoryKey(projectId, branchIds);
  const [first] = useState(() => {
    const remembered = variant === "scope" ? undefined : recall(key);
    const chatScope = projectId ? shell.assistant?.rememberedScope(projectId)?.folderIds : undefined;
    const cited = variant === "branches" && stored ? branchFolders(stored.project, folders, branchIds) : null;
    return {
      chosen: initialChoice({ variant, folders, remembered, chatScope, cited }),
      task: initialTask(variant, remembered),
      notes: remembered?.notes ?? "",
    };
  });
  const [chosen, setChosenState] = useState<string[]>(first.chosen);
  const [task, setTaskState] = useState<FolderTask>(first.task);
  const [notes, setNotesState] = useState(first.notes);
  const [pending, setPending] = useState<"pick" | "submit" | { detach: string } | null>(null);
  const [picking, setPicking] = useState(!!overlay.payload?.pickFirst);
  const [error, setError] = useState("");
  const notesRef = useRef<HTMLTextAreaElement>(null);
  const notesId = useId();
  const legendId = useId();
  const busy = shell.busy !== "";
  const blocked = busy || pending !== null;

  // Every change of task, notes or choice is kept at once for the next opening.
  const keep = (next: { task?: FolderTask; notes?: string; chosen?: string[] }) => {
    if (variant === "scope") return;
    remember(key, { task: next.task ?? task, notes: next.notes ?? notes, folderIds: next.chosen ?? chosen });
  };
  const setChosen = (ids: string[]) => {
    const ordered = folders.map((f) => f.id).filter((id) => ids.includes(id));
    setChosenState(ordered);
    keep({ chosen: ordered });
  };
  const setTask = (next: FolderTask) => {
    setTaskState(next);
    keep({ task: next });
  };
  const setNotes = (next: string) => {
    setNotesState(next);
    setError("");
    keep({ notes: next });
  };

  const hasTasks = variant !== "scope" && writable && (folders.length > 0 || branchIds.length > 0);
  const submittable = canSubmit(task, notes, chosen.length, branchIds.length) && !blocked;

  const attach = async (): Promise<boolean> => {
    if (blocked) return false;
    setError("");
    setPending("pick");
    try {
      const paths = await commands.pickFolders();
      if (paths.length === 0) return false;
      const before = new Set(folders.map((f) => f.id));
      let after: ProjectFolder[];
      if (stored) {
        const id = stored.project.projectId;
        const bound = await shell.runOperation("bindingFolder", () => commands.bindFolders(id, paths));
        shell.applyProject(bound, false);
        await shell.refreshLibrary().catch(() => {});
        shell.syncAfterChange();
        after = bound.folders ?? [];
      } else {
        const described: ProjectFolder[] = [];
        await shell.runOperation("bindingFolder", async () => {
          for (const path of paths) {
            const info = await commands.inspectProjectFolder(path);
            described.push({ id: info.path, name: info.name, path: info.path });
          }
        });
        after = mergeDraftFolders(draft?.folders ?? [], described);
        shell.setDraftFolders(after);
      }
      const added = after.filter((f) => !before.has(f.id)).map((f) => f.id);
      const choice = chosen.filter((id) => after.some((f) => f.id === id));
      if (choice.length === 0 || variant === "branches") {
        const ids = [...choice, ...added];
        const ordered = after.map((f) => f.id).filter((id) => ids.includes(id));
        setChosenState(ordered);
        keep({ chosen: ordered });
      }
      return true;
    } catch (failure) {
      setError(failureText(failure));
      return true;
    } finally {
      setPending(null);
    }
  };

  // Opened on a draft without folders: the folders are asked for first.
  const asked = useRef(false);
  useEffect(() => {
    if (!picking || asked.current) return;
    asked.current = true;
    void attach().then((shown) => (shown ? setPicking(false) : onClose()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const detach = async (folder: ProjectFolder) => {
    if (blocked) return;
    setError("");
    const leave = () => setChosen(chosen.filter((id) => id !== folder.id));
    if (!stored) {
      if (draft) shell.setDraftFolders((draft.folders ?? []).filter((f) => f.id !== folder.id));
      leave();
      return;
    }
    setPending({ detach: folder.id });
    try {
      const id = stored.project.projectId;
      const left = await shell.runOperation("disconnectingFolder", () => commands.detachFolder(id, folder.id));
      shell.applyProject(left, false);
      const scope = shell.assistant?.rememberedScope(id)?.folderIds;
      if (scope?.includes(folder.id)) shell.assistant?.rememberScope(id, scope.filter((f) => f !== folder.id));
      leave();
      await shell.refreshLibrary().catch(() => {});
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setPending(null);
    }
  };

  const only = (folder: ProjectFolder) => {
    setChosen([folder.id]);
    if (task === "ask" && variant !== "scope") notesRef.current?.focus();
  };

  const submit = async () => {
    if (blocked) return;
    if (variant === "scope") {
      if (projectId) shell.assistant?.rememberScope(projectId, chosen);
      onClose();
      return;
    }
    if (!hasTasks || !submittable || !shell.settings?.aiConnected) return;
    setError("");
    const message = folderPrompt(task, notes);
    const scope = folderScope(task, chosen, branchIds);
    setPending("submit");
    try {
      if (stored) {
        const run = shell.assistant?.runTurn({
          projectId: stored.project.projectId,
          text: message,
          card: shell.focusedId ?? stored.project.rootCardId,
          scope,
          view: shell.mode ?? "reading",
        });
        // The turn has started (and closed this dialog) unless another operation held it back.
        if (!busy) {
          remember(key, { task, notes: "", folderIds: chosen });
          setNotesState("");
        }
        await run;
      } else {
        await shell.startFromDraft?.(message, scope);
        remember(key, { task, notes: "", folderIds: chosen });
        setNotesState("");
        onClose();
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setPending(null);
    }
  };

  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (pending !== null || e.repeat || e.nativeEvent.isComposing || e.shiftKey) return;
    const digit = /^Digit([1-9])$/.exec(e.code)?.[1] ?? (/^[1-9]$/.test(e.key) ? e.key : null);
    if (e.altKey && !e.ctrlKey && !e.metaKey && digit && folders.length > 1 && !inTextField(document.activeElement)) {
      const folder = folders[Number(digit) - 1];
      if (!folder) return;
      e.preventDefault();
      only(folder);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };

  if (picking) return null;

  const title = variant === "scope" ? "folderAiScope" : variant === "branches" ? "connectBranches" : "projectFolders";
  const action: TextKey = task === "link" ? "connectBranches" : task === "ask" ? "sendQuestion" : "folderBuild";
  const byId = new Map((stored?.project.cards ?? []).map((c) => [c.id, c]));

  return (
    <Modal title={t(title)} onClose={onClose} dismissible={!blocked} className="project-dialog folders-dialog">
      <div className="modal-content dialog-form" onKeyDown={keys}>
        {variant === "branches" && (
          <section className="folders-branches" aria-labelledby={`${legendId}-branches`}>
            <h3 className="dialog-label" id={`${legendId}-branches`}>
              {t("selectedBranches")}
            </h3>
            <ul>
              {branchIds.map((id) => (
                <li key={id}>{byId.get(id) ? stepLabel(byId.get(id)!) : id}</li>
              ))}
            </ul>
          </section>
        )}
        <fieldset className="dialog-group folders-group" aria-labelledby={variant === "scope" ? undefined : legendId} aria-label={variant === "scope" ? t("folderAiScope") : undefined}>
          {variant !== "scope" && (
            <legend className="dialog-label" id={legendId}>
              {t("folderAiScope")}
            </legend>
          )}
          {folders.length > 1 && (
            <div className="folders-summary">
              <span className="folders-count">{t("folderSelectedCount", chosen.length, folders.length)}</span>
              <button
                type="button"
                className="button button-quiet folders-toggle"
                disabled={blocked}
                onClick={() => setChosen(chosen.length === folders.length ? [] : folders.map((f) => f.id))}
              >
                {t(chosen.length === folders.length ? "folderClearSelection" : "folderSelectAll")}
              </button>
            </div>
          )}
          {folders.length === 0 ? (
            <p className="dialog-text folders-empty">{t("foldersEmpty")}</p>
          ) : (
            <ul className="folders-list" aria-label={t("projectFolders")}>
              {folders.map((f, i) => (
                <li key={f.id} className="folders-item" data-path={f.path} data-folder={f.id}>
                  <label className="folders-check">
                    <input
                      type="checkbox"
                      checked={chosen.includes(f.id)}
                      disabled={blocked}
                      onChange={(e) => setChosen(e.target.checked ? [...chosen, f.id] : chosen.filter((id) => id !== f.id))}
                    />
                    <FolderOpen size={16} aria-hidden />
                    <span className="folders-text">
                      <span className="folders-name">{f.name}</span>
                      <span className="folders-path">{f.path}</span>
                    </span>
                  </label>
                  {folders.length > 1 && (
                    <button
                      type="button"
                      className="button button-quiet folders-only"
                      title={i < 9 ? `${t("folderOnly", f.name)} (Alt+${i + 1})` : t("folderOnly", f.name)}
                      aria-keyshortcuts={i < 9 ? `Alt+${i + 1}` : undefined}
                      disabled={blocked}
                      onClick={() => only(f)}
                    >
                      {t("folderOnlyHere")}
                    </button>
                  )}
                  {writable && (
                    <IconButton
                      label={t("folderDetach", f.name)}
                      className="folders-detach"
                      disabled={blocked}
                      onClick={() => void detach(f)}
                    >
                      {typeof pending === "object" && pending?.detach === f.id ? <Spinner label={t("disconnectingFolder")} /> : <X size={15} aria-hidden />}
                    </IconButton>
                  )}
                </li>
              ))}
            </ul>
          )}
          {writable && (
            <button type="button" className="button folders-add" disabled={blocked} onClick={() => void attach()}>
              {pending === "pick" ? <Spinner label={t("bindingFolder")} /> : <FolderOpen size={16} aria-hidden />}
              {t("foldersAdd")}
            </button>
          )}
        </fieldset>
        {hasTasks && (
          <>
            {variant === "default" && (
              <div className="folders-tasks" role="group" aria-label={t("folderTask")}>
                <span className="dialog-label">{t("folderTask")}</span>
                <div className="segmented">
                  {TASKS.map((x) => (
                    <button key={x.task} type="button" aria-pressed={task === x.task} disabled={blocked} onClick={() => setTask(x.task)}>
                      {t(x.key)}
                    </button>
                  ))}
                </div>
              </div>
            )}
            <label className="dialog-label" htmlFor={notesId}>
              {t(task === "ask" ? "question" : "optionalClarification")}
            </label>
            <textarea
              id={notesId}
              ref={notesRef}
              className="dialog-input folders-notes"
              rows={3}
              maxLength={NOTES_LIMIT}
              placeholder={t(task === "link" ? "folderLinkHint" : task === "ask" ? "folderQuestionHint" : "folderBuildHint")}
              value={notes}
              disabled={pending !== null}
              onChange={(e) => setNotes(e.target.value)}
            />
          </>
        )}
        {pending === "submit" && (
          <p className="dialog-text folders-status" role="status">
            {shell.assistant?.pending ? t(ACTIVITY[shell.assistant.pending.activity] ?? "mapChatWorking") : t("mapChatWorking")}
          </p>
        )}
        {error && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button folders-close" disabled={blocked} onClick={onClose}>
            {t("close")}
          </button>
          {variant === "scope" ? (
            <button type="button" className="button button-primary folders-submit" disabled={blocked} onClick={() => void submit()}>
              {t("folderApplyScope")}
            </button>
          ) : (
            hasTasks &&
            (shell.settings?.aiConnected ? (
              <button type="button" className="button button-primary folders-submit" disabled={!submittable} onClick={() => void submit()}>
                {t(action)}
              </button>
            ) : (
              <button
                type="button"
                className="button button-primary folders-connect"
                disabled={blocked}
                onClick={() => shell.openOverlay({ kind: "connect-ai", resume: overlay })}
              >
                <Sparkles size={16} aria-hidden />
                {t("connectAi")}
              </button>
            ))
          )}
        </div>
      </div>
    </Modal>
  );
}

export default FoldersDialog;
