// A script of its own, loaded before the console's main script: a page opened
// at the dashboard starts the dashboard's first reads at once, while the much
// larger main script is still loading, and the main script's reads of those
// paths take their answers (api/client.ts).
import { startReads } from './api/client';
import { dashboardFirstReads } from './api/paths';

if (window.location.pathname === '/') startReads(dashboardFirstReads);
