import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { parseSkillDocument } from "./skillDocument";
import { SkillText } from "./SkillText";

describe("parseSkillDocument", () => {
  it.each<[string, string, Record<string, string>, string]>([
    [
      "plain values",
      "---\nname: my-notes\ndescription: Notes for the agent\n---\n\n# My notes\n",
      { name: "my-notes", description: "Notes for the agent" },
      "# My notes\n",
    ],
    [
      "quoted values",
      "---\nname: 'it''s'\ndescription: \"a \\\"quoted\\\" text: yes\"\n---\nBody",
      { name: "it's", description: 'a "quoted" text: yes' },
      "Body",
    ],
    [
      "a folded block",
      "---\nname: x\ndescription: >\n  first part\n  second part\n---\nBody",
      { name: "x", description: "first part second part" },
      "Body",
    ],
    ["a literal block", "---\ndescription: |\n  line one\n  line two\nname: y\n---\nBody", { description: "line one\nline two", name: "y" }, "Body"],
    [
      "a plain value continued on the next line",
      "---\ndescription: starts here\n  and goes on\n---\nBody",
      { description: "starts here and goes on" },
      "Body",
    ],
    ["nested values and comments", "---\nname: z # the id\nmetadata:\n  tags: [a, b]\n---\nBody", { name: "z" }, "Body"],
    ["Windows line ends", "---\r\nname: w\r\n---\r\nBody", { name: "w" }, "Body"],
  ])("reads %s", (_name, text, fields, body) => {
    expect(parseSkillDocument(text)).toEqual({ fields, body });
  });

  it.each([
    ["no front matter", "# Title\n\n---\n\ntext"],
    ["an opening line without its closing one", "---\nname: x\n# Title"],
    ["a rule that does not start the text", "\n---\nname: x\n---\n"],
  ])("leaves a text with %s as it is", (_name, text) => {
    expect(parseSkillDocument(text)).toEqual({ fields: {}, body: text });
  });
});

describe("SkillText", () => {
  it("shows the front matter as the skill's name and description, and the rest as Markdown", () => {
    render(<SkillText text={"---\nname: web-search\ndescription: Search the web for mods.\n---\n\n# Web search\n\nUse it."} />);
    expect(screen.getByText("web-search")).toHaveClass("skill-front-matter-name");
    expect(screen.getByText("Search the web for mods.")).toHaveClass("skill-front-matter-description");
    // The front matter is no heading; the document's own heading is the only one.
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Web search"]);
    expect(screen.queryByText(/name:/)).toBeNull();
  });
});
