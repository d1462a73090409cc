import { translate } from "../../i18n/translate";
import { PendingPage } from "../../components/PendingPage";

export default function LibraryPage() {
  return <PendingPage title={translate("游戏库")} />;
}
