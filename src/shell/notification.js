// Routes the page's web notifications to the notification plug-in.
(() => {
  const ipc = window.__VLM_IPC__;
  if (!ipc) return;
  const windowsSwitch = __VLM_WINDOWS_SWITCH__;
  let permission = windowsSwitch ? "granted" : "default";
  const settle = (answer) => (answer === "prompt" || answer === "prompt-with-rationale" ? "default" : answer);

  class VlmNotification {
    constructor(title, options) {
      this.title = title;
      Object.assign(this, options || {});
      const args = options ? { title, ...options } : { title };
      ipc.invoke("plugin:notification|notify", { options: args }).catch(() => {});
    }
    static get permission() {
      return permission;
    }
    static async requestPermission() {
      permission = settle(await ipc.invoke("plugin:notification|request_permission"));
      return permission;
    }
  }
  Object.defineProperty(window, "Notification", { value: VlmNotification, writable: false, configurable: false });
})();
