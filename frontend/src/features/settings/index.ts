// What the other areas use of the settings: the panels the onboarding shows as its steps and the
// settings record its summary reads.
export { McpToolPanel } from "./components/McpToolPanel";
export { ModelServiceForm } from "./components/ModelServiceForm";
export { StoragePanel } from "./components/StoragePanel";
export { useSettings } from "./api";
export type { AppSettings } from "./modelForm";
