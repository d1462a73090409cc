import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { baseName, displayPath, joinPath, normalizeWindowsPath } from "./paths";

// The same table drives the back end's display_path tests.
const SHARED_CASES = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../../tests/fixtures/paths/display_path_cases.json"), "utf8")) as {
  name: string;
  path: string;
  display: string;
}[];

describe("displayPath", () => {
  it.each(SHARED_CASES.map((c) => [c.name, c.path, c.display]))("%s", (_name, input, expected) => {
    expect(displayPath(input)).toBe(expected);
  });

  it("leaves a verbatim path with a component named con in any case and with any extension", () => {
    for (const name of ["con", "Con.tar.gz", "CON .log", "lpt¹"]) {
      expect(displayPath(`\\\\?\\C:\\a\\${name}`)).toBe(`\\\\?\\C:\\a\\${name}`);
    }
  });
});

describe("normalizeWindowsPath", () => {
  it.each([
    ["drive with slashes", "c:/Games/Mod/", "C:\\Games\\Mod"],
    ["verbatim drive", "\\\\?\\d:\\x\\", "D:\\x"],
    ["drive root", "e:/", "E:\\"],
    ["share with trailing backslash", "\\\\srv\\share\\dir\\", "\\\\srv\\share\\dir"],
    ["invalid tail stays", "c:/a/b:c", "c:/a/b:c"],
    ["POSIX path stays", "/home/x/", "/home/x/"],
  ])("%s", (_name, input, expected) => {
    expect(normalizeWindowsPath(input)).toBe(expected);
  });
});

describe("baseName and joinPath", () => {
  it.each([
    ["drive path splits at both slashes", "C:\\Games/Mod\\a.pak", "a.pak"],
    ["verbatim path splits at backslashes only", "\\\\?\\C:\\x\\a/b", "a/b"],
    ["POSIX path", "/home/u/file.txt", "file.txt"],
  ])("baseName: %s", (_name, input, expected) => {
    expect(baseName(input)).toBe(expected);
  });

  it.each([
    ["drive folder", "C:\\Games", "Mod", "C:\\Games\\Mod"],
    ["drive folder ending in a backslash", "C:\\", "Mod", "C:\\Mod"],
    ["drive folder ending in a slash", "C:\\Games/", "Mod", "C:\\Games/Mod"],
    ["verbatim folder ending in a slash", "\\\\?\\C:\\x/", "Mod", "\\\\?\\C:\\x/\\Mod"],
    ["POSIX folder", "/data", "Velmora", "/data/Velmora"],
    ["POSIX folder ending in a slash", "/data/", "Velmora", "/data/Velmora"],
  ])("joinPath: %s", (_name, folder, name, expected) => {
    expect(joinPath(folder, name)).toBe(expected);
  });
});
