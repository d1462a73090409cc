// The page's side of the command channel, injected before any page script.
(() => {
  if (window.__VLM_IPC__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.vlm) return;
  const channel = window.webkit.messageHandlers.vlm;
  const listeners = new Map();
  let nextHandlerId = 1;

  function toBase64(bytes) {
    let text = "";
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(text);
  }

  async function invoke(command, args, options) {
    const headers = (options && options.headers) || {};
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(command), raw: toBase64(bytes), headers };
    } else {
      message = { cmd: String(command), args: args === undefined ? {} : args, headers };
    }
    const reply = await channel.postMessage(JSON.stringify(message)).then(envelope, answerOrFailure);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  // The shell answers as text, which WebKit hands over as the message of a rejection; a rejection
  // that carries no answer of the shell's is WebKit's own failure and is thrown as it came.
  function answerOrFailure(failure) {
    const reply = failure && typeof failure.message === "string" ? envelopeOrNull(failure.message) : null;
    if (reply === null) throw failure;
    return reply;
  }

  function envelope(text) {
    const reply = envelopeOrNull(String(text));
    if (reply === null) throw new Error("the shell's answer is not a reply envelope");
    return reply;
  }

  function envelopeOrNull(text) {
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (_) {
      return null;
    }
    return reply !== null && typeof reply === "object" && typeof reply.ok === "boolean" ? reply : null;
  }

  async function listen(event, handler) {
    const id = nextHandlerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      listeners.get(event).delete(id);
      throw error;
    }
    return () => {
      const handlers = listeners.get(event);
      if (handlers && handlers.delete(id)) invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // A press on an element marked as the window's drag region moves the window; a double press
  // maximises or restores it.
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-vlm-drag-region]");
    if (!region || event.target.closest("button, a, input, select, textarea, [data-vlm-no-drag]")) return;
    event.preventDefault();
    invoke(event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(() => {});
  });

  Object.defineProperty(window, "__VLM_IPC__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
