// A skill document as a reader meets it: the skill's name and description from its front matter,
// then its Markdown text.
import { Markdown } from "./Markdown";
import { parseSkillDocument } from "./skillDocument";

// `lang`: the language the document is written in, where it is known (the built-in skills are
// written in Chinese), so that it is read out, hyphenated and told apart as text of that language.
export function SkillText({ text, className, lang }: { text: string; className?: string; lang?: string }) {
  const { fields, body } = parseSkillDocument(text);
  const name = fields.name?.trim();
  const description = fields.description?.trim();
  return (
    <div className={`skill-text ${className ?? ""}`} lang={lang}>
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
