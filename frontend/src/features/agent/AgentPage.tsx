import { PendingPage } from "../../components/PendingPage";

export default function AgentPage() {
  return <PendingPage title={"Agent"} />;
}
