// The front end's lint: JavaScript's and TypeScript's recommended rules, the rules of hooks, and the
// layers of src/ (see README.md): each layer imports only from the layers below it, and an area
// reaches another area only through that area's public entry, its index.ts.
import { readdirSync } from "node:fs";
import { URL } from "node:url";
import js from "@eslint/js";
import importX, { createNodeResolver } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Every folder of src/features is an area, a new one included.
const AREAS = readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);
// The ground's own order, from the bottom: each may import only the ones before it.
const GROUND = ["i18n", "lib", "records", "stores", "components"];

const areaLayers = [
  {
    target: "./src/shared",
    from: ["./src/features", "./src/app", "./src/main.tsx"],
    message: "The shared ground imports nothing of the areas or the app above it.",
  },
  {
    target: "./src/features",
    from: ["./src/app", "./src/main.tsx"],
    message: "An area imports nothing of the app above it.",
  },
  ...AREAS.map((area) => ({
    target: `./src/features/${area}`,
    from: ["./src/features/**"],
    except: [`./src/features/${area}/**`, "./src/features/*/index.ts"],
    message: "Another area's parts come from its public entry (its index.ts).",
  })),
  {
    target: ["./src/app", "./src/test"],
    from: ["./src/features/**"],
    // The table of views loads each page on first use, straight from its module.
    except: ["./src/features/*/index.ts", "./src/features/*/*Page.tsx"],
    message: "An area's parts come from its public entry (its index.ts); the table of views loads its pages.",
  },
];

const groundLayers = GROUND.slice(0, -1).map((name, i) => ({
  target: `./src/shared/${name}`,
  from: GROUND.slice(i + 1).map((above) => `./src/shared/${above}`),
  message: `shared/${name} imports only the parts of the ground below it (${GROUND.slice(0, i).join(", ") || "none"}).`,
}));

// The tests' helpers serve the tests alone.
const testHelpers = {
  target: "./src",
  from: ["./src/test"],
  message: "Only tests use the tests' helpers.",
};

export default tseslint.config(
  { ignores: ["dist/**"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".json"] })],
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore names a binding left unused on purpose (a field dropped from a rest).
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
      "import-x/no-restricted-paths": ["error", { zones: [...areaLayers, ...groundLayers, testHelpers] }],
    },
  },
  // A test keeps to its layer, and may use the tests' helpers and the whole ground (a test of the
  // words may fail a command to see how its error reads).
  {
    files: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "import-x/no-restricted-paths": ["error", { zones: areaLayers }],
    },
  },
);
