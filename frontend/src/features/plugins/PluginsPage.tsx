// The plug-in center: installed adapter packages, the cloud catalogue, drafts and publication
// records.
import { useQueryClient } from "@tanstack/react-query";
import { Bot, FilePlus2, RefreshCw } from "lucide-react";
import { useCallback, useMemo, useState } from "react";
import { CatalogueBrowser } from "./CatalogueBrowser";
import { useCatalogue } from "./catalog";
import { usePluginChanges } from "./pluginChanges";
import { ErrorPanel, PageContainer, PageHeader, Spinner } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { isDesktop } from "../../shared/lib/ipc";
import { shellStore } from "../../shared/stores/shellStore";
import { DRAFTS_KEY, useDrafts, usePlugins, type PluginDraft } from "./api";
import { DraftsTab } from "./DraftsTab";
import { InstalledTab } from "./InstalledTab";
import { NewDraftDialog } from "./NewDraftDialog";
import { afterRecordChange, type ManagerPublication, type PublicationRecord } from "./publications";
import { PublicationsTab } from "./PublicationsTab";
import { RecordDialog } from "./RecordDialog";
import { StartPublicationDialog, type PublicationSource } from "./StartPublicationDialog";
import { ValidationDialog } from "./ValidationDialog";
import "./plugins.css";

type Tab = "installed" | "catalog" | "drafts" | "publications";

export default function PluginsPage() {
  const client = useQueryClient();
  const desktop = isDesktop();
  const writable = useWritable();
  const changes = usePluginChanges();
  const [tab, setTab] = useState<Tab>("installed");
  const plugins = usePlugins();
  const drafts = useDrafts();
  const installedCount = plugins.data?.length ?? 0;
  // The catalogue gives the installed tab its cloud labels, so it is read there once packages exist.
  const catalogue = useCatalogue(tab === "installed" && installedCount > 0);
  const catalogueSlugs = useMemo(() => new Set((catalogue.data?.games ?? []).flatMap((g) => g.plugins.map((p) => p.slug))), [catalogue.data]);
  const [newDraft, setNewDraft] = useState(false);
  const [validating, setValidating] = useState<PluginDraft | null>(null);
  const [publishing, setPublishing] = useState<PublicationSource | null>(null);
  const [record, setRecord] = useState<PublicationRecord | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const busy = refreshing || changes.running;

  const refresh = async () => {
    setRefreshing(true);
    try {
      await Promise.all([plugins.refetch(), drafts.refetch(), ...(tab === "installed" && installedCount > 0 ? [catalogue.refetch()] : [])]);
    } finally {
      setRefreshing(false);
    }
  };

  const onPrepared = useCallback(
    (prepared: ManagerPublication) => {
      setPublishing(null);
      afterRecordChange(client, prepared);
      setRecord(prepared);
    },
    [client],
  );

  const draftsReload = () => void client.invalidateQueries({ queryKey: DRAFTS_KEY });
  const tabs: { id: Tab; label: string }[] = [
    { id: "installed", label: translate("已安装") },
    { id: "catalog", label: translate("云端插件") },
    { id: "drafts", label: translate("草稿 {value1}", { value1: drafts.data?.length ?? 0 }) },
    { id: "publications", label: translate("发布记录") },
  ];

  return (
    <PageContainer>
      <PageHeader
        title={translate("插件中心")}
        subtitle={desktop ? translate("{value1} 个已安装插件", { value1: installedCount }) : translate("桌面能力未连接")}
        actions={
          <>
            <button type="button" className="button button-outline" disabled={!desktop || busy} onClick={() => void refresh()}>
              {refreshing ? <Spinner /> : <RefreshCw aria-hidden />}
              {translate("刷新适配包")}
            </button>
            <button type="button" className="button button-outline" disabled={!writable || busy} onClick={() => shellStore.startAdapterChat()}>
              <Bot aria-hidden />
              {translate("用 Agent 创建")}
            </button>
            <button type="button" className="button button-primary" disabled={!writable || busy} onClick={() => setNewDraft(true)}>
              <FilePlus2 aria-hidden />
              {translate("新建草稿")}
            </button>
          </>
        }
      />
      <div role="tablist" aria-label={translate("插件中心")} className="tabs">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            id={`plugins-tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls={`plugins-panel-${t.id}`}
            className="tab"
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <ErrorPanel error={plugins.error} />
      <ErrorPanel error={drafts.error} />
      <div role="tabpanel" id={`plugins-panel-${tab}`} aria-labelledby={`plugins-tab-${tab}`} className="tab-panel">
        {tab === "installed" ? (
          <InstalledTab
            plugins={plugins.data}
            loading={desktop && plugins.isPending}
            catalogueSlugs={catalogueSlugs}
            writable={writable}
            busy={busy}
            onBrowse={() => setTab("catalog")}
            onPublish={(slug) => setPublishing({ slug })}
          />
        ) : null}
        {tab === "catalog" ? <CatalogueBrowser writable={writable} /> : null}
        {tab === "drafts" ? (
          <DraftsTab
            drafts={drafts.data}
            loading={desktop && drafts.isPending}
            writable={writable}
            busy={busy}
            onValidate={setValidating}
            onPublish={(draftId) => {
              const draft = drafts.data?.find((d) => d.id === draftId);
              setPublishing({ draftId, slug: draft?.slug ?? draftId });
            }}
            onNewDraft={() => setNewDraft(true)}
          />
        ) : null}
        {tab === "publications" ? <PublicationsTab onOpen={setRecord} /> : null}
      </div>
      {newDraft ? (
        <NewDraftDialog
          writable={writable}
          onClose={() => setNewDraft(false)}
          onWritten={() => {
            draftsReload();
            setTab("drafts");
          }}
        />
      ) : null}
      {validating ? (
        <ValidationDialog
          draft={validating}
          writable={writable}
          onClose={() => setValidating(null)}
          onInstalled={() => {
            void plugins.refetch();
            draftsReload();
          }}
        />
      ) : null}
      {publishing ? <StartPublicationDialog source={publishing} writable={writable} onClose={() => setPublishing(null)} onPrepared={onPrepared} /> : null}
      {record ? <RecordDialog key={`${record.id}:${record.preview.digest}`} initial={record} onClose={() => setRecord(null)} /> : null}
    </PageContainer>
  );
}
