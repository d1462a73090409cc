// Files given to the composer, read into attachments: images as data URLs, documents converted to
// Markdown by the back end. Each file is a draft until it is ready or has failed.
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { CommandFailure, invokeCommand } from "../../shared/lib/invoke";

export type Attachment = { kind: "image"; name: string; dataUrl: string } | { kind: "document"; name: string; markdown: string };

export interface AttachmentDraft {
  id: string;
  state: "processing" | "ready" | "error";
  file?: File;
  kind: "image" | "document";
  attachment?: Attachment;
  error?: string;
  needsConsent?: boolean;
}

const IMAGE_EXTENSIONS: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  jfif: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
  bmp: "image/bmp",
  avif: "image/avif",
  heic: "image/heic",
  heif: "image/heif",
  tiff: "image/tiff",
  tif: "image/tiff",
  ico: "image/x-icon",
};

const ACCEPTED_IMAGES = new Set(["image/png", "image/jpeg", "image/webp", "image/gif"]);

function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// The kind of a file and, for an image, its type as detected from its declared type or name.
export function classifyFile(file: { name: string; type: string }): { kind: "image" | "document"; type: string } {
  const declared = file.type.toLowerCase();
  if (declared.startsWith("image/")) return { kind: "image", type: declared === "image/jpg" ? "image/jpeg" : declared };
  if (declared === "" || declared === "application/octet-stream") {
    const byName = IMAGE_EXTENSIONS[extension(file.name)];
    if (byName) return { kind: "image", type: byName };
  }
  return { kind: "document", type: declared };
}

export class AttachmentError extends Error {
  constructor(
    message: string,
    readonly needsConsent = false,
  ) {
    super(message);
    this.name = "AttachmentError";
  }
}

export class AttachmentAborted extends Error {
  constructor() {
    super("aborted");
    this.name = "AttachmentAborted";
  }
}

function readBytes(file: Blob): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

function base64(bytes: Uint8Array): string {
  const CHUNK = 0x8000;
  let text = "";
  for (let i = 0; i < bytes.length; i += CHUNK) text += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(text);
}

export function newDraft(file: File): AttachmentDraft {
  return { id: crypto.randomUUID(), state: "processing", file, kind: classifyFile(file).kind };
}

function consentRequired(failure: unknown): boolean {
  const cause = failure instanceof CommandFailure ? failure.cause : failure;
  return typeof cause === "object" && cause !== null && (cause as { code?: unknown }).code === "consent_required";
}

async function readImage(file: File, type: string): Promise<Attachment> {
  if (!ACCEPTED_IMAGES.has(type)) throw new AttachmentError(translate("请将图片另存为 PNG、JPEG、WebP 或 GIF 后添加。"));
  let bytes: ArrayBuffer;
  try {
    bytes = await readBytes(file);
  } catch {
    throw new AttachmentError(translate("图片读取失败，请重新选择文件。"));
  }
  return { kind: "image", name: file.name, dataUrl: `data:${type};base64,${base64(new Uint8Array(bytes))}` };
}

async function convertDocument(file: File, signal: AbortSignal): Promise<Attachment> {
  const bytes = await readBytes(file);
  if (signal.aborted) throw new AttachmentAborted();
  const conversionId = crypto.randomUUID();
  let cancelled = false;
  // The back end is told once that the conversion is no longer wanted; its answer does not matter.
  const cancel = () => {
    if (cancelled) return;
    cancelled = true;
    invokeCommand("cancel_agent_attachment", { conversionId }).catch(() => {});
  };
  const onAbort = () => cancel();
  signal.addEventListener("abort", onAbort);
  try {
    await invokeCommand("begin_agent_attachment", { conversionId });
    if (signal.aborted) throw new AttachmentAborted();
    const markdown = await invokeCommand<unknown>("convert_agent_attachment", bytes, {
      headers: { "x-attachment-name": encodeURIComponent(file.name), "x-attachment-conversion-id": conversionId },
    });
    if (signal.aborted) throw new AttachmentAborted();
    if (typeof markdown !== "string" || markdown.trim() === "") {
      throw new AttachmentError(translate("未从附件中读取到文本，请检查文件内容。"));
    }
    return { kind: "document", name: file.name, markdown };
  } catch (failure) {
    cancel();
    if (failure instanceof AttachmentError || failure instanceof AttachmentAborted) throw failure;
    if (signal.aborted) throw new AttachmentAborted();
    if (consentRequired(failure)) throw new AttachmentError(translate("等待启动 MarkItDown MCP"), true);
    throw new AttachmentError(errorText(failure));
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
}

// Reads one file into its attachment. Fails with AttachmentError (its text for the chip) or
// AttachmentAborted when the signal stopped it.
export async function readAttachment(file: File, signal: AbortSignal): Promise<Attachment> {
  if (file.size === 0) throw new AttachmentError(translate("附件为空，请选择包含内容的文件。"));
  const { kind, type } = classifyFile(file);
  return kind === "image" ? readImage(file, type) : convertDocument(file, signal);
}

// The files of a paste: clipboard files, or clipboard items of kind file.
export function pastedFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []);
  if (files.length > 0) return files;
  const out: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file") continue;
    const file = item.getAsFile();
    if (file) out.push(file);
  }
  return out;
}
