// Runs the chat synchronisation of the frame while signed in: 350 ms after a change of the chat
// store, every 15 seconds and when the window gains the focus; and clears a removed project's chats.

import { useEffect, useRef } from "react";
import { commands } from "../../api";
import { onChatStoreChange } from "../../state/chatStore";
import { ChatSyncRunner, clearProjectChats, PASS_INTERVAL_MS, type PassSources } from "../../state/chatSync";
import { deleteMessageFiles } from "../history/messageFiles";

const request = (body: Record<string, unknown>) => commands.projectChat(body);

// `active`: signed in and started; the first pass runs when it becomes true.
export function useChatSync(sources: Omit<PassSources, "request">, active: boolean): void {
  const latest = useRef(sources);
  latest.current = sources;
  useEffect(() => {
    if (!active) return;
    const s = () => latest.current;
    const runner = new ChatSyncRunner({
      owner: () => s().owner(),
      current: () => s().current(),
      listed: () => s().listed(),
      running: () => s().running(),
      starting: () => s().starting(),
      changed: (ids) => s().changed(ids),
      request,
    });
    void runner.pass();
    const off = onChatStoreChange(() => runner.storeChanged());
    const timer = window.setInterval(() => void runner.pass(), PASS_INTERVAL_MS);
    const focus = () => void runner.pass();
    window.addEventListener("focus", focus);
    return () => {
      off();
      runner.stop();
      window.clearInterval(timer);
      window.removeEventListener("focus", focus);
    };
  }, [active]);
}

// A removed project's chats and message files; signed in, the service removes its copies too.
// The local chats go at once; the promise settles with the service's answer, which the caller
// reports. A message file left behind is not reported: the project is already gone.
export function clearRemovedProjectChats(owner: string | null, projectId: string): Promise<void> {
  void deleteMessageFiles(owner, projectId).catch(() => {});
  return clearProjectChats(owner, projectId, request);
}
