import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { Rule } from '../../api/types';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { readRule } from './PoliciesView';

const LIST = 'GET /api/v1/rules';
const notConfigured = () => json(503, { error: 'database not configured' });

const rule = (fields: Rule = {}): Rule => ({
  id: 'r1',
  name: 'Block shell',
  description: 'Stops reverse shells in tool arguments',
  severity: 'high',
  enabled: true,
  action: { decision: 'deny' },
  source: 'custom',
  ...fields,
});

/** A daemon holding `rules`; PATCH of `enabled` changes the stored rule unless a handler overrides it. */
function serve(rules: Rule[], handlers: Record<string, FakeHandler> = {}) {
  const patch: FakeHandler = async (request) => {
    const id = decodeURIComponent(new URL(request.url).pathname.split('/').pop()!);
    const body = (await request.clone().json()) as Rule;
    const stored = rules.find((r) => r.id === id)!;
    Object.assign(stored, body);
    return json(200, stored);
  };
  const routes: Record<string, FakeHandler> = { [LIST]: () => json(200, { rules, total: rules.length }) };
  for (const r of rules) routes[`PATCH /api/v1/rules/${encodeURIComponent(String(r.id))}`] = patch;
  return fakeFetch({ ...routes, ...handlers });
}

const rows = () => screen.queryAllByTestId('rule-row');
const counter = () => screen.getByText('Active rules').nextElementSibling?.textContent;
const chip = (name: string) => within(screen.getByRole('group', { name: 'Severity filter' })).getByRole('button', { name });
const changes = (seen: Request[]) => seen.filter((r) => r.method !== 'GET');

describe('readRule', () => {
  it('reads missing or mistyped members as empty', () => {
    expect(readRule({ id: 'x', action: { decision: 7 }, enabled: 'yes' })).toEqual({
      id: 'x',
      name: '',
      description: '',
      severity: '',
      enabled: false,
      decision: '',
      source: '',
    });
    expect(readRule({ action: null }).decision).toBe('');
    expect(readRule({ action: { decision: 'require_approval' } }).decision).toBe('require_approval');
  });
});

describe('PoliciesView', () => {
  it('shows the loading bars, then only the failure sentence when the list fails', async () => {
    fakeFetch({ [LIST]: () => new Promise<Response>(() => {}) });
    const first = renderConsole({ path: '/policies' });
    expect(screen.getByTestId('policies-loading')).toBeInTheDocument();
    first.unmount();

    fakeFetch({ [LIST]: () => json(500, { error: 'x' }) });
    renderConsole({ path: '/policies' });
    expect(await screen.findByText('Failed to load rules.')).toBeInTheDocument();
  });

  it('shows the role line to an identity without the admin role', async () => {
    serve([]);
    renderConsole({ path: '/policies', token: jwt({ email: 'v@corp.example', roles: ['viewer'] }) });
    expect(await screen.findByText(/You need the/)).toHaveTextContent('You need the admin role to manage policies.');
  });

  it.each([
    ['an empty list', { rules: [], total: 0 }],
    ['no rules member', { total: 0 }],
    ['null', null],
  ])('shows the empty state and 0 / 0 for %s, as the daemon answers', async (_, answer) => {
    fakeFetch({ [LIST]: () => json(200, answer) });
    renderConsole({ path: '/policies' });
    expect(await screen.findByText('No rules configured yet. Click + Add Rule to create one.')).toBeInTheDocument();
    expect(counter()).toBe('0 / 0');
    expect(screen.getByRole('heading', { name: 'Enforcement Policies' })).toBeInTheDocument();
    const note = screen.getByTestId('built-in-note');
    expect(within(note).getByText('7 built-in rules').tagName).toBe('STRONG');
    expect(within(note).getByText('starter rule packs').tagName).toBe('STRONG');
    expect(within(note).getByRole('link', { name: 'install-solo.md' })).toHaveAttribute('target', '_blank');
  });

  it('lists the rules with switch, description, badge, decision and source, and filters by severity', async () => {
    serve([
      rule(),
      rule({ id: 'r2', name: 'Watch', description: '', severity: 'low', enabled: false, action: undefined, source: '' }),
    ]);
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    await screen.findAllByTestId('rule-row');
    expect(counter()).toBe('1 / 2');
    const [first, second] = rows();
    const cells = within(first).getAllByRole('cell');
    expect(within(cells[0]).getByRole('switch')).toHaveAttribute('aria-checked', 'true');
    expect(cells[1]).toHaveTextContent('Block shellStops reverse shells in tool arguments');
    expect(within(cells[1]).getByTitle('Stops reverse shells in tool arguments')).toBeInTheDocument();
    expect(cells[2]).toHaveTextContent('high');
    expect(cells[3]).toHaveTextContent('deny');
    expect(cells[4]).toHaveTextContent('custom');
    expect(cells[4]).toHaveClass('uppercase');
    expect(second).toHaveClass('opacity-60');
    expect(within(second).getAllByRole('cell').map((c) => c.textContent)).toEqual(['', 'Watch—', 'low', '—', '—', 'EditDelete']);

    await user.click(chip('High'));
    expect(rows()).toHaveLength(1);
    await user.click(chip('Critical'));
    expect(screen.getByText('No rules at critical severity.')).toBeInTheDocument();
    expect(counter()).toBe('1 / 2');
  });

  it('toggles a rule, offers undo for 5 s, and undo sends the previous value back', async () => {
    const rules = [rule(), rule({ id: 'r2', name: 'Other', enabled: false })];
    const seen = serve(rules);
    renderConsole({ path: '/policies' });
    await screen.findAllByTestId('rule-row');
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(screen.getByRole('switch', { name: 'Enabled: Block shell' }));
    expect(await screen.findByText('Toggled — undo within 5 seconds')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Enabled: Block shell' })).toHaveAttribute('aria-checked', 'false'));
    expect(await changes(seen)[0].json()).toEqual({ enabled: false });

    // A second toggle within 5 s takes the undo record and restarts its timer.
    act(() => vi.advanceTimersByTime(3000));
    fireEvent.click(screen.getByRole('switch', { name: 'Enabled: Other' }));
    await waitFor(() => expect(changes(seen)).toHaveLength(2));
    await waitFor(() => expect(rules[1].enabled).toBe(true));
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.getByText('Toggled — undo within 5 seconds')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(screen.queryByText('Toggled — undo within 5 seconds')).toBeNull();
    await waitFor(() => expect(changes(seen)).toHaveLength(3));
    expect(new URL(changes(seen)[2].url).pathname).toBe('/api/v1/rules/r2');
    expect(await changes(seen)[2].json()).toEqual({ enabled: false });
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Enabled: Other' })).toHaveAttribute('aria-checked', 'false'));

    fireEvent.click(screen.getByRole('switch', { name: 'Enabled: Other' }));
    await screen.findByText('Toggled — undo within 5 seconds');
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.queryByText('Toggled — undo within 5 seconds')).toBeNull();
  });

  it('shows a refused toggle as a failure only: no undo, the switch at the daemon state', async () => {
    let answer: (r: Response) => void = () => {};
    const seen = serve([rule()], {
      'PATCH /api/v1/rules/r1': () => new Promise<Response>((resolve) => (answer = resolve)),
    });
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    const toggle = await screen.findByRole('switch', { name: 'Enabled: Block shell' });
    await user.click(toggle);
    await waitFor(() => expect(toggle).toBeDisabled());
    answer(notConfigured());
    expect(await screen.findByRole('alert')).toHaveTextContent('update rule failed: 503: database not configured');
    expect(screen.queryByText('Toggled — undo within 5 seconds')).toBeNull();
    await waitFor(() => expect(toggle).toBeEnabled());
    expect(toggle).toHaveAttribute('aria-checked', 'true');
    expect(seen.filter((r) => r.method === 'GET').length).toBeGreaterThanOrEqual(2);
  });

  it('creates a rule: the body leaves out empty trigger members, a refusal keeps the editor open', async () => {
    const seen = serve([], {
      'POST /api/v1/rules': () => json(400, { error: 'tenant_id is required' }),
    });
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    await user.click(await screen.findByRole('button', { name: '+ Add Rule' }));
    const dialog = screen.getByRole('dialog', { name: 'New Rule' });
    const save = within(dialog).getByRole('button', { name: 'Save' });
    expect(save).toBeDisabled();
    expect(within(dialog).getByLabelText('Severity')).toHaveValue('medium');
    expect(within(dialog).getByLabelText('Match type')).toHaveValue('regex');
    expect(within(dialog).getByLabelText('Action')).toHaveValue('deny');
    expect(within(dialog).getByLabelText('Pattern')).toHaveAttribute('placeholder', 'e.g. (?i)ignore previous');

    await user.type(within(dialog).getByLabelText('Name'), 'No secrets');
    await user.selectOptions(within(dialog).getByLabelText('Severity'), 'critical');
    await user.click(save);
    expect(await screen.findByRole('alert')).toHaveTextContent('create rule failed: 400: tenant_id is required');
    // Shown inside the editor, above its backdrop.
    expect(within(screen.getByRole('dialog', { name: 'New Rule' })).getByRole('alert')).toBeInTheDocument();
    expect(await changes(seen)[0].json()).toEqual({
      name: 'No secrets',
      description: '',
      severity: 'critical',
      enabled: true,
      trigger_type: 'regex',
      action_text: 'deny',
    });

    await user.type(within(dialog).getByLabelText('Pattern'), '(?i)api[[_-]?key');
    await user.click(save);
    await waitFor(() => expect(changes(seen)).toHaveLength(2));
    expect(((await changes(seen)[1].json()) as { pattern: string }).pattern).toBe('(?i)api[_-]?key');

    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the editor takes the keyboard, keeps Tab inside, closes on Escape and gives the keyboard back to its opener', async () => {
    serve([]);
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    const add = await screen.findByRole('button', { name: '+ Add Rule' });
    add.focus();
    await user.keyboard('{Enter}');
    const dialog = screen.getByRole('dialog', { name: 'New Rule' });
    expect(within(dialog).getByLabelText('Name')).toHaveFocus();
    for (let i = 0; i < 12; i++) {
      await user.tab();
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
    }
    await user.tab({ shift: true });
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(add).toHaveFocus();
  });

  it('edits a rule without trigger members and closes the editor on success; + Add Rule clears the error', async () => {
    const seen = serve([rule()]);
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    await user.click(await screen.findByRole('button', { name: 'Edit' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit Rule' });
    expect(within(dialog).getByLabelText('Name')).toHaveValue('Block shell');
    expect(within(dialog).queryByLabelText('Pattern')).toBeNull();
    await user.clear(within(dialog).getByLabelText('Name'));
    expect(within(dialog).getByRole('button', { name: 'Save' })).toBeDisabled();
    await user.type(within(dialog).getByLabelText('Name'), 'Block shells');
    await user.click(within(dialog).getByRole('switch', { name: 'Enabled' }));
    await user.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(await changes(seen)[0].json()).toEqual({
      name: 'Block shells',
      description: 'Stops reverse shells in tool arguments',
      severity: 'high',
      enabled: false,
    });
    expect(await screen.findByText('Block shells')).toBeInTheDocument();
  });

  it('deletes only after the confirmation and shows a refused delete; an answer without JSON reads the status alone', async () => {
    const seen = serve([rule()], {
      'DELETE /api/v1/rules/r1': () => new Response('gateway down', { status: 502 }),
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const user = userEvent.setup();
    renderConsole({ path: '/policies' });
    await user.click(await screen.findByRole('button', { name: 'Delete' }));
    expect(confirm).toHaveBeenCalledWith(
      'Delete rule "Block shell"? This permanently removes it; the gateway will stop applying the rule on the next reload.',
    );
    expect(changes(seen)).toHaveLength(0);
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(/^delete rule failed: 502$/);
    await user.click(screen.getByRole('button', { name: '+ Add Rule' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
