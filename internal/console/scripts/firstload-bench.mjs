// The console's first load, measured against a real orvel-desktop in Debian's
// Chromium (playwright-core): the bytes a first visit to the dashboard
// transfers, and the time from navigation to the dashboard's first draw with
// its figures, beside the time to draw a blank page of the same daemon
// (BLANK below). Each run opens a fresh browser context,
// so nothing is cached; the figures are the medians of the runs.
//
//   node scripts/firstload-bench.mjs --desktop <orvel-desktop> [--runs 15]
//     ORVEL_CHROMIUM  the browser (default /usr/bin/chromium)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { loadavg, cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  console.error(`firstload-bench: missing ${name}`);
  process.exit(2);
}

const desktop = option('--desktop');
const runs = Number(option('--runs', '15'));
if (!Number.isInteger(runs) || runs < 1 || runs > 100) {
  console.error('firstload-bench: --runs must be 1..100');
  process.exit(2);
}

// The blank page: the console handler's listing of the folder brand/, a few
// bytes of HTML with one link and neither script nor style.
const BLANK = '/brand/';

// The goals the figures are held against.
const GOAL_BYTES = 300 * 1024;
const GOAL_RATIO = 2.5;

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function startDaemon(folder) {
  const [http, grpc] = [await freePort(), await freePort()];
  let log = '';
  const child = spawn(desktop, ['-db', join(folder, 'orvel.db'), '-http', `127.0.0.1:${http}`, '-grpc', `127.0.0.1:${grpc}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ORVEL_DEMO_MODE: '' },
  });
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const base = `http://127.0.0.1:${http}`;
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`orvel-desktop exited with ${child.exitCode}:\n${log}`);
    try {
      if ((await fetch(`${base}/healthz`)).ok) return { child, base };
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error(`orvel-desktop did not answer /healthz within 30 s:\n${log}`);
}

async function stopDaemon(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

// Runs in the page before its own scripts: notes the time (from navigation
// start) at which the first frame that holds `selector`'s element has been
// laid out, its paint following at once. A resize observer's first call comes
// in that frame, after layout and before paint, ahead of any other task.
function watchFirstDraw(selector) {
  window.__drawnAt = undefined;
  const check = () => {
    const element = document.querySelector(selector);
    if (window.__drawnAt !== undefined || !element) return false;
    window.__drawnAt = null;
    const observer = new ResizeObserver(() => {
      window.__drawnAt = performance.now();
      observer.disconnect();
    });
    observer.observe(element);
    return true;
  };
  const observer = new MutationObserver(() => {
    if (check()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', () => check() && observer.disconnect());
}

// One first visit: the time of the first draw of `selector` and every
// response's transferred size (headers and body as sent).
async function visit(browser, url, selector) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchFirstDraw, selector);
    const finished = [];
    page.on('requestfinished', (request) => finished.push(request));
    await page.goto(url);
    await page.waitForFunction(() => typeof window.__drawnAt === 'number', undefined, { timeout: 30_000 });
    const drawnAt = await page.evaluate(() => window.__drawnAt);
    // What the first view goes on to load (fonts, the logo, its queries).
    await page.waitForLoadState('networkidle', { timeout: 30_000 });
    let bytes = 0;
    const byType = {};
    for (const request of finished) {
      const sizes = await request.sizes();
      const response = await request.response();
      const size = sizes.responseHeadersSize + sizes.responseBodySize;
      bytes += size;
      const type = (response?.headers()['content-type'] ?? 'other').split(';')[0];
      byType[type] = (byType[type] ?? 0) + size;
    }
    return { drawnAt, bytes, requests: finished.length, byType };
  } finally {
    await context.close();
  }
}

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;

const folder = mkdtempSync(join(tmpdir(), 'orvel-firstload-'));
let daemon;
let browser;
try {
  daemon = await startDaemon(folder);
  browser = await chromium.launch({
    executablePath: process.env.ORVEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Once each before measuring: the daemon's first answers and the browser's
  // first context are slower than any later one.
  await visit(browser, `${daemon.base}${BLANK}`, 'body');
  await visit(browser, `${daemon.base}/`, 'main [data-testid="view"]');

  // The machine's load while measuring, for the reader to judge the figures by:
  // on a busy machine every step of a first visit takes longer.
  const loadBefore = loadavg();
  const blank = [];
  const dashboard = [];
  for (let i = 0; i < runs; i++) {
    // Alternated, so a change of load on the machine touches both alike.
    blank.push(await visit(browser, `${daemon.base}${BLANK}`, 'body'));
    dashboard.push(await visit(browser, `${daemon.base}/`, 'main [data-testid="view"]'));
  }

  const blankMs = median(blank.map((r) => r.drawnAt));
  const dashboardMs = median(dashboard.map((r) => r.drawnAt));
  const bytes = median(dashboard.map((r) => r.bytes));
  const ratio = dashboardMs / blankMs;
  const last = dashboard[dashboard.length - 1];
  const loadAfter = loadavg();
  const load = (values) => values.map((v) => v.toFixed(2)).join(' ');
  console.log(`== console first load (${runs} runs each, medians; orvel-desktop ${desktop})`);
  console.log(`load average (1, 5, 15 min) on ${cpus().length} CPUs: ${load(loadBefore)} before the runs, ${load(loadAfter)} after`);
  console.log(`first visit to the dashboard: ${kb(bytes)} transferred in ${last.requests} responses (goal <= ${kb(GOAL_BYTES)}: ${bytes <= GOAL_BYTES ? 'met' : 'NOT met'})`);
  for (const [type, size] of Object.entries(last.byType).sort((a, b) => b[1] - a[1])) {
    console.log(`  ${type.padEnd(24)} ${kb(size).padStart(10)}`);
  }
  console.log(`blank page (${BLANK}) drawn:   ${blankMs.toFixed(1)} ms after navigation`);
  console.log(`dashboard drawn with figures: ${dashboardMs.toFixed(1)} ms after navigation`);
  console.log(`dashboard / blank: ${ratio.toFixed(2)}x (goal <= ${GOAL_RATIO}x: ${ratio <= GOAL_RATIO ? 'met' : 'NOT met'})`);
  console.log(`  blank runs:     ${blank.map((r) => r.drawnAt.toFixed(1)).join(' ')}`);
  console.log(`  dashboard runs: ${dashboard.map((r) => r.drawnAt.toFixed(1)).join(' ')}`);
} finally {
  await browser?.close();
  if (daemon) await stopDaemon(daemon.child);
  rmSync(folder, { recursive: true, force: true });
}
