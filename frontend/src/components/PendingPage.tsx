import { PageContainer, PageHeader } from "./widgets";

// The frame of a page whose content has not been built yet: its header only.
export function PendingPage({ title }: { title: string }) {
  return (
    <PageContainer>
      <PageHeader title={title} />
    </PageContainer>
  );
}
