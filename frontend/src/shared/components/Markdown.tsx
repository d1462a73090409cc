// Text written by the agent or the user, shown as GitHub-flavoured Markdown. Raw HTML stays
// text, images are never fetched (their alt text stands in), and only http and https links open,
// in the system browser.
import { Children, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { errorText } from "../i18n/errorText";
import { translate } from "../i18n/translate";
import { invokeCommand } from "../lib/invoke";
import { notify } from "../stores/notices";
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

// A path or address in the text wraps between its folders.
function pathBreaks(children: ReactNode): ReactNode {
  return Children.map(children, (child) => (typeof child === "string" ? withPathBreaks(child) : child));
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
  // A table or code block wider than the reply scrolls in its own box, which the keyboard reaches.
  table: ({ node: _node, ...props }) => (
    <div className="markdown-table" tabIndex={0}>
      <table {...props} />
    </div>
  ),
  pre: ({ node: _node, ...props }) => <pre {...props} tabIndex={0} />,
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
      <ReactMarkdown remarkPlugins={[remarkGfm, htmlAsText]} components={components} urlTransform={keepUrl}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
