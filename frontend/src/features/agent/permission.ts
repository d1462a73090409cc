// The permission modes a turn can run under, and their labels in the composer.
import { translate } from "../../shared/i18n/translate";

export const PERMISSION_MODES = ["request_approval", "auto_approve", "full_trust"] as const;
export type KnownPermissionMode = (typeof PERMISSION_MODES)[number];

const LABELS: Record<KnownPermissionMode | "", string> = {
  "": "会话设置",
  request_approval: "逐次审批",
  auto_approve: "游戏内自动批准",
  full_trust: "完全信任",
};

export function isPermissionMode(value: unknown): value is KnownPermissionMode {
  return typeof value === "string" && (PERMISSION_MODES as readonly string[]).includes(value);
}

// The label of a choice; "" follows the conversation's setting.
export function permissionLabel(mode: KnownPermissionMode | ""): string {
  return translate(LABELS[mode]);
}

export const PERMISSION_CHOICES: readonly (KnownPermissionMode | "")[] = ["", ...PERMISSION_MODES];
