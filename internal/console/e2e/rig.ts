// The end-to-end rig: a real orvel-desktop on a temporary database and free
// loopback ports, and headless Chromium (Debian's) driven by playwright-core.
// Every test that uses it gets its own daemon and browser.
//   ORVEL_DESKTOP        the daemon binary (required)
//   ORVEL_CHROMIUM       the browser (default /usr/bin/chromium)
//   ORVEL_ARTIFACTS_DIR  where screenshots go (default: a temporary folder)
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

export const artifactsDir = process.env.ORVEL_ARTIFACTS_DIR ?? mkdtempSync(join(tmpdir(), 'orvel-artifacts-'));
mkdirSync(artifactsDir, { recursive: true });

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))));
    });
  });
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class Daemon {
  private log = '';

  private constructor(
    private readonly child: ChildProcess,
    private readonly folder: string,
    readonly base: string,
    /** The daemon's SQLite file and gRPC address, for tests that seed or read its state. */
    readonly db: string,
    readonly grpc: string,
  ) {
    child.stdout?.on('data', (chunk) => (this.log += chunk));
    child.stderr?.on('data', (chunk) => (this.log += chunk));
  }

  /** Starts the daemon and waits until it answers "/healthz". */
  static async start(): Promise<Daemon> {
    const binary = process.env.ORVEL_DESKTOP;
    if (!binary) throw new Error('ORVEL_DESKTOP must name the orvel-desktop binary');
    const folder = mkdtempSync(join(tmpdir(), 'orvel-e2e-'));
    const [http, grpc] = [await freePort(), await freePort()];
    const child = spawn(
      binary,
      ['-db', join(folder, 'orvel.db'), '-http', `127.0.0.1:${http}`, '-grpc', `127.0.0.1:${grpc}`],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ORVEL_DEMO_MODE: '' } },
    );
    const daemon = new Daemon(child, folder, `http://127.0.0.1:${http}`, join(folder, 'orvel.db'), `127.0.0.1:${grpc}`);
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error(`orvel-desktop exited with ${child.exitCode}:\n${daemon.log}`);
      try {
        if ((await fetch(`${daemon.base}/healthz`)).ok) return daemon;
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    await daemon.stop();
    throw new Error(`orvel-desktop did not answer /healthz within 30 s:\n${daemon.log}`);
  }

  /** A JSON request to the daemon's REST API, as an outside client sends it. */
  async api(method: string, path: string, body?: unknown): Promise<{ status: number; body: unknown }> {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed: unknown = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // Not JSON; keep the text.
    }
    return { status: response.status, body: parsed };
  }

  output(): string {
    return this.log;
  }

  /** Stops the daemon (interrupt, then kill after 10 s) and removes its folder. */
  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGINT');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ORVEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** A page that records every request it makes, to prove none leaves the daemon. */
export async function openPage(browser: Browser, width = 1440, height = 900): Promise<{ page: Page; requests: string[] }> {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const requests: string[] = [];
  page.on('request', (request) => requests.push(request.url()));
  return { page, requests };
}

/** A daemon and a browser for the tests of one file, started before them and stopped after. */
export function useRig(): { daemon: Daemon; browser: Browser } {
  const rig = {} as { daemon: Daemon; browser: Browser };
  beforeAll(async () => {
    rig.daemon = await Daemon.start();
    rig.browser = await launchBrowser();
  });
  afterAll(async () => {
    await rig.browser?.close();
    await rig.daemon?.stop();
  });
  return rig;
}
