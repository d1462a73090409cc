// The formatter of the front end's TypeScript, CSS and JSON. The line width is the one at which
// formatting changed the fewest lines of the code as it was written; the message files keep the
// layout they are written in, one array item a line.
export default {
  printWidth: 155,
  overrides: [{ files: "locales/**/*.json", options: { parser: "json-stringify" } }],
};
