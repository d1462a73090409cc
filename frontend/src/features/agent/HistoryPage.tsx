import { translate } from "../../i18n/translate";
import { PendingPage } from "../../components/PendingPage";

export default function HistoryPage() {
  return <PendingPage title={translate("历史对话")} />;
}
