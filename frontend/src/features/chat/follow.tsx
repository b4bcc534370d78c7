// A transcript that follows new content while it is near its end, and the button that brings a
// reader who scrolled away back to the latest message.

import { ArrowDown } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLanguage } from "../../i18n";
import "./chat.css";

export function useFollowEnd() {
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [showLatest, setShowLatest] = useState(false);
  const toEnd = useCallback(() => {
    const box = scroller.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, []);
  useLayoutEffect(() => {
    if (following.current) toEnd();
  });
  useEffect(() => {
    const box = scroller.current;
    if (!box || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => following.current && toEnd());
    observer.observe(box);
    if (box.firstElementChild) observer.observe(box.firstElementChild);
    return () => observer.disconnect();
  }, [toEnd]);
  const onScroll = useCallback(() => {
    const box = scroller.current!;
    following.current = box.scrollHeight - box.scrollTop - box.clientHeight <= 50;
    setShowLatest(!following.current);
  }, []);
  // Back to the end, following again.
  const follow = useCallback(() => {
    following.current = true;
    toEnd();
  }, [toEnd]);
  return { scroller, showLatest, onScroll, follow };
}

export function LatestButton({ onClick }: { onClick: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="button chat-latest" onClick={onClick}>
      <ArrowDown size={15} aria-hidden />
      {t("chatLatest")}
    </button>
  );
}
