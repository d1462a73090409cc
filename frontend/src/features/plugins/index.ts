// What the other areas use of the plug-in center: the catalogue browser and the lock every change
// of the installed plug-ins takes.
export { CatalogueBrowser } from "./CatalogueBrowser";
export { PluginChangeBusy, pluginChangeHeld, runPluginChange, usePluginChangeHeld } from "./pluginChange";
