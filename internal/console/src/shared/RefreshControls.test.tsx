import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { RefreshControls, refreshLabel } from './RefreshControls';

describe('refreshLabel', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, 'loading…'],
    [now + 10_000, 'just now'],
    [now - 4_000, 'just now'],
    [now - 5_000, 'updated 5s ago'],
    [now - 59_999, 'updated 59s ago'],
    [now - 60_000, 'updated 1m ago'],
    [now - 3_600_000, 'updated 1h ago'],
    [now - 86_399_999, 'updated 23h ago'],
    [now - 86_400_000, 'updated 1d ago'],
  ])('updated at %i reads %j', (updatedAt, label) => {
    expect(refreshLabel(updatedAt, now)).toBe(label);
  });
});

describe('RefreshControls', () => {
  it('ticks every 5 s and disables its button while fetching', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const onRefresh = vi.fn();
    const { rerender } = render(<RefreshControls updatedAt={1_000_000} isFetching={false} onRefresh={onRefresh} />);
    expect(screen.getByTestId('refresh-label')).toHaveTextContent('just now');
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.getByTestId('refresh-label')).toHaveTextContent('updated 5s ago');
    vi.useRealTimers();
    await userEvent.click(screen.getByTestId('refresh-button'));
    expect(onRefresh).toHaveBeenCalledOnce();
    rerender(<RefreshControls updatedAt={1_000_000} isFetching onRefresh={onRefresh} />);
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeDisabled();
  });
});
