import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { ConsoleErrorBoundary } from './ConsoleErrorBoundary';

describe('ConsoleErrorBoundary', () => {
  it('shows the crash card with the message and renders again on "Try again"', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    function Fragile() {
      if (fail) throw new Error('view exploded');
      return <p>view is back</p>;
    }
    render(
      <ConsoleErrorBoundary>
        <Fragile />
      </ConsoleErrorBoundary>,
    );
    expect(screen.getByRole('heading', { name: 'Console crashed' })).toBeInTheDocument();
    expect(screen.getByText('view exploded')).toBeInTheDocument();
    expect(logged.mock.calls.some((call) => call[0] === 'Console crashed:')).toBe(true);
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.getByText('view is back')).toBeInTheDocument();
  });

  it('shows the text form of a thrown value that is no Error', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Thrower(): never {
      throw 'plain text';
    }
    render(
      <ConsoleErrorBoundary>
        <Thrower />
      </ConsoleErrorBoundary>,
    );
    expect(screen.getByText('plain text')).toBeInTheDocument();
  });
});
