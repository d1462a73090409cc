// What the app and the other areas use of the agent: the frame's sync and header button, the
// cards a game's page shows for its own turns, and the state and requests behind them.
export { useAgentSync } from "./agentRefresh";
export { useConversations, useGames } from "./api";
export { ApprovalCard } from "./components/ApprovalCard";
export { PendingApprovalButton } from "./components/PendingApprovalButton";
export { QuestionnaireForm } from "./components/QuestionnaireForm";
export { resolvePermissionMode, saveComposerPreferences } from "./composerPreferences";
export { conversationCategoryLabel, conversationTitle, type ConversationSummary } from "./conversations";
export { agentEventStore, replayConversation, resetAgentEventsForTests, trackTurn, useAgentEvents } from "./eventStore";
export type { AgentEvent } from "./events";
export { batchActionLabels, buildModRequest, type ModAction, type ModTarget } from "./modRequest";
export {
  attachOperations,
  findOperation,
  operationRegistry,
  registerOperation,
  resetOperationsForTests,
  useOperations,
  verifyAgain,
  withdrawOperation,
  type Operation,
} from "./operations/registry";
export { operationJump, revealOperation, useOperationJump } from "./operations/jump";
export { answerQuestionnaire, readQuestionnaire } from "./questionnaire";
export { knownLevels, reasoningEffortLabel, reasoningEffortLevels, reasoningEffortShortLabel, type ReasoningEffort } from "./reasoning";
export { collectToolCalls, isQuestionnaireRequest, pendingApprovalOf } from "./selectors";
