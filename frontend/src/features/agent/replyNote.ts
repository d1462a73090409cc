// The note the back end puts after a reply cut short by a cancel ("\n\n[本轮回复未完成：已取消]"),
// stored with the reply in the language in force when it was cut. The page shows it in the
// language in force now, whichever language the stored note is in.
import { TEXT_DOCUMENTS } from "../../shared/i18n/catalogs";
import { translate } from "../../shared/i18n/translate";

export const CANCELLED_NOTE = "本轮回复未完成：已取消";

const STORED_NOTES = [CANCELLED_NOTE, ...Object.values(TEXT_DOCUMENTS).map((document) => document[CANCELLED_NOTE])];

export function wordedReply(content: string): string {
  for (const note of STORED_NOTES) {
    const stored = `[${note}]`;
    if (note && content.endsWith(stored) && (content.length === stored.length || content.endsWith(`\n\n${stored}`))) {
      return `${content.slice(0, content.length - stored.length)}[${translate(CANCELLED_NOTE)}]`;
    }
  }
  return content;
}
