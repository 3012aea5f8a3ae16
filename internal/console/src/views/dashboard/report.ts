// "Export Report": what the Dashboard's cache holds, saved as one JSON file.
import type { QueryClient } from '@tanstack/react-query';
import { queries } from '../../api/queries';
import { saveDownload, utcDate } from '../../shared/download';

export interface ReportDocument {
  summary?: unknown;
  agents?: unknown;
  events?: unknown;
}

/** The summary, agents and detections as cached now; a query without data is left out. */
export function reportDocument(client: QueryClient, scope?: readonly string[]): ReportDocument {
  const document: ReportDocument = {};
  const parts = {
    summary: queries.dashboard(scope).queryKey,
    agents: queries.dashboardAgents().queryKey,
    events: queries.dashboardEvents().queryKey,
  };
  for (const [name, key] of Object.entries(parts) as [keyof ReportDocument, readonly unknown[]][]) {
    const data = client.getQueryData(key);
    if (data !== undefined) document[name] = data;
  }
  return document;
}

/** "orvel-report-<UTC date>.json". */
export function reportFileName(now: Date = new Date()): string {
  return `orvel-report-${utcDate(now)}.json`;
}

export function exportReport(client: QueryClient, scope?: readonly string[], now: Date = new Date()): void {
  saveDownload(reportFileName(now), 'application/json', JSON.stringify(reportDocument(client, scope), null, 2));
}
