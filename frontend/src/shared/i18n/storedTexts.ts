// Texts the page keeps in a record to show later (the reason of a trash item): the record holds
// what the text means, a key, and the page words it when it shows it, in the language then in
// force. A record an older build stored holds the words themselves: a text of the program's own is
// shown in the language in force, any other text (a reason the agent gave) as it stands.
import { translate } from "./translate";

const STORED_TEXTS: Readonly<Record<string, string>> = {
  "trash.reason.file_browser": "用户从文件浏览器移除",
};

// The reason the files tab gives for what it moves to the trash.
export const TRASH_REASON_FILE_BROWSER = "trash.reason.file_browser";

// The keys of the texts the page stores, with their source texts.
export function storedTextSources(): Readonly<Record<string, string>> {
  return STORED_TEXTS;
}

export function storedText(stored: string): string {
  return translate(Object.prototype.hasOwnProperty.call(STORED_TEXTS, stored) ? STORED_TEXTS[stored] : stored);
}
