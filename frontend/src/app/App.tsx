import { ShellRoot } from "./ShellRoot";

export function App() {
  return <ShellRoot />;
}
