import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Views are loaded on first use; on a busy machine the first import of a page takes a while.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());
