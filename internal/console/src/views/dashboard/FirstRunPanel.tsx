// The card the Dashboard shows on a single host while no endpoint agent has
// reported: what is missing, how to check and restart the agent on this
// browser's platform, and to refresh afterwards.
import type { ReactNode } from 'react';
import { Icon } from '../../shared/Icon';

export type Platform = 'windows' | 'macos' | 'linux' | 'unknown';

/** The maker's pages the card's footer links to. */
export const SUPPORT_PAGE_URL = 'https://orvel.example/support';
export const PRODUCT_SITE_URL = 'https://orvel.example/';

/** The agent's per-user launch-agent label on macOS. */
export const MACOS_LAUNCH_AGENT = 'example.orvel.pellaris';

type PlatformNavigator = Pick<Navigator, 'userAgent'> & { userAgentData?: { platform?: string } };

/** The browser's platform, from its user-agent data when present, else its user-agent string. */
export function detectPlatform(nav: PlatformNavigator | undefined = globalThis.navigator): Platform {
  if (nav === undefined || nav === null) return 'unknown';
  const fromData = nav.userAgentData?.platform;
  const text = (fromData !== undefined && fromData !== '' ? fromData : (nav.userAgent ?? '')).toLowerCase();
  if (text.includes('win')) return 'windows';
  if (text.includes('mac')) return 'macos';
  if (text.includes('linux') || text.includes('x11')) return 'linux';
  return 'unknown';
}

export const WINDOWS_COMMANDS = [
  '# Run PowerShell as Administrator:',
  'sc.exe query OrvelPellarisProbe',
  'Restart-Service OrvelPellarisProbe',
  "# the control plane's gRPC should be listening on 127.0.0.1:9090:",
  'netstat -ano | findstr :9090',
  "# the probe logs why it can't reach the control plane:",
  'Get-WinEvent -LogName Application -MaxEvents 40 | Where-Object { $_.Message -like "*orvel-pellaris*" } | Format-List TimeCreated, Message',
];

export const MACOS_COMMANDS = [
  "# If you installed Orvel.pkg and the pellaris isn't running:",
  `launchctl print "gui/$(id -u)/${MACOS_LAUNCH_AGENT}" | head -8`,
  `launchctl bootstrap "gui/$(id -u)" "/Library/LaunchAgents/${MACOS_LAUNCH_AGENT}.plist"`,
  `launchctl kickstart "gui/$(id -u)/${MACOS_LAUNCH_AGENT}"`,
  'tail -20 /tmp/orvel-pellaris.err.log /tmp/orvel-pellaris.out.log',
];

function Caption({ children }: { children: ReactNode }) {
  return <h3 className="mb-2 text-xs font-bold uppercase tracking-widest text-primary-fixed">{children}</h3>;
}

function Commands({ lines }: { lines: string[] }) {
  return (
    <pre
      data-testid="first-run-commands"
      className="mt-3 overflow-x-auto rounded bg-surface-container-lowest p-4 font-mono text-[12px] leading-relaxed text-on-surface"
    >
      {lines.join('\n')}
    </pre>
  );
}

function External({ href }: { href: string }) {
  return (
    <a href={href} target="_blank" rel="noreferrer" className="text-primary-fixed underline hover:text-on-surface">
      {href}
    </a>
  );
}

export function FirstRunPanel() {
  const platform = detectPlatform();
  const variant = platform === 'windows' ? ' (Windows)' : platform === 'macos' ? ' (macOS)' : '';
  return (
    <section
      aria-labelledby="first-run-heading"
      className="mb-8 rounded-lg border-2 border-primary-container/60 bg-surface-container-low p-6 shadow-lg"
    >
      <div className="mb-4 flex items-center gap-3">
        <Icon name="rocket_launch" size={28} className="text-primary-fixed" />
        <h2 id="first-run-heading" className="text-2xl font-bold text-on-surface">
          Connect your laptop
        </h2>
      </div>
      <p className="mb-6 max-w-3xl text-on-surface-variant">
        The control plane is running, but no Pellaris daemon has reported yet. The Pellaris watches the processes on
        this laptop that talk to AI APIs — Claude Desktop, Codex, Cursor, ChatGPT, Gemini, ollama and custom MCP
        servers. Within about 30 seconds of the Pellaris starting, the <strong>AI Tools on this Device</strong> panel
        fills and this card disappears.
      </p>

      <div className="mb-6">
        <Caption>{`Restart the bundled Pellaris${variant}`}</Caption>
        {platform === 'windows' && (
          <>
            <p className="text-sm text-on-surface-variant">
              The .msi installs <code className="font-mono">orvel-pellaris.exe</code> as the{' '}
              <code className="font-mono">OrvelPellarisProbe</code> service. In an <strong>elevated PowerShell</strong>,
              these commands confirm that it is running and read its log:
            </p>
            <Commands lines={WINDOWS_COMMANDS} />
          </>
        )}
        {platform === 'macos' && (
          <>
            <p className="text-sm text-on-surface-variant">
              The .pkg installer places <code className="font-mono">/usr/local/bin/orvel-pellaris</code> and a per-user
              LaunchAgent. When the daemon is not running, these commands restart it:
            </p>
            <Commands lines={MACOS_COMMANDS} />
          </>
        )}
        {platform !== 'windows' && platform !== 'macos' && (
          <p className="text-sm text-on-surface-variant">
            The Pellaris comes inside the desktop installer for your platform. When it does not report, the
            troubleshooting guide linked below has the restart steps for each operating system.
          </p>
        )}
      </div>

      <div className="mb-6">
        <Caption>Then refresh</Caption>
        <p className="text-sm text-on-surface-variant">
          Wait about 30 seconds and press the Refresh button above. Your laptop is then listed in{' '}
          <a href="/agents/endpoints" className="font-semibold text-primary-fixed underline hover:text-on-surface">
            AI Tools on this Device
          </a>{' '}
          and this card disappears.
        </p>
      </div>

      <div className="space-y-1 border-t border-outline-variant pt-4 text-xs text-on-surface-variant">
        <p>
          Full walkthrough including uninstall and what to do when something goes wrong:{' '}
          <External href={SUPPORT_PAGE_URL} />
        </p>
        <p>
          Free / paid line: <External href={PRODUCT_SITE_URL} />
        </p>
      </div>
    </section>
  );
}
