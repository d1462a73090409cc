// What a manager plug-in publication will show on the platform: cover, title, summary, tags and
// description. The agent's approval card and the publication record dialog both show it this way.
import { CoverImage } from "./CoverImage";
import { Value, withKoreanWords } from "./widgets";
import { translate } from "../i18n/translate";

export interface PublicationListing {
  title: string;
  summary: string;
  description: string;
  coverUrl: unknown;
  tags: string[];
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

// The cover address written in the publication's own "adapter.json" file, if any.
export function adapterCoverUrl(files: unknown): unknown {
  if (!Array.isArray(files)) return undefined;
  const adapter = files.find((f) => isObject(f) && f.name === "adapter.json");
  if (!isObject(adapter) || typeof adapter.text !== "string") return undefined;
  try {
    const parsed: unknown = JSON.parse(adapter.text);
    return isObject(parsed) ? parsed.coverUrl : undefined;
  } catch {
    return undefined;
  }
}

export function PublicationContent({ publication }: { publication: PublicationListing }) {
  return (
    <section className="publication-content" aria-label={translate("插件发布内容")}>
      <CoverImage name={publication.title} url={publication.coverUrl} />
      <p className="publication-title">
        <Value text={publication.title} />
      </p>
      <p className="publication-summary">{withKoreanWords(publication.summary)}</p>
      <ul aria-label={translate("标签")} className="publication-tags">
        {publication.tags.map((tag, index) => (
          <li key={index} className="badge badge-neutral value-text">
            {tag}
          </li>
        ))}
      </ul>
      <h4>{translate("描述")}</h4>
      <p className="publication-description">{withKoreanWords(publication.description, "layout")}</p>
    </section>
  );
}
