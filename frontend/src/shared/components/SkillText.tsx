// A skill document as a reader meets it: the skill's name and description from its front matter,
// then its Markdown text.
import { Markdown } from "./Markdown";
import { parseSkillDocument } from "./skillDocument";

export function SkillText({ text, className }: { text: string; className?: string }) {
  const { fields, body } = parseSkillDocument(text);
  const name = fields.name?.trim();
  const description = fields.description?.trim();
  return (
    <div className={`skill-text ${className ?? ""}`}>
      {name || description ? (
        <header className="skill-front-matter">
          {name ? <p className="skill-front-matter-name">{name}</p> : null}
          {description ? <p className="skill-front-matter-description">{description}</p> : null}
        </header>
      ) : null}
      <Markdown text={body} />
    </div>
  );
}
