// The lint rules of the local pages (scripts/check-pages): ESLint's recommended set and a few
// rules that catch real mistakes, for the browser ES modules WebKitGTK loads. The Node tests
// import the same modules, which is why the pages test for `window` and `document` before use.
import js from "@eslint/js";
import globals from "globals";

const rules = {
  ...js.configs.recommended.rules,
  "array-callback-return": "error",
  eqeqeq: "error",
  "no-eval": "error",
  "no-implied-eval": "error",
  "no-new-func": "error",
  "no-promise-executor-return": "error",
  "no-self-compare": "error",
  "no-shadow": "error",
  "no-template-curly-in-string": "error",
  "no-throw-literal": "error",
  "no-unmodified-loop-condition": "error",
  "no-unused-vars": ["error", { args: "all", caughtErrors: "all" }],
  "no-var": "error",
  "prefer-const": "error",
};

export default [
  {
    files: ["pages/**/*.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: globals.browser,
    },
    rules,
  },
  // The tests: Node's test runner over the page modules, the test page the engine tests load,
  // and the OpenID provider the sign-in tests run.
  {
    files: ["tests/**/*.mjs", "tests/**/*.js"],
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: { ...globals.node, ...globals.browser },
    },
    // Callbacks a library calls with more than they need name the unused ones with "_".
    rules: { ...rules, "no-unused-vars": ["error", { args: "all", argsIgnorePattern: "^_", caughtErrors: "all" }] },
  },
];
