// The file plan as commands hand it to the page.
export interface Fingerprint {
  kind: string;
  size: number;
  sha256: string;
}

export interface FileOp {
  op: "copy" | "move" | "mkdir" | "write_text" | "compress" | "extract" | string;
  src?: string;
  dst: string;
}

export interface PlannedEntry {
  operation: FileOp;
  before?: Fingerprint | null;
  source?: Fingerprint | null;
  impact: string;
}

export interface FilePlan {
  id: string;
  summary: string;
  entries: PlannedEntry[];
  total_bytes: number;
  created_at?: string;
  requires_review?: boolean;
}
