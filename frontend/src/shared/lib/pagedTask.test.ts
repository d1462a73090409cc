import { describe, expect, it } from "vitest";
import { deferred } from "../../test/ipc";
import { PagedTask, type PageRequest } from "./pagedTask";

interface Page {
  items: string[];
  nextCursor: string | null;
}

// A source whose pages are answered by the test, one deferred answer per request.
function source() {
  const requests: { page: PageRequest; answer: ReturnType<typeof deferred<Page>> }[] = [];
  let ids = 0;
  const task = new PagedTask<Page>({
    run: (page) => {
      const answer = deferred<Page>();
      requests.push({ page, answer });
      if ("cancel" in page) answer.resolve({ items: [], nextCursor: null });
      return answer.promise;
    },
    nextCursor: (page) => page.nextCursor,
    newRequestId: () => `req-${++ids}`,
  });
  return { task, requests };
}

describe("PagedTask", () => {
  it("follows one token: the request id, then each page's cursor", async () => {
    const { task, requests } = source();
    const first = task.start();
    requests[0].answer.resolve({ items: ["a"], nextCursor: "c1" });
    await first;
    expect(task.snapshot).toMatchObject({ result: { items: ["a"] }, cursor: "c1", running: false });
    const second = task.next();
    requests[1].answer.resolve({ items: ["b"], nextCursor: null });
    await second;
    expect(requests.map((r) => r.page)).toEqual([{ requestId: "req-1" }, { cursor: "c1" }]);
    expect(task.snapshot).toMatchObject({ result: { items: ["b"] }, cursor: null });
  });

  it("drops a page that arrives after its token was replaced, and cancels the old one", async () => {
    const { task, requests } = source();
    const first = task.start();
    const second = task.start();
    expect(requests.map((r) => r.page)).toEqual([{ requestId: "req-1" }, { requestId: "req-1", cancel: true }, { requestId: "req-2" }]);
    requests[2].answer.resolve({ items: ["new"], nextCursor: null });
    await second;
    requests[0].answer.resolve({ items: ["stale"], nextCursor: "old" });
    await first;
    expect(task.snapshot).toMatchObject({ result: { items: ["new"] }, cursor: null, running: false });
  });

  it.each([
    ["while the first page runs", false, { requestId: "req-1", cancel: true }],
    ["with a cursor left", true, { requestId: "c1", cancel: true }],
  ])("stops %s by cancelling the current token", async (_name, afterFirst, cancel) => {
    const { task, requests } = source();
    const first = task.start();
    if (afterFirst) {
      requests[0].answer.resolve({ items: ["a"], nextCursor: "c1" });
      await first;
    }
    task.stop();
    expect(requests[requests.length - 1].page).toEqual(cancel);
    expect(task.snapshot).toMatchObject({ running: false, cursor: null });
    if (!afterFirst) {
      requests[0].answer.resolve({ items: ["late"], nextCursor: "c9" });
      await first;
      expect(task.snapshot.result).toBeNull();
    }
  });

  it("clears the shown page and cancels the token, dropping a page that still arrives", async () => {
    const { task, requests } = source();
    const first = task.start();
    requests[0].answer.resolve({ items: ["a"], nextCursor: "c1" });
    await first;
    const second = task.next();
    task.clear();
    expect(requests[2].page).toEqual({ requestId: "c1", cancel: true });
    expect(task.snapshot).toEqual({ result: null, running: false, error: null, cursor: null });
    requests[1].answer.resolve({ items: ["late"], nextCursor: "c2" });
    await second;
    expect(task.snapshot.result).toBeNull();
  });

  it("shows the current run's failure and clears its token", async () => {
    const { task, requests } = source();
    const first = task.start();
    requests[0].answer.reject(new Error("boom"));
    await first;
    expect(task.snapshot).toMatchObject({ running: false, cursor: null });
    expect((task.snapshot.error as Error).message).toBe("boom");
    task.stop();
    expect(requests).toHaveLength(1);
  });
});
