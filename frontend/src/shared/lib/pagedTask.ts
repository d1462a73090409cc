// A paged background task of the back end (a game scan, a diagnosis) seen from a page: one
// current token, first the request id of the run, then the cursor of its next page. Starting
// anew, stopping and leaving cancel that token on the back end, and a page that arrives for a
// token that is no longer current is dropped.
import { useEffect, useState, useSyncExternalStore } from "react";

export type PageRequest = { requestId: string } | { cursor: string } | { requestId: string; cancel: true };

export interface PagedTaskSource<R> {
  // Runs the task for one page.
  run(page: PageRequest): Promise<R>;
  // The cursor of the page after this one, or null when the task has ended.
  nextCursor(result: R): string | null | undefined;
  newRequestId?: () => string;
}

export interface PagedTaskState<R> {
  result: R | null;
  running: boolean;
  error: unknown;
  // The cursor of the next page; null when there is none.
  cursor: string | null;
}

export class PagedTask<R> {
  private token: string | null = null;
  private state: PagedTaskState<R> = { result: null, running: false, error: null, cursor: null };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly source: PagedTaskSource<R>) {}

  get snapshot(): PagedTaskState<R> {
    return this.state;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<PagedTaskState<R>>) {
    this.state = { ...this.state, ...patch };
    for (const listener of Array.from(this.listeners)) listener();
  }

  // A fresh run: the running one is cancelled and the shown page cleared.
  start(): Promise<void> {
    this.cancelCurrent();
    const requestId = (this.source.newRequestId ?? (() => crypto.randomUUID()))();
    this.token = requestId;
    this.set({ result: null, running: true, error: null, cursor: null });
    return this.follow(requestId, { requestId });
  }

  // The next page of the current run.
  next(): Promise<void> {
    const cursor = this.state.running ? null : this.token;
    if (!cursor) return Promise.resolve();
    this.set({ running: true, error: null });
    return this.follow(cursor, { cursor });
  }

  // Stops the run (closing a dialog and leaving a page stop it too).
  stop() {
    this.cancelCurrent();
    if (this.state.running || this.state.cursor !== null) this.set({ running: false, cursor: null });
  }

  // Stops the run and drops what it showed.
  clear() {
    this.cancelCurrent();
    this.set({ result: null, running: false, error: null, cursor: null });
  }

  private cancelCurrent() {
    const token = this.token;
    this.token = null;
    // The back end may already have ended the run; nothing is shown for that.
    if (token) this.source.run({ requestId: token, cancel: true }).catch(() => undefined);
  }

  private async follow(token: string, page: PageRequest) {
    let result: R;
    try {
      result = await this.source.run(page);
    } catch (error) {
      if (this.token !== token) return;
      this.token = null;
      this.set({ running: false, error, cursor: null });
      return;
    }
    if (this.token !== token) return;
    const cursor = this.source.nextCursor(result) ?? null;
    this.token = cursor;
    this.set({ result, running: false, cursor });
  }
}

// A paged task that lives as long as the component that made it; unmounting stops it.
export function usePagedTask<R>(source: () => PagedTaskSource<R>): [PagedTask<R>, PagedTaskState<R>] {
  const [task] = useState(() => new PagedTask<R>(source()));
  const state = useSyncExternalStore(task.subscribe, () => task.snapshot);
  useEffect(() => () => task.stop(), [task]);
  return [task, state];
}
