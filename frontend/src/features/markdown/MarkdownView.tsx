// The interface's Markdown: chat mode (GitHub-flavoured, highlighted code, command chips,
// tables, footnotes) and card mode (plain CommonMark). The tree is drawn element by element;
// no markup from the text ever reaches the page as HTML.

import { Check, Copy } from "lucide-react";
import { Fragment, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { Link, Nodes, Root, TableCell, TableRow } from "mdast";
import { commands, type Source } from "../../api";
import { useLanguage } from "../../i18n";
import { IconButton } from "../../ui/IconButton";
import { isCommand, isShellLanguage } from "./commands";
import { useHighlight, type Token } from "./highlight";
import { markerOf, markExplanations, markMentions, resolveSource, type Explanation } from "./marks";
import { parseMarkdown } from "./parse";

export interface MarkdownViewProps {
  value: string;
  chat?: boolean;
  onCard?: (id: string) => void;
  explanations?: readonly Explanation[];
  sources?: readonly Source[];
  onSource?: (index: number) => void;
  onWebSource?: (url: string) => void;
}

const CARD_ID = /^card:([A-Za-z0-9_.-]+)$/;
const COPY_STATUS_MS = 1800;

type CopyStatus = "idle" | "copied" | "failed";

function useCopy(): [CopyStatus, (text: string) => void] {
  const [status, setStatus] = useState<CopyStatus>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    const done = (next: CopyStatus) => {
      setStatus(next);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setStatus("idle"), COPY_STATUS_MS);
    };
    try {
      navigator.clipboard.writeText(text).then(() => done("copied"), () => done("failed"));
    } catch {
      done("failed");
    }
  };
  return [status, copy];
}

function selectionInside(): boolean {
  const s = window.getSelection?.();
  return !!s && !s.isCollapsed && s.toString() !== "";
}

function textOf(node: Nodes): string {
  if ("value" in node && typeof node.value === "string") return node.value;
  if ("children" in node) return (node.children as Nodes[]).map(textOf).join("");
  return "";
}

function webAddress(url: string): URL | null {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed : null;
  } catch {
    return null;
  }
}

function activateOnEnter(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === "Enter") {
      event.preventDefault();
      action();
    }
  };
}

function Tokens({ tokens }: { tokens: (Token | string)[] }) {
  return (
    <>
      {tokens.map((t, i) =>
        typeof t === "string" ? (
          <Fragment key={i}>{t}</Fragment>
        ) : (
          <span key={i} className={t.className}>
            <Tokens tokens={t.children} />
          </span>
        ),
      )}
    </>
  );
}

function CodeBlock({ code, language, chat }: { code: string; language: string | null; chat: boolean }) {
  const { t } = useLanguage();
  const tokens = useHighlight(code, chat ? language : null);
  const [status, copy] = useCopy();
  const copied = code.endsWith("\n") ? code.slice(0, -1) : code;
  const body = (
    <code className={language ? `language-${language}${tokens ? " hljs" : ""}` : undefined}>
      {tokens ? <Tokens tokens={tokens} /> : code}
    </code>
  );
  if (!chat) return <pre>{body}</pre>;
  const shell = isShellLanguage(language);
  const title = shell ? t("chatCopyCommand") : t("sourcesCopyCode");
  const statusText = status === "copied" ? t("sourcesCopied") : status === "failed" ? t("sourcesCopyFailed") : "";
  const blockProps = shell
    ? {
        tabIndex: 0,
        role: "button",
        "aria-label": `${title} · ${copied}`,
        onClick: () => !selectionInside() && copy(copied),
        onKeyDown: (e: KeyboardEvent) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            copy(copied);
          }
        },
      }
    : {};
  return (
    <div className={`code-block${shell ? " code-block-command" : ""}`}>
      <div className="code-block-header">
        <span className="code-block-language">{language ?? t("chatMarkdownCode")}</span>
        <span className="code-block-status" role="status">
          {statusText}
        </span>
        <IconButton
          label={title}
          className="code-block-copy"
          onClick={(e) => {
            e.stopPropagation();
            copy(copied);
          }}
        >
          {status === "copied" ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />}
        </IconButton>
      </div>
      <pre {...blockProps}>{body}</pre>
    </div>
  );
}

function CommandChip({ command }: { command: string }) {
  const { t } = useLanguage();
  const [status, copy] = useCopy();
  const title = t("chatCopyCommand");
  return (
    <button
      type="button"
      className={`command-chip command-chip-${status}`}
      title={title}
      aria-label={`${title} · ${command}`}
      onClick={() => copy(command)}
    >
      <code>{command}</code>
      {status === "copied" ? <Check size={13} aria-hidden /> : status === "failed" ? null : <Copy size={13} aria-hidden />}
      {status !== "idle" && (
        <span className="visually-hidden" role="status">
          {status === "copied" ? t("sourcesCopied") : t("sourcesCopyFailed")}
        </span>
      )}
    </button>
  );
}

interface Context {
  props: MarkdownViewProps;
  chat: boolean;
  prefix: string;
  inLink: boolean;
  footnotes: Map<string, number>;
  t: ReturnType<typeof useLanguage>["t"];
}

function children(node: Nodes, cx: Context): ReactNode {
  if (!("children" in node)) return null;
  return (node.children as Nodes[]).map((child, i) => <Fragment key={i}>{draw(child, cx)}</Fragment>);
}

function drawLink(node: Link, cx: Context): ReactNode {
  const { props } = cx;
  const inner = children(node, { ...cx, inLink: true });
  const url = node.url;
  const own = markerOf(node);
  const card = CARD_ID.exec(url);
  if (card && props.onCard) {
    const go = () => props.onCard?.(card[1]);
    return (
      <a
        className="inline-link"
        role="link"
        tabIndex={0}
        data-card={card[1]}
        data-href={url}
        data-marker={own}
        onClick={(e) => {
          e.preventDefault();
          go();
        }}
        onKeyDown={activateOnEnter(go)}
      >
        {inner}
      </a>
    );
  }
  if (url.startsWith("source:") && props.sources && props.onSource) {
    const index = resolveSource(url, props.sources);
    if (index !== null) {
      const source = props.sources[index];
      const go = () => !selectionInside() && props.onSource?.(index);
      return (
        <a
          className="inline-source"
          role="link"
          tabIndex={0}
          title={`${source.path}:${source.startLine ?? 1}`}
          data-href={url}
          data-marker={own}
          onClick={(e) => {
            e.preventDefault();
            go();
          }}
          onKeyDown={activateOnEnter(() => props.onSource?.(index))}
        >
          {inner}
        </a>
      );
    }
  }
  if (cx.chat && url.startsWith("#")) return <a href={url}>{inner}</a>;
  const web = webAddress(url);
  if (web) {
    const open = (e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }) => {
      if (selectionInside()) return;
      const plain = !e.ctrlKey && !e.metaKey && !e.shiftKey && !e.altKey;
      if (props.onWebSource && plain && web.hostname && !web.username && !web.password) props.onWebSource(url);
      else void commands.openWebSource(url).catch(() => {});
    };
    return (
      <a
        className="inline-source"
        href={url}
        data-href={url}
        title={url}
        rel="noreferrer"
        onClick={(e) => {
          e.preventDefault();
          open(e);
        }}
      >
        {inner}
      </a>
    );
  }
  return (
    <span className="inline-address" data-href={url}>
      {inner}
    </span>
  );
}

function cellAlign(align: (string | null)[] | null | undefined, i: number) {
  const a = align?.[i];
  return a === "left" || a === "right" || a === "center" ? a : undefined;
}

function draw(node: Nodes, cx: Context): ReactNode {
  switch (node.type) {
    case "root":
      return children(node, cx);
    case "paragraph":
      return <p>{children(node, cx)}</p>;
    case "heading": {
      const Tag = `h${Math.min(6, node.depth + 1)}` as "h2";
      return <Tag className={`md-heading md-heading-${node.depth}`}>{children(node, cx)}</Tag>;
    }
    case "text":
      return node.value;
    case "emphasis":
      return <em>{children(node, cx)}</em>;
    case "strong":
      return <strong>{children(node, cx)}</strong>;
    case "delete":
      return <del>{children(node, cx)}</del>;
    case "break":
      return <br />;
    case "thematicBreak":
      return <hr />;
    case "blockquote":
      return <blockquote>{children(node, cx)}</blockquote>;
    case "list": {
      const items = children(node, cx);
      return node.ordered ? <ol start={node.start ?? undefined}>{items}</ol> : <ul>{items}</ul>;
    }
    case "listItem":
      return (
        <li className={typeof node.checked === "boolean" ? "task-item" : undefined}>
          {typeof node.checked === "boolean" && (
            <input type="checkbox" checked={node.checked} disabled readOnly aria-label={textOf(node).slice(0, 80)} />
          )}
          {node.spread ? children(node, cx) : (node.children as Nodes[]).map((c, i) => (
            <Fragment key={i}>{c.type === "paragraph" ? children(c, cx) : draw(c, cx)}</Fragment>
          ))}
        </li>
      );
    case "inlineCode":
      if (!cx.chat) return <code>{node.value}</code>;
      if (cx.inLink || !isCommand(node.value)) return <strong className="inline-code">{node.value}</strong>;
      return <CommandChip command={node.value.trim()} />;
    case "code":
      return <CodeBlock code={node.value} language={node.lang ?? null} chat={cx.chat} />;
    case "link":
      return drawLink(node, cx);
    case "image": {
      const alt = node.alt ?? "";
      if (!cx.chat)
        return (
          <span className="md-image" data-src={node.url} data-title={node.title ?? undefined}>
            {alt}
          </span>
        );
      const web = webAddress(node.url);
      if (web && web.protocol === "https:" && !web.username && !web.password)
        return <img src={node.url} alt={alt} title={node.title ?? undefined} loading="lazy" referrerPolicy="no-referrer" />;
      return <span className="md-image">{alt}</span>;
    }
    case "table": {
      const [head, ...rows] = node.children as TableRow[];
      const row = (r: TableRow, header: boolean) =>
        (r.children as TableCell[]).map((cell, i) => {
          const Cell = header ? "th" : "td";
          return (
            <Cell key={i} style={cellAlign(node.align, i) ? { textAlign: cellAlign(node.align, i) } : undefined}>
              {children(cell, cx)}
            </Cell>
          );
        });
      return (
        <div className="md-table" role="region" tabIndex={0} aria-label={cx.t("chatMarkdownTable")}>
          <table>
            {head && (
              <thead>
                <tr>{row(head, true)}</tr>
              </thead>
            )}
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>{row(r, false)}</tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case "footnoteReference": {
      const n = cx.footnotes.get(node.identifier);
      if (n === undefined) return `[^${node.label ?? node.identifier}]`;
      return (
        <sup>
          <a href={`#${cx.prefix}fn-${n}`} id={`${cx.prefix}fnref-${n}`} className="footnote-ref">
            {n}
          </a>
        </sup>
      );
    }
    case "footnoteDefinition":
      return null;
    default:
      return null;
  }
}

function Footnotes({ tree, cx }: { tree: Root; cx: Context }) {
  const definitions = tree.children.filter((c) => c.type === "footnoteDefinition");
  const used = definitions.filter((d) => cx.footnotes.has(d.identifier));
  if (used.length === 0) return null;
  used.sort((a, b) => cx.footnotes.get(a.identifier)! - cx.footnotes.get(b.identifier)!);
  return (
    <section className="footnotes" aria-label={cx.t("chatMarkdownFootnotes")}>
      <h2 className="visually-hidden">{cx.t("chatMarkdownFootnotes")}</h2>
      <ol>
        {used.map((d) => {
          const n = cx.footnotes.get(d.identifier)!;
          return (
            <li key={n} id={`${cx.prefix}fn-${n}`}>
              {children(d, cx)}
              <a href={`#${cx.prefix}fnref-${n}`} className="footnote-back" aria-label={cx.t("chatMarkdownFootnoteBack")}>
                ↩
              </a>
            </li>
          );
        })}
      </ol>
    </section>
  );
}

function numberFootnotes(tree: Root): Map<string, number> {
  const numbers = new Map<string, number>();
  const defined = new Set(tree.children.filter((c) => c.type === "footnoteDefinition").map((c) => c.identifier));
  const walk = (node: Nodes) => {
    if (node.type === "footnoteReference" && defined.has(node.identifier) && !numbers.has(node.identifier))
      numbers.set(node.identifier, numbers.size + 1);
    if ("children" in node) for (const c of node.children as Nodes[]) walk(c);
  };
  walk(tree);
  return numbers;
}

export function MarkdownView(props: MarkdownViewProps) {
  const { value, explanations, sources } = props;
  const chat = !!props.chat;
  const { t } = useLanguage();
  const prefix = `md${useId().replace(/[^A-Za-z0-9]/g, "")}-`;
  const tree = useMemo(() => {
    const parsed = parseMarkdown(value, chat);
    if (explanations?.length) markExplanations(parsed, explanations);
    if (sources?.length) markMentions(parsed, sources);
    return parsed;
  }, [value, chat, explanations, sources]);
  const cx: Context = { props, chat, prefix, inLink: false, footnotes: chat ? numberFootnotes(tree) : new Map(), t };
  const content = (
    <>
      {draw(tree, cx)}
      {chat && <Footnotes tree={tree} cx={cx} />}
    </>
  );
  return chat ? <div className="chat-markdown">{content}</div> : content;
}
