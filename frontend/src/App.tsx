// The frame the pages will live in.
export function App() {
  return (
    <main className="app-frame" data-testid="app-frame">
      <h1>Velmora</h1>
    </main>
  );
}
