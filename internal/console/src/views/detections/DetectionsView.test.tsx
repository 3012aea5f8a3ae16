import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { Detection } from '../../api/types';
import { detectionRow, detectionsAnswer } from '../../test/answers';
import { fakeFetch, json, renderConsole, type FakeHandler } from '../../test/render';
import { getIcon, textWithIcons } from '../../test/icons';

const DETECTIONS = 'GET /api/v1/detections?limit=50';

function serve(detections: Detection[] | FakeHandler) {
  return fakeFetch({
    [DETECTIONS]: typeof detections === 'function' ? detections : () => json(200, detectionsAnswer(detections)),
  });
}

const rows = () => screen.getAllByTestId('detection-row');
/** The button that opens and closes a row. */
const opener = (row: HTMLElement) => within(row).getByRole('button', { name: 'Evidence' });
const cell = (row: HTMLElement, n: number) => within(row).getAllByRole('cell')[n];
const panels = () => screen.queryAllByTestId('evidence-panel');
const counter = () => screen.getByText('Total Detections').parentElement;

describe('DetectionsView', () => {
  it('shows pulsing bars while loading and only the failure sentence when the read fails', async () => {
    serve(() => new Promise<Response>(() => {}));
    const first = renderConsole({ path: '/events' });
    expect(screen.getByTestId('loading')).toBeInTheDocument();
    first.unmount();

    serve(() => json(500, { error: 'database query failed' }));
    renderConsole({ path: '/events' });
    expect(await screen.findByText('Failed to load events data.')).toBeInTheDocument();
  });

  it('says so when nothing was detected', async () => {
    serve([]);
    renderConsole({ path: '/events' });
    expect((await screen.findByText('No detections recorded yet')).closest('td')).toHaveAttribute('colspan', '5');
    expect(screen.getByText('Security events and threat intelligence from all monitored endpoints.')).toBeInTheDocument();
  });

  it.each([
    [0.8, '0.80', 'bg-error', '80%'],
    [0.5, '0.50', 'bg-tertiary', '50%'],
    [0.49, '0.49', 'bg-primary-container', '49%'],
    [1.7, '1.70', 'bg-error', '100%'],
    [0, '0.00', 'bg-primary-container', '0%'],
  ])('a risk score of %f reads %s with a %s bar %s wide', async (score, text, tone, width) => {
    serve([detectionRow({ risk_score: score })]);
    renderConsole({ path: '/events' });
    const [row] = await screen.findAllByTestId('detection-row');
    expect(cell(row, 2)).toHaveTextContent(text);
    const bar = within(row).getByTestId('risk-bar');
    expect(bar).toHaveClass(tone);
    expect(bar.style.width).toBe(width);
  });

  it('summarises the evidence, and opens one row at a time with method, reasons and raw JSON', async () => {
    const twoReasons = JSON.stringify({ method: 'tools/call', reasons: ['secret in arguments', 'unknown server'] });
    serve([
      detectionRow({ id: 'd-1', severity: 'critical', decision: 'deny', evidence: twoReasons }),
      detectionRow({ id: 'd-2', severity: 'medium', decision: 'require_approval', evidence: '{"reason":"needs review"}' }),
      detectionRow({ id: 'd-3', severity: 'info', decision: 'monitor_only', evidence: 'not json' }),
      detectionRow({ id: 'd-4', evidence: '' }),
      detectionRow({ id: 'd-5', evidence: { payload: { method: 'tools/call' } } }),
    ]);
    renderConsole({ path: '/events' });
    await screen.findAllByTestId('detection-row');
    const [first, second, third, fourth, fifth] = rows();
    expect(cell(first, 0)).toHaveTextContent('critical');
    expect(textWithIcons(cell(first, 1))).toContain('blockdeny');
    expect(textWithIcons(cell(second, 1))).toContain('approvalrequire approval');
    expect(cell(first, 3)).toHaveTextContent('secret in arguments; unknown server');
    expect(cell(second, 3)).toHaveTextContent('needs review');
    expect(cell(third, 3)).toHaveTextContent('-');
    expect(cell(fourth, 3)).toHaveTextContent('-');
    expect(textWithIcons(cell(first, 4))).toBe(`${new Date('2026-12-13T10:00:00Z').toLocaleString()}expand_more`);
    expect(counter()).toHaveTextContent('5');

    await userEvent.click(first);
    expect(opener(first)).toHaveAttribute('aria-expanded', 'true');
    expect(getIcon(cell(first, 4), 'expand_less')).toBeInTheDocument();
    let [panel] = panels();
    expect(within(panel).getByText('tools/call')).toBeInTheDocument();
    expect(within(panel).getByText('Reasons (2)')).toBeInTheDocument();
    expect(within(panel).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'secret in arguments',
      'unknown server',
    ]);
    expect(panel.querySelector('pre')!.textContent).toBe(JSON.stringify(JSON.parse(twoReasons), null, 2));

    await userEvent.click(second);
    expect(panels()).toHaveLength(1);
    [panel] = panels();
    expect(within(panel).queryByText('Method')).toBeNull();
    expect(within(panel).getByText('Reasons (1)')).toBeInTheDocument();

    await userEvent.click(third);
    [panel] = panels();
    expect(within(panel).queryByText(/Reasons/)).toBeNull();
    expect(panel.querySelector('pre')!.textContent).toBe('"not json"');

    await userEvent.click(fourth);
    expect(panels()[0].querySelector('pre')!.textContent).toBe('""');

    // Evidence that arrives as an object is read as its JSON text.
    await userEvent.click(fifth);
    expect(panels()[0].querySelector('pre')!.textContent).toBe(JSON.stringify({ payload: { method: 'tools/call' } }, null, 2));

    await userEvent.click(fifth);
    expect(panels()).toHaveLength(0);
  });

  it('keeps a row open across polls while its detection is answered', async () => {
    let answer = [detectionRow({ id: 'd-1' }), detectionRow({ id: 'd-2' })];
    serve(() => json(200, detectionsAnswer(answer)));
    renderConsole({ path: '/events' });
    await screen.findAllByTestId('detection-row');
    // From the keyboard: the row's button, which names the panel it opened.
    opener(rows()[1]).focus();
    await userEvent.keyboard('{Enter}');
    expect(opener(rows()[1])).toHaveAttribute('aria-controls', panels()[0].closest('tr')!.id);
    answer = [detectionRow({ id: 'd-0' }), ...answer];
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() => expect(rows()).toHaveLength(3));
    expect(opener(rows()[2])).toHaveAttribute('aria-expanded', 'true');
    expect(panels()).toHaveLength(1);

    answer = [detectionRow({ id: 'd-0' })];
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(panels()).toHaveLength(0);
  });

  it('counts a full answer as "50+"', async () => {
    serve(Array.from({ length: 50 }, (_, i) => detectionRow({ id: `d-${i}` })));
    renderConsole({ path: '/events' });
    expect(await screen.findAllByTestId('detection-row')).toHaveLength(50);
    expect(counter()).toHaveTextContent('50+');
  });
});
