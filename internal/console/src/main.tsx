import './firstReads';
import { QueryClient } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { prefetchRoute } from './routes';
import './index.css';

// The longest the first frame waits for the opened view's first reads.
const FIRST_READS_WAIT_MS = 250;

// One cache for the life of the page, with the library's defaults. The
// opened view's reads start before anything is drawn, and the first frame
// waits a moment for them: answered (as the local daemon answers within
// milliseconds), the view is drawn once with its figures instead of first as
// a placeholder and again when they come.
const queryClient = new QueryClient();
const firstReads = prefetchRoute(queryClient, window.location.pathname);
void Promise.race([firstReads, new Promise((resolve) => setTimeout(resolve, FIRST_READS_WAIT_MS))]).then(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App queryClient={queryClient} />
    </StrictMode>,
  );
});
