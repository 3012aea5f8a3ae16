import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { Approval } from '../../api/types';
import { approvalRow, approvalsAnswer } from '../../test/answers';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { approvalAge, expiryLabel, shortId, shownStatus } from './ApprovalsView';

const LIST = 'GET /api/v1/approvals';
const ago = (s: number) => new Date(Date.now() - s * 1000).toISOString();

function serve(answer: unknown, handlers: Record<string, FakeHandler> = {}) {
  return fakeFetch({ [LIST]: () => json(200, answer), ...handlers });
}

const rowIds = () => screen.queryAllByTestId(/^approval-row-/).map((row) => row.dataset.testid);
const pendingCount = () => screen.getByText('Pending', { selector: 'div' }).nextElementSibling?.textContent;
const chip = (name: string) => within(screen.getByRole('group', { name: 'Status filter' })).getByRole('button', { name });
const decisions = (seen: Request[]) => seen.filter((r) => r.method === 'POST');

describe('approval labels', () => {
  const now = Date.parse('2026-12-13T12:00:00Z');
  const at = (s: number) => new Date(now + s * 1000).toISOString();

  it.each([
    [90, '1m left', false],
    [30, '30s left', false],
    [1, '1s left', false],
    [50 * 3600, '50h left', false],
    [0, 'expired 0s ago', true],
    [-59, 'expired 59s ago', true],
    [-61, 'expired 1m ago', true],
    [-7200, 'expired 2h ago', true],
  ])('expiry %i s from now reads %s', (s, text, expired) => {
    expect(expiryLabel(at(s), now)).toEqual({ text, expired });
  });

  it.each([
    [5, '5s ago'],
    [61, '1m ago'],
    [3 * 3600, '3h ago'],
    [2 * 86400 + 1, '2d ago'],
  ])('age of %i s reads %s', (s, text) => {
    expect(approvalAge(at(-s), now)).toBe(text);
  });

  it.each([
    ['5f0c9a1e-7b2d-4c3a-9e8f-0a1b2c3d4e5f', '5f0c9a1e…'],
    ['abcdefghijkl', 'abcdefghijkl'],
    ['abcdefghijklm', 'abcdefgh…'],
    ['', '—'],
  ])('short form of %j is %s', (id, text) => {
    expect(shortId(id)).toBe(text);
  });

  it('reads a pending request past its expiry as expired and keeps every other status', () => {
    expect(shownStatus(approvalRow({ status: 'pending', expires_at: at(-1) }), now)).toBe('expired');
    expect(shownStatus(approvalRow({ status: 'pending', expires_at: at(10) }), now)).toBe('pending');
    expect(shownStatus(approvalRow({ status: 'approved', expires_at: at(-1) }), now)).toBe('approved');
    expect(shownStatus(approvalRow({ status: 'escalated', expires_at: at(10) }), now)).toBe('escalated');
  });
});

describe('ApprovalsView', () => {
  it('shows the loading bars, then only the failure sentence when the list fails', async () => {
    fakeFetch({ [LIST]: () => new Promise<Response>(() => {}) });
    const first = renderConsole({ path: '/approvals' });
    expect(screen.getByTestId('approvals-loading')).toBeInTheDocument();
    first.unmount();

    fakeFetch({ [LIST]: () => json(500, { error: 'failed to list approvals' }) });
    renderConsole({ path: '/approvals' });
    expect(await screen.findByText('Failed to load approvals.')).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'Approvals' })).toBeNull();
  });

  it.each([
    ['null', null],
    ['without its list', { total: 0 }],
    ['a list of null', { approvals: null, total: 0 }],
  ])('reads an answer of %s as no approvals', async (_, answer) => {
    serve(answer);
    renderConsole({ path: '/approvals' });
    expect(await screen.findByText('No approvals waiting on you.')).toBeInTheDocument();
    expect(pendingCount()).toBe('0');
  });

  it('shows the pending requests by default, newest first, and every request under All', async () => {
    serve(
      approvalsAnswer([
        approvalRow({ id: 'old', created_at: ago(3600), tool_name: 'read_file' }),
        approvalRow({ id: 'done', status: 'approved', created_at: ago(60) }),
        approvalRow({ id: 'new', created_at: ago(5), tool_name: '' }),
      ]),
    );
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    await screen.findByRole('heading', { name: 'Approvals' });
    expect(screen.getByText('Tool calls flagged for human review. Approve to allow, deny to block.')).toBeInTheDocument();
    expect(rowIds()).toEqual(['approval-row-new', 'approval-row-old']);
    expect(pendingCount()).toBe('2');
    expect(within(screen.getByRole('table')).getAllByRole('columnheader').map((c) => c.textContent)).toEqual([
      'Status',
      'Tool',
      'Agent',
      'Session',
      'Age',
      'Expires',
      'Actions',
    ]);

    const row = screen.getByTestId('approval-row-old');
    const cells = within(row).getAllByRole('cell');
    expect(cells[0]).toHaveTextContent('pending');
    expect(cells[1]).toHaveTextContent('read_file');
    expect(cells[2]).toHaveTextContent('5f0c9a1e…');
    expect(cells[2]).toHaveAttribute('title', '5f0c9a1e-7b2d-4c3a-9e8f-0a1b2c3d4e5f');
    expect(cells[3]).toHaveTextContent('sess-42');
    expect(cells[4]).toHaveTextContent('1h ago');
    expect(cells[5]).toHaveTextContent(/^(9|10)m left$/);
    expect(within(screen.getByTestId('approval-row-new')).getAllByRole('cell')[1]).toHaveTextContent('—');

    await user.click(chip('All'));
    expect(rowIds()).toEqual(['approval-row-new', 'approval-row-done', 'approval-row-old']);
    const done = screen.getByTestId('approval-row-done');
    expect(within(done).getByText('decided')).toBeInTheDocument();
    expect(within(done).queryByRole('button')).toBeNull();
    expect(pendingCount()).toBe('2');
  });

  it('treats a pending request past its expiry as expired: pill, counter, filter, no buttons', async () => {
    serve(
      approvalsAnswer([
        approvalRow({ id: 'late', created_at: ago(900), expires_at: ago(7200) }),
        approvalRow({ id: 'no', status: 'denied' }),
      ]),
    );
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    expect(await screen.findByText('No approvals waiting on you.')).toBeInTheDocument();
    expect(pendingCount()).toBe('0');

    await user.click(chip('Expired'));
    const late = screen.getByTestId('approval-row-late');
    expect(late).toHaveClass('opacity-60');
    expect(within(late).getAllByRole('cell')[0]).toHaveTextContent('expired');
    expect(within(late).getByText('expired 2h ago')).toHaveClass('text-error');
    expect(within(late).queryByRole('button')).toBeNull();

    await user.click(chip('Denied'));
    expect(screen.getByTestId('approval-row-no')).toHaveClass('opacity-60');
    await user.click(chip('Approved'));
    expect(screen.getByText('No approved approvals.')).toBeInTheDocument();
    await user.click(chip('All'));
    expect(rowIds()).toHaveLength(2);
  });

  it('approves at once with the console user when there is no identity, then reads the list again', async () => {
    let status = 'pending';
    const seen = serve(undefined, {
      [LIST]: () => json(200, approvalsAnswer([approvalRow({ id: 'a/1', status })])),
      'POST /api/v1/approvals/a%2F1/decide': () => {
        status = 'approved';
        return json(200, { status: 'approved', request_id: 'a/1' });
      },
    });
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    await user.click(await screen.findByTestId('approve-a/1'));
    expect(await screen.findByText('No approvals waiting on you.')).toBeInTheDocument();
    expect(await decisions(seen)[0].json()).toEqual({ status: 'approved', decided_by: 'console-user', notes: '' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('denies only after the confirmation, sending the identity e-mail', async () => {
    const seen = serve(approvalsAnswer([approvalRow({ id: 'x-9', tool_name: '' })]), {
      'POST /api/v1/approvals/x-9/decide': () => json(200, { status: 'denied', request_id: 'x-9' }),
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const user = userEvent.setup();
    renderConsole({ path: '/approvals', token: jwt({ email: 'ana@corp.example', roles: ['admin'] }) });
    await user.click(await screen.findByTestId('deny-x-9'));
    expect(confirm).toHaveBeenCalledWith("Deny approval for x-9? The agent's tool call will be blocked.");
    expect(decisions(seen)).toHaveLength(0);

    await user.click(screen.getByTestId('deny-x-9'));
    await waitFor(() => expect(decisions(seen)).toHaveLength(1));
    expect(await decisions(seen)[0].json()).toEqual({ status: 'denied', decided_by: 'ana@corp.example', notes: '' });
  });

  it('shows a refused decision with the server text, never as done, and the rows follow the daemon', async () => {
    let status = 'pending';
    let answerDecide: (r: Response) => void = () => {};
    const seen = fakeFetch({
      [LIST]: () => json(200, approvalsAnswer([approvalRow({ id: 'a1', status }), approvalRow({ id: 'a2' })])),
      'POST /api/v1/approvals/a1/decide': () => {
        // Another reviewer decided it meanwhile.
        status = 'denied';
        return new Promise<Response>((resolve) => (answerDecide = resolve));
      },
    });
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    await user.click(await screen.findByTestId('approve-a1'));
    await waitFor(() => expect(screen.getByTestId('approve-a2')).toBeDisabled());
    expect(screen.getByTestId('deny-a2')).toBeDisabled();

    answerDecide(json(409, { error: 'approvals: approval already decided' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('decide failed: 409: approvals: approval already decided');
    await waitFor(() => expect(screen.queryByTestId('approval-row-a1')).toBeNull());
    expect(screen.getByTestId('approve-a2')).toBeEnabled();
    expect(pendingCount()).toBe('1');
    expect(seen.filter((r) => r.method === 'GET').length).toBeGreaterThanOrEqual(2);
  });

  it('reads a failure without a server text as the status alone, and clears it on the next decision', async () => {
    let decideStatus = 502;
    serve(approvalsAnswer([approvalRow({ id: 'a1' })]), {
      'POST /api/v1/approvals/a1/decide': () =>
        decideStatus === 502 ? new Response('bad gateway', { status: 502 }) : json(200, { status: 'approved' }),
    });
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    await user.click(await screen.findByTestId('approve-a1'));
    expect(await screen.findByRole('alert')).toHaveTextContent(/^decide failed: 502$/);
    decideStatus = 200;
    await user.click(screen.getByTestId('approve-a1'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });

  it('shows the browser error text when the daemon does not answer', async () => {
    serve(approvalsAnswer([approvalRow({ id: 'a1' })]), {
      'POST /api/v1/approvals/a1/decide': () => Promise.reject(new TypeError('Failed to fetch')),
    });
    const user = userEvent.setup();
    renderConsole({ path: '/approvals' });
    await user.click(await screen.findByTestId('approve-a1'));
    expect(await screen.findByRole('alert')).toHaveTextContent('Failed to fetch');
  });

  it('opens on the pending filter again after leaving the view', async () => {
    const rows: Approval[] = [approvalRow({ id: 'a1', status: 'approved' })];
    serve(approvalsAnswer(rows));
    const user = userEvent.setup();
    const first = renderConsole({ path: '/approvals' });
    await user.click(await screen.findByRole('button', { name: 'Approved' }));
    expect(rowIds()).toEqual(['approval-row-a1']);
    first.unmount();
    renderConsole({ path: '/approvals' });
    expect(await screen.findByText('No approvals waiting on you.')).toBeInTheDocument();
    expect(chip('Pending')).toHaveAttribute('aria-pressed', 'true');
  });
});
