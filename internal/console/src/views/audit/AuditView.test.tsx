import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { auditAnswer, auditRow } from '../../test/answers';
import { captureDownload, readText } from '../../test/download';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { actionTone, exportFileName, matchesFilter, resourceText } from './AuditView';

const LIST = 'GET /api/v1/audit?limit=100';
const USAGE = 'GET /api/v1/tenant/usage';
const EXPORT = 'GET /api/v1/tenant/export';
/** What the daemon answers its tenant-less local identity. */
const noTenant = () => json(400, { error: 'tenant_id required' });

function serve(answer: unknown, handlers: Record<string, FakeHandler> = {}) {
  return fakeFetch({ [LIST]: () => json(200, answer), [USAGE]: noTenant, [EXPORT]: noTenant, ...handlers });
}

const rows = () => screen.queryAllByTestId('audit-row');
const usageAnswer = (daily: [number, number], monthly: [number, number], plan = 'team') => ({
  tenant_id: 't1',
  plan,
  usage: { daily: daily[0], monthly: monthly[0], reset_daily: '2026-12-14T00:00:00Z', reset_monthly: '2027-01-01T00:00:00Z' },
  limit: { daily: daily[1], monthly: monthly[1] },
});

describe('audit helpers', () => {
  it.each([
    ['gdpr.data_export', 'text-error'],
    ['gdpr.created', 'text-error'],
    ['auth.login', 'text-primary-container'],
    ['auth.deleted', 'text-primary-container'],
    ['rule.deleted', 'text-error'],
    ['session.quarantined', 'text-error'],
    ['approval.denied', 'text-error'],
    ['rule.created', 'text-primary-container'],
    ['approval.approved', 'text-primary-container'],
    ['agent.promoted', 'text-on-surface'],
    ['approval.decided', 'text-on-surface'],
  ])('%s is drawn %s', (action, tone) => {
    expect(actionTone(action)).toBe(tone);
  });

  it('filters by trimmed text in any case over action, actor and resource, a missing field as empty', () => {
    const entry = auditRow({ action: 'approval.decided', actor: 'user:local', resource_type: 'approval', resource_id: 'AbC' });
    expect(matchesFilter(entry, '  APPROVAL ')).toBe(true);
    expect(matchesFilter(entry, 'USER:')).toBe(true);
    expect(matchesFilter(entry, 'abc')).toBe(true);
    expect(matchesFilter(entry, 'rule')).toBe(false);
    expect(matchesFilter({ id: 'x' }, 'a')).toBe(false);
    expect(matchesFilter({ id: 'x' }, '   ')).toBe(true);
  });

  it.each([
    [{ resource_type: 'rule', resource_id: '7c1d2e3f-aaaa' }, 'rule:7c1d2e3f'],
    [{ resource_type: 'rule', resource_id: 'abc' }, 'rule:abc'],
    [{ resource_type: 'rule', resource_id: '' }, 'rule'],
    [{ resource_type: '', resource_id: 'abc' }, '—'],
  ])('resource of %j reads %s', (fields, text) => {
    expect(resourceText(fields)).toBe(text);
  });

  it.each([
    ['attachment; filename="tenant-t1.json"', 'tenant-t1.json'],
    ['attachment; filename=../../x.json', '.._.._x.json'],
    [null, 'orvel-tenant-export-2026-12-13.json'],
    ['attachment', 'orvel-tenant-export-2026-12-13.json'],
  ])('export of %j is saved as %s', (disposition, name) => {
    expect(exportFileName(disposition, new Date('2026-12-13T10:00:00Z'))).toBe(name);
  });
});

describe('AuditView', () => {
  it('shows the loading bars, then only the failure sentence when the entries fail', async () => {
    fakeFetch({ [LIST]: () => new Promise<Response>(() => {}), [USAGE]: noTenant });
    const first = renderConsole({ path: '/audit' });
    expect(screen.getByTestId('loading')).toBeInTheDocument();
    first.unmount();

    fakeFetch({ [LIST]: () => json(500, { error: 'database query failed' }), [USAGE]: noTenant });
    renderConsole({ path: '/audit' });
    expect(await screen.findByText('Failed to load audit entries.')).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'Audit Trail' })).toBeNull();
  });

  it('lists the entries with time, coloured action, actor and short resource; no usage panel on a 400', async () => {
    const seen = serve(
      auditAnswer([
        auditRow({ id: 'a', action: 'approval.decided', actor: 'user:local' }),
        auditRow({ id: 'b', action: 'rule.created', actor: '', resource_type: '', resource_id: '' }),
      ]),
    );
    renderConsole({ path: '/audit' });
    await screen.findByRole('heading', { name: 'Audit Trail' });
    expect(screen.getByText('Every policy change and approval decision, captured for later review.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Export audit log/ })).toBeInTheDocument();
    expect(within(screen.getByRole('table')).getAllByRole('columnheader').map((c) => c.textContent)).toEqual([
      'Timestamp',
      'Action',
      'Actor',
      'Resource',
    ]);
    const [first, second] = rows();
    const cells = within(first).getAllByRole('cell');
    expect(cells[0]).toHaveTextContent(new Date('2026-12-13T10:00:00Z').toLocaleString());
    expect(cells[1]).toHaveTextContent('approval.decided');
    expect(cells[1]).toHaveClass('text-on-surface');
    expect(cells[2]).toHaveTextContent('user:local');
    expect(cells[3]).toHaveTextContent('approval:7c1d2e3f');
    expect(within(second).getAllByRole('cell')[1]).toHaveClass('text-primary-container');
    expect(within(second).getAllByRole('cell')[2]).toHaveTextContent('—');
    expect(within(second).getAllByRole('cell')[3]).toHaveTextContent('—');

    await waitFor(() => expect(seen.some((r) => r.url.endsWith('/api/v1/tenant/usage'))).toBe(true));
    expect(screen.queryByRole('region', { name: 'Usage' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('filters the fetched entries without a request and shows the no-match row', async () => {
    const seen = serve(
      auditAnswer([auditRow({ id: 'a', action: 'approval.decided' }), auditRow({ id: 'b', action: 'rule.deleted', resource_type: 'rule' })]),
    );
    const user = userEvent.setup();
    renderConsole({ path: '/audit' });
    await screen.findByRole('heading', { name: 'Audit Trail' });
    const box = screen.getByPlaceholderText('Filter by action, actor, resource…');
    const auditReads = () => seen.filter((r) => r.url.includes('/api/v1/audit')).length;
    const reads = auditReads();
    await user.type(box, ' APPROVAL ');
    expect(rows()).toHaveLength(1);
    expect(rows()[0]).toHaveTextContent('approval.decided');
    await user.clear(box);
    await user.type(box, 'nothing-like-this');
    expect(rows()).toHaveLength(0);
    expect(screen.getByText('No audit entries match the current filter.')).toBeInTheDocument();
    expect(auditReads()).toBe(reads);
  });

  it.each([
    ['no entries member', {}],
    ['null entries', { entries: null, total: 0 }],
    ['null', null],
  ])('reads an answer with %s as no entries', async (_, answer) => {
    serve(answer);
    renderConsole({ path: '/audit' });
    expect(await screen.findByText('No audit entries match the current filter.')).toBeInTheDocument();
  });

  it('shows the usage parts that have a limit, with locale numbers and bar colours', async () => {
    serve(auditAnswer([]), { [USAGE]: () => json(200, usageAnswer([95, 100], [0, 0], '')) });
    const first = renderConsole({ path: '/audit' });
    const panel = await screen.findByRole('region', { name: 'Usage' });
    expect(within(panel).getByTestId('usage-daily')).toHaveTextContent('95 / 100');
    expect(within(panel).queryByTestId('usage-monthly')).toBeNull();
    expect(within(panel).getByTestId('usage-bar')).toHaveStyle({ width: '95%' });
    expect(within(panel).getByTestId('usage-bar')).toHaveClass('bg-error');
    expect(panel).toHaveTextContent('Plan—');
    first.unmount();

    serve(auditAnswer([]), { [USAGE]: () => json(200, usageAnswer([10, 0], [7600, 10000])) });
    renderConsole({ path: '/audit' });
    const monthly = await screen.findByTestId('usage-monthly');
    expect(monthly).toHaveTextContent(`${(7600).toLocaleString()} / ${(10000).toLocaleString()}`);
    expect(within(monthly).getByTestId('usage-bar')).toHaveClass('bg-tertiary');
    expect(screen.queryByTestId('usage-daily')).toBeNull();
    expect(screen.getByRole('region', { name: 'Usage' })).toHaveTextContent('Planteam');
  });

  it('hides the usage panel when no limit is set or the usage read fails', async () => {
    serve(auditAnswer([]), { [USAGE]: () => json(200, usageAnswer([5, 0], [5, -1])) });
    const first = renderConsole({ path: '/audit' });
    await screen.findByText('No audit entries match the current filter.');
    expect(screen.queryByRole('region', { name: 'Usage' })).toBeNull();
    first.unmount();

    const seen = serve(auditAnswer([]), { [USAGE]: () => json(500, { error: 'redis down' }) });
    renderConsole({ path: '/audit' });
    await waitFor(() => expect(seen.some((r) => r.url.endsWith('/tenant/usage'))).toBe(true));
    expect(screen.queryByRole('region', { name: 'Usage' })).toBeNull();
    expect(screen.queryByText(/redis down|API error/)).toBeNull();
  });

  it('saves the export through the API client and shows a refused export without leaving the console', async () => {
    let refuse = true;
    serve(auditAnswer([auditRow()]), {
      [EXPORT]: () =>
        refuse
          ? noTenant()
          : new Response('{"tenant":"t1"}', {
              status: 200,
              headers: { 'Content-Type': 'application/json', 'Content-Disposition': 'attachment; filename="t1.json"' },
            }),
    });
    const { saved } = captureDownload();
    const user = userEvent.setup();
    renderConsole({ path: '/audit', token: jwt({ email: 'ops@corp.example', roles: ['admin'], host_count: 2 }) });
    await screen.findByText('Every policy change, approval decision, and tenant-lifecycle action, captured immutably for compliance.');
    await user.click(screen.getByRole('button', { name: /Export tenant data/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('export failed: 400: tenant_id required');
    expect(saved).toHaveLength(0);
    expect(screen.getByTestId('location')).toHaveTextContent('/audit');

    refuse = false;
    await user.click(screen.getByRole('button', { name: /Export tenant data/ }));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0].name).toBe('t1.json');
    expect(await readText(saved[0].blob)).toBe('{"tenant":"t1"}');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
