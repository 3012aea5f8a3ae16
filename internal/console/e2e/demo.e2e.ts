import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { artifactsDir, openPage, useRig } from './rig';

const rig = useRig();

describe('the demo scenario banner against orvel-desktop', () => {
  it('shows a demo scenario started through the REST API and clears it on reset', async () => {
    expect((await rig.daemon.api('POST', '/api/v1/settings/demo-mode', { enabled: true })).status).toBe(200);
    const list = await rig.daemon.api('GET', '/api/v1/demo/scenarios');
    expect(list.status).toBe(200);
    const first = (list.body as { scenarios: { id: string; title: string; lands_on: string }[] }).scenarios[0];

    const { page } = await openPage(rig.browser);
    await page.goto(`${rig.daemon.base}/`);
    await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
    const banner = page.getByRole('region', { name: 'Demo scenario banner' });
    expect(await banner.count()).toBe(0);

    expect((await rig.daemon.api('POST', `/api/v1/demo/scenarios/${encodeURIComponent(first.id)}/start`)).status).toBe(200);
    await banner.waitFor({ timeout: 10_000 });
    await page.waitForURL(`${rig.daemon.base}${first.lands_on}?scenario=${encodeURIComponent(first.id)}`);
    expect(await banner.textContent()).toContain(first.title);
    expect(await page.getByTestId('scenario-state').textContent()).toMatch(/RUNNING|COMPLETE/);
    await page.screenshot({ path: join(artifactsDir, 'console-demo-banner.png') });

    await banner.getByRole('button', { name: 'STOP & RESET' }).click();
    await page.waitForURL(`${rig.daemon.base}/`);
    await banner.waitFor({ state: 'detached', timeout: 10_000 });
    const after = await rig.daemon.api('GET', '/api/v1/demo/scenarios');
    const states = (after.body as { scenarios: { state: string }[] }).scenarios.map((s) => s.state);
    expect(states.every((state) => state === 'idle')).toBe(true);
  });
});
