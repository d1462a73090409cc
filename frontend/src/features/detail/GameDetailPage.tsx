import { translate } from "../../i18n/translate";
import { PendingPage } from "../../components/PendingPage";

export default function GameDetailPage() {
  return <PendingPage title={translate("游戏详情")} />;
}
