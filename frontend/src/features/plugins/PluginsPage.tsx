import { translate } from "../../i18n/translate";
import { PendingPage } from "../../components/PendingPage";

export default function PluginsPage() {
  return <PendingPage title={translate("插件中心")} />;
}
