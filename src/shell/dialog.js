// Replaces alert and confirm by native message boxes.
(() => {
  const ipc = window.__VLM_IPC__;
  if (!ipc) return;
  window.alert = (message) => {
    ipc.invoke("plugin:dialog|message", { message: String(message) }).catch(() => {});
  };
  window.confirm = (message) => ipc.invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" }).then((answer) => answer === "Ok");
})();
