import { translate } from "../../i18n/translate";
import { PendingPage } from "../../components/PendingPage";

export default function TrashPage() {
  return <PendingPage title={translate("回收站")} />;
}
