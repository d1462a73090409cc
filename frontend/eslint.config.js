// The front end's lint: JavaScript's and TypeScript's recommended rules, the rules of hooks, and the
// layers of src/ (see README.md). Every file of src/ lies in one layer, and a layer imports only
// what its row below names: whatever else of src/ it reaches, a folder added later included, the
// lint refuses. Every import is resolved as the bundler and TypeScript resolve it, whatever ending
// it is written with, and one that cannot be resolved fails too, so no import goes unseen. The
// circles between modules and between areas are the cycle test's (src/test/importCycles.test.ts).
import { readdirSync } from "node:fs";
import { relative } from "node:path";
import { fileURLToPath, URL } from "node:url";
import js from "@eslint/js";
import importX, { createNodeResolver } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The folder of this file: the zones are read against it wherever the lint is started from.
const BASE = fileURLToPath(new URL(".", import.meta.url));

// Every folder of src/features is an area, a new one included.
const AREAS = readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);
// The ground's own order, from the bottom: each may import only itself and the ones before it.
const GROUND = ["assets", "i18n", "lib", "records", "stores", "components"];

const everything = (folder) => `./src/${folder}/**`;
const areaEntries = "./src/features/*/index.ts";
const groundBelow = (name) => GROUND.slice(0, GROUND.indexOf(name) + 1).map((below) => everything(`shared/${below}`));

// Each layer: the files it holds, what of src/ it may import, and the refusal's words.
const LAYERS = [
  {
    name: "main.tsx",
    target: "./src/main.tsx",
    imports: [everything("app"), everything("shared")],
    says: "main.tsx imports only the app and the shared ground.",
  },
  {
    name: "app",
    target: "./src/app",
    // The table of views loads each page on first use, straight from its module.
    imports: [everything("app"), everything("shared"), areaEntries, "./src/features/*/*Page.tsx"],
    says: "The app imports the shared ground, an area's public entry (its index.ts) and the pages of the table of views.",
  },
  ...AREAS.map((area) => ({
    name: `features/${area}`,
    target: `./src/features/${area}`,
    imports: [everything(`features/${area}`), everything("shared"), areaEntries],
    says: "An area imports its own parts, the shared ground and another area's public entry (its index.ts).",
  })),
  ...GROUND.map((name) => ({
    name: `shared/${name}`,
    target: `./src/shared/${name}`,
    imports: groundBelow(name),
    says: `shared/${name} imports only the parts of the ground below it (${GROUND.slice(0, GROUND.indexOf(name)).join(", ") || "none"}).`,
  })),
  {
    name: "test",
    target: "./src/test",
    imports: ["./src/**"],
    says: "",
  },
];

// The zones of import-x/no-restricted-paths: the whole of src/ is refused to a layer but what it
// may import. A test also may import the tests' helpers and the whole ground.
function zones({ forTests }) {
  return LAYERS.filter((layer) => layer.name !== "test").map((layer) => ({
    target: layer.target,
    from: "./src/**",
    except: forTests ? [...new Set([...layer.imports, everything("test"), everything("shared")])] : layer.imports,
    message: forTests ? `${layer.says} A test may also use the tests' helpers and the whole ground.` : layer.says,
  }));
}

// The layer of a file of src/ (a path relative to src/), or none.
function layerOf(file) {
  const [top, next] = file.split("/");
  if (file === "main.tsx") return "main.tsx";
  if (top === "app" || top === "test") return file.includes("/") ? top : null;
  if (top === "features") return AREAS.includes(next) && file.split("/").length > 2 ? `features/${next}` : null;
  if (top === "shared") return GROUND.includes(next) && file.split("/").length > 2 ? `shared/${next}` : null;
  return null;
}

// A file that lies in no layer fails until its folder is placed in LAYERS or GROUND (and in
// README.md's table).
const house = {
  rules: {
    "in-a-layer": {
      meta: {
        type: "problem",
        schema: [],
        messages: {
          unplaced:
            "{{file}} lies in no layer of src/: place its folder in eslint.config.js (LAYERS, or GROUND for a part of the shared ground) and in the README's table, or move it into a layer.",
        },
      },
      create(context) {
        const file = relative(`${BASE}src`, context.physicalFilename).split("\\").join("/");
        if (file.startsWith("..") || layerOf(file) !== null) return {};
        return { Program: (node) => context.report({ node, messageId: "unplaced", data: { file: `src/${file}` } }) };
      },
    },
  },
};

// Only the command channel's own module (shared/lib) touches the channel: every call goes through
// invokeCommand or useCommandQuery, which turn a refusal into a CommandFailure in the user's words.
const channelRule = [
  "error",
  {
    selector: "Identifier[name='__VLM_IPC__']",
    message: "Only shared/lib/ipc.ts reads the command channel: call invokeCommand or useCommandQuery.",
  },
  {
    selector: "ImportSpecifier[imported.name='nativeIpc']",
    message: "Only shared/lib reaches the command channel itself: call invokeCommand or useCommandQuery.",
  },
];

export default tseslint.config(
  { ignores: ["dist/**"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks, "import-x": importX, house },
    languageOptions: { parserOptions: { tsconfigRootDir: BASE } },
    settings: {
      // `.js` names the `.ts` or `.tsx` module as TypeScript's and the bundler's resolution do.
      "import-x/resolver-next": [
        createNodeResolver({
          extensions: [".ts", ".tsx", ".js", ".json"],
          extensionAlias: { ".js": [".ts", ".tsx", ".js"], ".jsx": [".tsx", ".jsx"], ".mjs": [".mts", ".mjs"] },
        }),
      ],
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore names a binding left unused on purpose (a field dropped from a rest).
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
      "import-x/no-unresolved": ["error", { commonjs: true }],
      "import-x/no-restricted-paths": ["error", { basePath: BASE, zones: zones({ forTests: false }) }],
      "house/in-a-layer": "error",
      "no-restricted-syntax": channelRule,
    },
  },
  // A test keeps to its layer, and may use the tests' helpers and the whole ground (a test of the
  // words may fail a command to see how its error reads). The tests' helpers stand in for the
  // command channel.
  {
    files: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "import-x/no-restricted-paths": ["error", { basePath: BASE, zones: zones({ forTests: true }) }],
      "no-restricted-syntax": "off",
    },
  },
  {
    files: ["src/shared/lib/**"],
    rules: { "no-restricted-syntax": "off" },
  },
);
