// The model service form of the settings page and of onboarding: the service address and key, the
// model table with its order, names, levels and default, and the default permission mode. A key
// is stored before the settings that refer to it, and never appears in an error text.
import { useQueryClient } from "@tanstack/react-query";
import { GripVertical, Plus, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { reasoningEffortLabel, reasoningEffortLevels, type ReasoningEffort } from "../../agent";
import { ErrorPanel, LoadingStatus } from "../../../shared/components/widgets";
import { errorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { useBootstrap } from "../../../shared/lib/bootstrap";
import { invokeCommand } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";
import { MODEL_KEY_PAGE_URL } from "../../../shared/lib/config";
import { notify } from "../../../shared/stores/notices";
import { metadataKey, readModelMetadata, SETTINGS_KEY, useModelMetadata, useSettings } from "../api";
import {
  DUPLICATE_MODEL_ID_TEXT,
  INVALID_MODEL_NAME_TEXT,
  MODEL_API_KEY_REF,
  PERMISSION_MODES,
  defaultRow,
  draftFromSettings,
  emptySettings,
  hideKey,
  idsUnique,
  metadataIds,
  modelRow,
  namesValid,
  pageCount,
  pageSlice,
  providerCandidates,
  rowLevels,
  settingsToWrite,
  summarizeLevels,
  validModelName,
  type AppSettings,
  type ModelDraft,
  type ModelMetadata,
  type ModelRow,
  type PermissionMode,
} from "../modelForm";

// A failure with the key the user typed, which its text never shows.
interface KeptFailure {
  failure: unknown;
  key: string;
}

function keptFailureText({ failure, key }: KeptFailure): string {
  return hideKey(errorText(failure), key);
}

export interface ModelFormNavigation {
  onBack: () => void;
  onSkip: () => void;
}

interface ProviderList {
  ids: string[];
  filter: string;
  page: number;
  ticked: Set<string>;
}

export function ModelServiceForm({
  onSaved,
  onSavingChange,
  navigation,
}: {
  onSaved?: () => void;
  onSavingChange?: (saving: boolean) => void;
  navigation?: ModelFormNavigation;
}) {
  const client = useQueryClient();
  const onboarding = !!navigation;
  const settings = useSettings();
  const bootstrap = useBootstrap();
  // Confirmed by the user when the stored settings cannot be read: the form starts empty and its
  // save rewrites every row.
  const [startedOver, setStartedOver] = useState(false);
  const [confirmingStartOver, setConfirmingStartOver] = useState(false);
  const onboardingFlag = bootstrap.data?.onboardingCompleted ?? false;
  const base: AppSettings | undefined = useMemo(
    () => settings.data ?? (startedOver ? emptySettings(onboardingFlag) : undefined),
    [settings.data, startedOver, onboardingFlag],
  );
  const loadedDraft = useMemo(() => (base ? draftFromSettings(base) : null), [base]);
  const [edited, setEdited] = useState<ModelDraft | null>(null);
  const draft = edited ?? loadedDraft;
  const [apiKey, setApiKey] = useState("");
  const [provider, setProvider] = useState<ProviderList | null>(null);
  const [fetching, setFetching] = useState(false);
  // Failures are kept as they came and worded when shown, so that they follow a switch of language.
  const [listError, setListError] = useState<KeptFailure | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<KeptFailure | null>(null);
  const [openLevels, setOpenLevels] = useState<string | null>(null);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const dragged = useRef<number | null>(null);

  useEffect(() => onSavingChange?.(saving), [saving, onSavingChange]);

  const baseUrl = draft?.baseUrl.trim() ?? "";
  const ids = useMemo(() => (draft ? metadataIds(draft.rows) : []), [draft]);
  const metadata = useModelMetadata(baseUrl, ids);

  const update = (change: (old: ModelDraft) => ModelDraft) => {
    if (!draft) return;
    setEdited(change(draft));
  };
  const updateRow = (key: string, patch: Partial<ModelRow>) =>
    update((old) => ({ ...old, rows: old.rows.map((row) => (row.key === key ? { ...row, ...patch } : row)) }));

  if (settings.isLoading) return <LoadingStatus text={translate("正在读取设置…")} />;
  if (!draft) {
    return (
      <div className="form-stack">
        <ErrorPanel error={settings.error} />
        {settings.isError ? (
          confirmingStartOver ? (
            <div className="confirm-box">
              <p className="field-help">{translate("将从空白设置开始，保存时会重写全部模型设置，原有的模型列表不会保留。")}</p>
              <div className="button-row">
                <button type="button" className="button button-primary" onClick={() => setStartedOver(true)}>
                  {translate("确认从空白开始")}
                </button>
                <button type="button" className="button button-outline" onClick={() => setConfirmingStartOver(false)}>
                  {translate("取消")}
                </button>
              </div>
            </div>
          ) : (
            <button type="button" className="button button-outline" onClick={() => setConfirmingStartOver(true)}>
              {translate("从空白设置开始")}
            </button>
          )
        ) : null}
      </div>
    );
  }

  const storedKeyRef = settings.data?.api_key_ref ?? null;
  const metadataData = metadata.data;
  const unknownLevels = draft.rows.some((row) => rowLevels(row, metadataData) === null);
  const candidates = provider ? providerCandidates(provider.ids, draft.rows, provider.filter) : [];
  const candidatePages = pageCount(candidates.length);
  const providerPage = provider ? Math.min(provider.page, candidatePages - 1) : 0;
  const tickedPending = provider ? [...provider.ticked].some((id) => !draft.rows.some((row) => row.id.trim() === id)) : false;
  const valid = namesValid(draft.rows) && draft.rows.every((row) => row.id.trim() !== "");
  const unique = idsUnique(draft.rows);
  const canSave =
    isDesktop() &&
    !saving &&
    !fetching &&
    valid &&
    unique &&
    !tickedPending &&
    draft.baseUrl.trim() !== "" &&
    (!onboarding || defaultRow(draft) !== undefined);

  const fetchModels = async () => {
    setFetching(true);
    setListError(null);
    const key = apiKey.trim();
    try {
      const found = await invokeCommand<string[]>("list_agent_models", { baseUrl: draft.baseUrl.trim(), apiKey: key || null });
      setProvider({ ids: found, filter: "", page: 0, ticked: new Set() });
    } catch (failure) {
      setListError({ failure, key });
    } finally {
      setFetching(false);
    }
  };

  const addTicked = () => {
    if (!provider) return;
    const adding = provider.ids.filter((id) => provider.ticked.has(id) && !draft.rows.some((row) => row.id.trim() === id));
    update((old) => ({ ...old, rows: [...old.rows, ...adding.map((id) => modelRow(id))] }));
    setProvider({ ...provider, ticked: new Set() });
  };

  const move = (from: number, to: number) => {
    if (to < 0 || to >= draft.rows.length || from === to) return;
    update((old) => {
      const rows = [...old.rows];
      const [row] = rows.splice(from, 1);
      rows.splice(to, 0, row);
      return { ...old, rows };
    });
  };

  const removeRow = (key: string) =>
    update((old) => {
      const rows = old.rows.filter((row) => row.key !== key);
      const defaultKey = old.defaultKey === key || !rows.some((row) => row.key === old.defaultKey) ? (rows[0]?.key ?? null) : old.defaultKey;
      return { ...old, rows, defaultKey };
    });

  const toggleLevel = (row: ModelRow, level: ReasoningEffort) => {
    const current = rowLevels(row, metadataData) ?? [];
    const next = current.includes(level) ? current.filter((l) => l !== level) : [...current, level];
    updateRow(row.key, { levels: reasoningEffortLevels.filter((l) => next.includes(l)) });
  };

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    const key = apiKey.trim();
    try {
      let known: ModelMetadata[] | undefined = metadataData;
      if (unknownLevels && !metadata.isError && baseUrl !== "" && ids.length > 0) {
        try {
          known = await client.fetchQuery({
            queryKey: metadataKey(baseUrl, ids),
            queryFn: () => readModelMetadata(baseUrl, ids),
            staleTime: Infinity,
            retry: false,
          });
        } catch {
          known = undefined;
        }
      }
      const onboardingCompleted = settings.data?.onboarding_completed ?? base?.onboarding_completed ?? false;
      const written = settingsToWrite(draft, known, key !== "", storedKeyRef, onboardingCompleted);
      if (key !== "") await invokeCommand("set_secret", { key: MODEL_API_KEY_REF, value: key });
      await invokeCommand("set_settings", { settings: written });
      setApiKey("");
      client.setQueryData(SETTINGS_KEY, written);
      setEdited(null);
      setStartedOver(false);
      notify(() => translate(onboarding ? "Agent 配置已保存" : "模型设置已保存"));
      onSaved?.();
    } catch (failure) {
      setSaveError({ failure, key });
    } finally {
      setSaving(false);
    }
  };

  const statusLine = metadata.isError
    ? translate("暂时无法读取 BaseLLM 元数据")
    : metadata.isFetching && unknownLevels
      ? translate("正在读取模型元数据…")
      : translate("保存后应用到新的 Agent 请求。");
  const chosenDefault = defaultRow(draft);
  const keyPlaceholder = storedKeyRef ? translate("已加密保存，留空保留") : translate("输入服务商提供的 API Key");

  return (
    <div className="form-stack model-form">
      <div className="field">
        <label htmlFor="model-base-url" className="field-label">
          {translate("API 地址")}
        </label>
        <input
          id="model-base-url"
          type="url"
          required
          className="input mono"
          placeholder="https://api.example.com/v1"
          value={draft.baseUrl}
          onChange={(e) => {
            const baseUrl = e.target.value;
            update((old) => ({ ...old, baseUrl }));
            setProvider(null);
          }}
        />
      </div>
      <div className="field">
        <label htmlFor="model-api-key" className="field-label">
          {translate("API 密钥")}
        </label>
        <input
          id="model-api-key"
          type="password"
          autoComplete="off"
          className="input mono"
          placeholder={keyPlaceholder}
          value={apiKey}
          onChange={(e) => {
            setApiKey(e.target.value);
            setProvider(null);
          }}
        />
        <a
          href={MODEL_KEY_PAGE_URL}
          className="field-link"
          onClick={(event) => {
            event.preventDefault();
            invokeCommand("plugin:opener|open_url", { url: MODEL_KEY_PAGE_URL }).catch((failure: unknown) => notify(() => errorText(failure), "error"));
          }}
        >
          {translate("没有AI？从这里获取")}
        </a>
      </div>

      <div className="field">
        <div className="field-heading">
          <span className="field-label">{translate("模型列表")}</span>
          <div className="button-row">
            <button
              type="button"
              className="button button-outline"
              disabled={fetching || !draft.baseUrl.trim() || !isDesktop()}
              onClick={() => void fetchModels()}
            >
              {fetching ? translate("获取中…") : translate("获取模型列表")}
            </button>
            <button
              type="button"
              className="button button-outline"
              onClick={() => {
                const row = modelRow("");
                row.displayName = "";
                update((old) => ({ ...old, rows: [...old.rows, row], defaultKey: old.defaultKey ?? row.key }));
                setFocusKey(row.key);
              }}
            >
              <Plus aria-hidden />
              {translate("手动添加")}
            </button>
          </div>
        </div>
        <p className="field-help">{statusLine}</p>
        {listError ? (
          <p role="alert" className="field-error">
            {translate("{listError}。也可以手动添加模型 ID。", { listError: keptFailureText(listError) })}
          </p>
        ) : null}
        {provider ? (
          <ProviderPicker
            provider={provider}
            candidates={candidates}
            page={providerPage}
            pages={candidatePages}
            onChange={setProvider}
            onAdd={addTicked}
            onClose={() => setProvider(null)}
          />
        ) : null}

        {draft.rows.length === 0 ? (
          <div className="empty-inline">
            <p className="field-label">{translate("暂无模型")}</p>
            <p className="field-help">{translate("从服务商获取模型列表，或手动添加。")}</p>
          </div>
        ) : (
          <table className="model-table">
            <thead>
              <tr>
                <th aria-label={translate("拖动排序，或按 ↑ / ↓ 移动")} />
                <th>{translate("菜单显示名")}</th>
                <th>{translate("实际请求模型")}</th>
                <th>{translate("思考等级")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {draft.rows.map((row, index) => {
                const levels = rowLevels(row, metadataData);
                const rowValid = validModelName(row.id) && validModelName(row.displayName);
                return (
                  <tr
                    key={row.key}
                    onDragOver={(e) => e.preventDefault()}
                    onDrop={() => {
                      if (dragged.current !== null) move(dragged.current, index);
                      dragged.current = null;
                    }}
                  >
                    <td>
                      <button
                        type="button"
                        className="icon-button drag-handle"
                        draggable
                        aria-label={translate("拖动排序，或按 ↑ / ↓ 移动")}
                        title={translate("拖动排序，或按 ↑ / ↓ 移动")}
                        onDragStart={() => {
                          dragged.current = index;
                        }}
                        onKeyDown={(e) => {
                          if (e.key === "ArrowUp" || e.key === "ArrowDown") {
                            e.preventDefault();
                            move(index, e.key === "ArrowUp" ? index - 1 : index + 1);
                          }
                        }}
                      >
                        <GripVertical aria-hidden />
                      </button>
                    </td>
                    <td>
                      <input
                        className="input"
                        aria-label={translate("菜单显示名")}
                        aria-invalid={!validModelName(row.displayName)}
                        placeholder={row.id || translate("可留空")}
                        value={row.displayName}
                        onChange={(e) => updateRow(row.key, { displayName: e.target.value })}
                      />
                    </td>
                    <td>
                      <input
                        className="input mono"
                        required
                        aria-label={translate("实际请求模型")}
                        aria-invalid={!rowValid || row.id.trim() === ""}
                        placeholder={translate("输入模型 ID")}
                        value={row.id}
                        ref={(element) => {
                          if (element && focusKey === row.key) {
                            element.focus();
                            setFocusKey(null);
                          }
                        }}
                        onChange={(e) => updateRow(row.key, { id: e.target.value })}
                        onBlur={() => {
                          const id = row.id.trim();
                          if (id !== row.id || id !== row.lookupId) updateRow(row.key, { id, lookupId: id });
                        }}
                      />
                    </td>
                    <td className="levels-cell">
                      <button
                        type="button"
                        className="button button-ghost"
                        aria-haspopup="true"
                        aria-expanded={openLevels === row.key}
                        onClick={() => setOpenLevels(openLevels === row.key ? null : row.key)}
                      >
                        {summarizeLevels(levels)}
                      </button>
                      {openLevels === row.key ? (
                        <div role="group" aria-label={translate("启用的思考等级")} className="levels-menu">
                          {reasoningEffortLevels.map((level) => (
                            <label key={level} className="check-row">
                              <input type="checkbox" checked={!!levels?.includes(level)} onChange={() => toggleLevel(row, level)} />
                              <span>{reasoningEffortLabel(level)}</span>
                            </label>
                          ))}
                        </div>
                      ) : null}
                    </td>
                    <td>
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={translate("删除模型")}
                        title={translate("删除模型")}
                        onClick={() => removeRow(row.key)}
                      >
                        <Trash2 aria-hidden />
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        {!valid && draft.rows.some((row) => !validModelName(row.id) || !validModelName(row.displayName)) ? (
          <p role="alert" className="field-error">
            {translate(INVALID_MODEL_NAME_TEXT)}
          </p>
        ) : null}
        {!unique ? (
          <p role="alert" className="field-error">
            {translate(DUPLICATE_MODEL_ID_TEXT)}
          </p>
        ) : null}
      </div>

      {draft.rows.length > 1 ? (
        <div className="field">
          <label htmlFor="model-default" className="field-label">
            {translate("默认模型")}
          </label>
          <select
            id="model-default"
            className="select"
            value={chosenDefault?.key ?? ""}
            onChange={(e) => {
              const defaultKey = e.target.value;
              update((old) => ({ ...old, defaultKey }));
            }}
          >
            {draft.rows.map((row) => (
              <option key={row.key} value={row.key}>
                {row.displayName.trim() || row.id.trim() || translate("新模型")}
              </option>
            ))}
          </select>
        </div>
      ) : null}

      <fieldset className="field">
        <legend className="field-label">{translate("默认权限策略")}</legend>
        {PERMISSION_MODES.map(({ mode, label }) => (
          <label key={mode} className="check-row">
            <input
              type="radio"
              name="permission-mode"
              value={mode}
              checked={draft.permissionMode === mode}
              onChange={() => update((old) => ({ ...old, permissionMode: mode as PermissionMode }))}
            />
            <span>{translate(label)}</span>
          </label>
        ))}
        {draft.permissionMode === "full_trust" ? (
          <p className="field-help warning-text">{translate("完全信任会跳过工具确认，包括外部服务写入与发布。第三方 stdio 进程使用当前用户权限。")}</p>
        ) : null}
      </fieldset>

      {saveError ? (
        <p role="alert" className="field-error">
          {keptFailureText(saveError)}
        </p>
      ) : null}
      <div className="card-actions">
        {navigation ? (
          <>
            <button type="button" className="button button-outline" disabled={saving} onClick={navigation.onBack}>
              {translate("上一步")}
            </button>
            <button type="button" className="button button-ghost" disabled={saving} onClick={navigation.onSkip}>
              {translate("跳过配置")}
            </button>
          </>
        ) : null}
        <button type="button" className="button button-primary" disabled={!canSave} onClick={() => void save()}>
          {saving ? translate("正在保存…") : onboarding ? translate("保存并继续") : translate("保存设置")}
        </button>
      </div>
    </div>
  );
}

function ProviderPicker({
  provider,
  candidates,
  page,
  pages,
  onChange,
  onAdd,
  onClose,
}: {
  provider: ProviderList;
  candidates: string[];
  page: number;
  pages: number;
  onChange: (next: ProviderList) => void;
  onAdd: () => void;
  onClose: () => void;
}) {
  const shown = pageSlice(candidates, page);
  const toggle = (id: string) => {
    const ticked = new Set(provider.ticked);
    if (ticked.has(id)) ticked.delete(id);
    else ticked.add(id);
    onChange({ ...provider, ticked });
  };
  return (
    <div className="provider-list" role="group" aria-label={translate("服务商模型（可多选）")}>
      <div className="field-heading">
        <span className="field-label">{translate("服务商模型（可多选）")}</span>
        <input
          className="input"
          aria-label={translate("搜索模型 ID")}
          placeholder={translate("搜索模型 ID")}
          value={provider.filter}
          onChange={(e) => onChange({ ...provider, filter: e.target.value, page: 0 })}
        />
      </div>
      {candidates.length === 0 ? (
        <p className="field-help">{translate("没有可添加的匹配模型。")}</p>
      ) : (
        <ul className="provider-models">
          {shown.map((id) => (
            <li key={id}>
              <label className="check-row">
                <input type="checkbox" checked={provider.ticked.has(id)} onChange={() => toggle(id)} />
                {/* Ids come from the service: shown as text, never as markup. */}
                <span className="mono">{id}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      <div className="button-row">
        <button type="button" className="button button-ghost" disabled={page === 0} onClick={() => onChange({ ...provider, page: page - 1 })}>
          {translate("上一页模型")}
        </button>
        <span className="field-help">
          {translate("第 {value1} / {candidatePages} 页，共 {length} 个模型", {
            value1: page + 1,
            candidatePages: pages,
            length: candidates.length,
          })}
        </span>
        <button type="button" className="button button-ghost" disabled={page + 1 >= pages} onClick={() => onChange({ ...provider, page: page + 1 })}>
          {translate("下一页模型")}
        </button>
      </div>
      <div className="button-row">
        <button type="button" className="button button-primary" disabled={provider.ticked.size === 0} onClick={onAdd}>
          {translate("添加所选（{size}）", { size: provider.ticked.size })}
        </button>
        <button type="button" className="button button-outline" onClick={onClose}>
          {translate("收起")}
        </button>
      </div>
    </div>
  );
}
