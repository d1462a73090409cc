import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { errorText } from "../shared/i18n/errorText";
import { translate } from "../shared/i18n/translate";
import { listenEvent } from "../shared/lib/invoke";
import { isDesktop, type Unlisten } from "../shared/lib/ipc";
import { CATALOG_UPDATED_KEYS, refreshKeys } from "../shared/lib/refresh";
import { notify } from "../shared/stores/notices";
import { shellStore } from "../shared/stores/shellStore";

// Subscribes for the life of the calling component; a subscription that completes after the
// component went away is ended at once.
function subscribe(event: string, handler: (payload: unknown) => void, onReady: () => void, failureText: string) {
  let gone = false;
  let stop: Unlisten | undefined;
  listenEvent<unknown>(event, (e) => handler(e.payload)).then(
    (unlisten) => {
      if (gone) {
        unlisten();
        return;
      }
      stop = unlisten;
      onReady();
    },
    (failure: unknown) => {
      if (!gone) notify(() => translate(failureText, { value1: errorText(failure) }), "error");
    },
  );
  return () => {
    gone = true;
    stop?.();
  };
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

export function useShellSubscriptions() {
  const client = useQueryClient();
  useEffect(() => {
    if (!isDesktop()) return;
    const refreshCatalog = () => refreshKeys(client, CATALOG_UPDATED_KEYS);
    const refreshInstalls = (gameId: string) =>
      refreshKeys(client, [
        ["installs", gameId],
        ["mod-tags", gameId],
      ]);
    const stopCatalog = subscribe(
      "plugin://catalog-updated",
      refreshCatalog,
      // Once the subscription stands, refresh again to cover events sent before it.
      refreshCatalog,
      "无法订阅适配包更新：{value1}",
    );
    const stopOrganized = subscribe(
      "mod://organized",
      (payload) => {
        const p = (payload ?? {}) as Record<string, unknown>;
        if (nonEmptyText(p.gameId) && nonEmptyText(p.installId)) refreshInstalls(p.gameId);
      },
      () => {
        const { view, gameId } = shellStore.get();
        if (view === "detail" && gameId) refreshInstalls(gameId);
      },
      "无法订阅 Mod 整理更新：{value1}",
    );
    return () => {
      stopCatalog();
      stopOrganized();
    };
  }, [client]);
}
