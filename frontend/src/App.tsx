import { ShellRoot } from "./shell/ShellRoot";

export function App() {
  return <ShellRoot />;
}
