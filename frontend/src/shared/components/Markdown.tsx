// Text written by the agent or the user, shown as GitHub-flavoured Markdown. Raw HTML stays
// text, images are never fetched (their alt text stands in), and only http and https links open,
// in the system browser.
import { Children, useLayoutEffect, useRef, useState, type ComponentProps, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { errorText } from "../i18n/errorText";
import { translate } from "../i18n/translate";
import { invokeCommand } from "../lib/invoke";
import { notify } from "../stores/notices";
import { codeOf, valuePieces } from "../lib/hiddenCharacters";
import { withPathBreaks } from "./widgets";

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

function plainText(node: MdNode | undefined): string {
  if (!node) return "";
  return node.type === "text" ? (node.value ?? "") : (node.children ?? []).map(plainText).join("");
}

// A cell as short as a version, a size or a source (two words at most, twenty characters) keeps
// its line; a longer one wraps in its column.
export function isShortCell(text: string): boolean {
  const words = text.trim().split(/\s+/);
  return [...words.join("")].length <= 20 && words.length <= 2;
}

// A path or address in the text wraps between its folders. Its bidirectional controls are marked
// already (below).
function pathBreaks(children: ReactNode): ReactNode {
  return Children.map(children, (child) => (typeof child === "string" ? withPathBreaks(child, "prose") : child));
}

interface HtmlNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HtmlNode[];
}

// Every bidirectional control of the reply, in its prose, tables, lists, links' texts, code blocks
// and inline code, shown as the marked stand-in a value's is, so that no reply can reorder itself
// or the page around it. Its other characters, white space included, are Markdown's to lay out.
function markBidiControls() {
  const visit = (node: HtmlNode) => {
    if (!node.children) return;
    node.children = node.children.flatMap((child): HtmlNode[] => {
      if (child.type !== "text") {
        visit(child);
        return [child];
      }
      const pieces = valuePieces(child.value ?? "", "prose");
      if (!pieces.some((piece) => piece.marked)) return [child];
      return pieces.map((piece) =>
        piece.marked
          ? {
              type: "element",
              tagName: "span",
              properties: { className: ["value-mark"], role: "img", ariaLabel: codeOf(piece.text), dataMark: codeOf(piece.text) },
              children: [{ type: "text", value: piece.text }],
            }
          : { type: "text", value: piece.text },
      );
    });
  };
  return (tree: HtmlNode) => visit(tree);
}

// Raw HTML in the source becomes a text node with the same characters.
function htmlAsText() {
  const visit = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(visit);
  };
  return (tree: MdNode) => visit(tree);
}

const WEB_LINK = /^https?:\/\//i;

export function isWebLink(href: unknown): href is string {
  return typeof href === "string" && WEB_LINK.test(href.trim());
}

function openLink(event: MouseEvent<HTMLAnchorElement>, url: string) {
  event.preventDefault();
  invokeCommand("plugin:opener|open_url", { url }).catch((failure: unknown) => notify(() => errorText(failure), "error"));
}

// Whether a box scrolls: its content is wider or taller than the box. Measured whenever its
// content changes (a streamed reply grows its block) and whenever the box changes size (the
// window, the sidebar).
function useScrolls<T extends HTMLElement>(content: ReactNode) {
  const ref = useRef<T>(null);
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const measure = () => setScrolls(box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [content]);
  return [ref, scrolls] as const;
}

// A table or code block too large for its place scrolls in a box of its own; only then is the box
// a stop of the keyboard (whose arrow keys scroll it), named for a screen reader.
function scrollingBox(scrolls: boolean, name: string) {
  return scrolls ? { tabIndex: 0, role: "region", "aria-label": name } : {};
}

function TableBox(props: ComponentProps<"table">) {
  const [ref, scrolls] = useScrolls<HTMLDivElement>(props.children);
  return (
    <div ref={ref} className="markdown-table" {...scrollingBox(scrolls, translate("表格"))}>
      <table {...props} />
    </div>
  );
}

function CodeBox(props: ComponentProps<"pre">) {
  const [ref, scrolls] = useScrolls<HTMLPreElement>(props.children);
  return <pre {...props} ref={ref} {...scrollingBox(scrolls, translate("代码块"))} />;
}

const components: Components = {
  img: ({ alt }) => <span className="markdown-image-alt">{alt && alt.trim() !== "" ? alt : translate("远程图片")}</span>,
  a: ({ href, children }) => {
    if (!isWebLink(href)) return <span className="markdown-plain-link">{children as ReactNode}</span>;
    const url = href.trim();
    return (
      <a href={url} rel="noreferrer noopener" onClick={(event) => openLink(event, url)}>
        {pathBreaks(children as ReactNode)}
      </a>
    );
  },
  table: ({ node: _node, ...props }) => <TableBox {...props} />,
  pre: ({ node: _node, ...props }) => <CodeBox {...props} />,
  td: ({ node, children, ...props }) => {
    const text = plainText(node as MdNode);
    return (
      <td {...props} className={isShortCell(text) ? "cell-short" : "cell-long"}>
        {pathBreaks(children)}
      </td>
    );
  },
  p: ({ node: _node, children, ...props }) => <p {...props}>{pathBreaks(children)}</p>,
  li: ({ node: _node, children, ...props }) => <li {...props}>{pathBreaks(children)}</li>,
};

// Addresses are kept as written: links are judged by the component above, and images never load.
const keepUrl = (url: string) => url;

export function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={`markdown ${className ?? ""}`}>
      <ReactMarkdown remarkPlugins={[remarkGfm, htmlAsText]} rehypePlugins={[markBidiControls]} components={components} urlTransform={keepUrl}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
