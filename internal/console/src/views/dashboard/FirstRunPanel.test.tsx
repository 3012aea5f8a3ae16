import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { reportFileName } from './report';
import { detectPlatform, FirstRunPanel, MACOS_COMMANDS, WINDOWS_COMMANDS } from './FirstRunPanel';

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 Version/17.5 Safari/605.1.15';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36';

describe('detectPlatform', () => {
  it.each([
    [{ userAgent: LINUX_UA, userAgentData: { platform: 'Windows' } }, 'windows'],
    [{ userAgent: MAC_UA }, 'macos'],
    [{ userAgent: LINUX_UA }, 'linux'],
    [{ userAgent: 'Mozilla/5.0 (X11; FreeBSD amd64)' }, 'linux'],
    [{ userAgent: WINDOWS_UA, userAgentData: { platform: '' } }, 'windows'],
    [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5)' }, 'unknown'],
    [{ userAgent: '' }, 'unknown'],
    [null, 'unknown'],
  ])('%j is %s', (nav, platform) => {
    expect(detectPlatform(nav as never)).toBe(platform);
  });
});

describe('FirstRunPanel', () => {
  it.each([
    [WINDOWS_UA, 'Restart the bundled Pellaris (Windows)', WINDOWS_COMMANDS],
    [MAC_UA, 'Restart the bundled Pellaris (macOS)', MACOS_COMMANDS],
    [LINUX_UA, 'Restart the bundled Pellaris', null],
  ])('for %s shows %s', (userAgent, caption, commands) => {
    vi.stubGlobal('navigator', { userAgent });
    render(<FirstRunPanel />);
    expect(screen.getByRole('region', { name: 'Connect your laptop' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: caption })).toBeInTheDocument();
    const block = screen.queryByTestId('first-run-commands');
    if (commands === null) {
      expect(block).toBeNull();
      expect(screen.getByText(/troubleshooting guide linked below/)).toBeInTheDocument();
    } else {
      expect(block!.textContent!.split('\n')).toEqual(commands);
    }
    expect(screen.getByRole('link', { name: 'AI Tools on this Device' })).toHaveAttribute('href', '/agents/endpoints');
    for (const link of screen.getAllByRole('link', { name: /^https:\/\/orvel\.example\// })) {
      expect(link).toHaveAttribute('target', '_blank');
      expect(link).toHaveAttribute('rel', 'noreferrer');
      expect(link).toHaveAttribute('href', link.textContent);
    }
  });
});

describe('reportFileName', () => {
  it('carries the UTC date, the previous day at 00:30 east of UTC', () => {
    expect(reportFileName(new Date('2026-12-13T12:00:00Z'))).toBe('orvel-report-2026-12-13.json');
    // 00:30 on 13 December at UTC+01:00.
    expect(reportFileName(new Date('2026-12-13T00:30:00+01:00'))).toBe('orvel-report-2026-12-12.json');
  });
});
