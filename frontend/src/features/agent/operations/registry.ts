// Mod operations that a page asked of the agent, from registration until their turn has ended
// and the game's install list has been read back. Held for the page's life only.
import { useSyncExternalStore } from "react";
import type { Wording } from "../../../shared/stores/notices";
import { trackTurn } from "../eventStore";
import { operationJump } from "./jump";

export type OperationKind = "install" | "uninstall" | "remove";
export type OperationStatus = "starting" | "running" | "verifying" | "readback_failed";
export type Outcome = "committed" | "rejected" | "cancelled" | "failed" | "files_missing" | "no_action";

export interface Settlement {
  outcome: Outcome;
  installId?: string;
  transactionId?: string;
  rollback?: boolean;
  detail?: string;
}

export interface Operation {
  id: string;
  kind: OperationKind;
  gameId: string;
  artifactId?: string;
  installId?: string;
  name: string;
  status: OperationStatus;
  conversationId?: string;
  turnId?: string;
  settlement?: Settlement;
  // Why the read-back failed, worded when shown.
  error?: Wording;
}

export type Registry = Readonly<Record<string, Operation>>;

let registry: Registry = {};
let counter = 0;
const listeners = new Set<() => void>();

export const operationRegistry = {
  get: (): Registry => registry,
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  // Writes several operations at once; `null` removes one.
  update(changes: Readonly<Record<string, Operation | null>>) {
    const next: Record<string, Operation> = { ...registry };
    for (const [id, op] of Object.entries(changes)) {
      if (op) next[id] = op;
      else delete next[id];
    }
    registry = next;
    for (const listener of Array.from(listeners)) listener();
  },
};

export function useOperations(): Registry {
  return useSyncExternalStore(operationRegistry.subscribe, () => registry);
}

export interface OperationRequest {
  kind: OperationKind;
  gameId: string;
  name: string;
  artifactId?: string;
  installId?: string;
}

function sameTarget(existing: Operation, request: OperationRequest): boolean {
  if (existing.gameId !== request.gameId) return false;
  if (request.installId !== undefined) {
    if (existing.installId === request.installId) return true;
    if (existing.settlement?.outcome === "committed" && existing.settlement.installId === request.installId) return true;
  }
  const eitherInstall = existing.kind === "install" || request.kind === "install";
  return eitherInstall && request.artifactId !== undefined && existing.artifactId === request.artifactId;
}

// A fresh operation in "starting", or undefined when the request lacks its target or another
// operation of the game already has it.
export function registerOperation(request: OperationRequest): string | undefined {
  if (!request.gameId) return undefined;
  if (request.kind === "install" ? !request.artifactId : !request.installId) return undefined;
  if (Object.values(registry).some((op) => sameTarget(op, request))) return undefined;
  const id = `mod-switch-${++counter}`;
  const op: Operation = {
    id,
    kind: request.kind,
    gameId: request.gameId,
    name: request.name,
    status: "starting",
    ...(request.kind === "install" ? { artifactId: request.artifactId } : { installId: request.installId }),
  };
  operationRegistry.update({ [id]: op });
  return id;
}

// Binds "starting" operations of one game and kind to the turn that carries them.
export function attachOperations(ids: readonly string[], conversationId: string, turnId: string): boolean {
  if (ids.length === 0 || new Set(ids).size !== ids.length || !conversationId || !turnId) return false;
  const all = Object.values(registry);
  if (all.some((op) => op.conversationId === conversationId && op.turnId === turnId)) return false;
  const ops = ids.map((id) => registry[id]);
  const first = ops[0];
  if (ops.some((op) => !op || op.status !== "starting" || op.gameId !== first.gameId || op.kind !== first.kind)) return false;
  operationRegistry.update(Object.fromEntries(ops.map((op) => [op.id, { ...op, status: "running" as const, conversationId, turnId }])));
  trackTurn(conversationId, turnId);
  return true;
}

export function withdrawOperation(id: string) {
  if (registry[id]?.status === "starting") operationRegistry.update({ [id]: null });
}

// Starts a new read-back for a failed one, for every failed operation of the same turn.
export function verifyAgain(id: string) {
  const op = registry[id];
  if (op?.status !== "readback_failed") return;
  const changes: Record<string, Operation> = {};
  for (const other of Object.values(registry)) {
    if (other.status === "readback_failed" && other.conversationId === op.conversationId && other.turnId === op.turnId) {
      const { error: _error, ...rest } = other;
      changes[other.id] = { ...rest, status: "verifying" };
    }
  }
  operationRegistry.update(changes);
}

// The operation that a row of the game's mod list shows.
export function findOperation(current: Registry, gameId: string, installId?: string, artifactId?: string): Operation | undefined {
  const ops = Object.values(current).filter((op) => op.gameId === gameId);
  if (installId !== undefined) {
    const byInstall = ops.find((op) => op.installId === installId || (op.settlement?.outcome === "committed" && op.settlement.installId === installId));
    if (byInstall) return byInstall;
  }
  if (artifactId === undefined) return undefined;
  return (
    ops.find((op) => op.kind === "install" && op.artifactId === artifactId) ??
    (installId === undefined ? ops.find((op) => op.artifactId === artifactId) : undefined)
  );
}

// Only for tests: a new page life.
export function resetOperationsForTests() {
  registry = {};
  operationJump.clear();
  counter = 0;
}

// The operation carried by a conversation's turn, if any.
export function findRequestOperation(conversationId: string, turnId: string): Operation | undefined {
  return Object.values(registry).find((op) => op.conversationId === conversationId && op.turnId === turnId);
}
