// A script of its own, which the page shell loads with `async` ahead of the
// console's main script (vite.config.ts): a page opened at the dashboard
// starts the dashboard's first reads at once, while the much larger main
// script is still loading, and the main script's reads of those paths take
// their answers (api/client.ts). The main script imports this module too, so
// it runs once, whichever script comes first.
import { startReads } from './api/client';
import { dashboardFirstReads } from './api/paths';

if (window.location.pathname === '/') startReads(dashboardFirstReads);
