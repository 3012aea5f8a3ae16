import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { summaryAnswer } from '../../test/answers';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { isValidEmail, SETTINGS_KEY } from './SettingsView';

const SUMMARY = 'GET /api/v1/dashboard/summary';
const DEMO = 'GET /api/v1/settings/demo-mode';
const TELEMETRY = 'GET /api/v1/settings/telemetry';

/** A daemon holding the two flags; the POSTs change them unless overridden. */
function serve(flags = { demo: false, telemetry: false }, handlers: Record<string, FakeHandler> = {}) {
  return fakeFetch({
    [SUMMARY]: () => json(200, summaryAnswer()),
    [DEMO]: () => json(200, { enabled: flags.demo }),
    [TELEMETRY]: () => json(200, { enabled: flags.telemetry }),
    'POST /api/v1/settings/demo-mode': async (r) => {
      flags.demo = ((await r.clone().json()) as { enabled: boolean }).enabled;
      return json(200, { enabled: flags.demo });
    },
    'POST /api/v1/settings/telemetry': async (r) => {
      flags.telemetry = ((await r.clone().json()) as { enabled: boolean }).enabled;
      return json(200, { enabled: flags.telemetry });
    },
    ...handlers,
  });
}

const telemetrySwitch = () => screen.getByRole('switch', { name: 'Anonymous usage telemetry' });
const emailBox = () => screen.getByLabelText('Notification email');
const stored = () => JSON.parse(window.localStorage.getItem(SETTINGS_KEY) ?? 'null');

describe('isValidEmail', () => {
  it.each([
    ['a@b.c', true],
    ['a@b', false],
    [' a@b.c', false],
    ['', true],
    ['a@@b.c', false],
    ['first.last@mail.corp.example', true],
    ['a b@c.d', false],
  ])('%j is %s', (text, valid) => {
    expect(isValidEmail(text)).toBe(valid);
  });
});

describe('SettingsView', () => {
  it('shows the single-host wording, both switches at the daemon state, the connection and platform facts', async () => {
    serve({ demo: true, telemetry: false });
    renderConsole({ path: '/settings' });
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeInTheDocument();
    expect(screen.getByText('Notifications, telemetry, and platform info.')).toBeInTheDocument();
    expect(screen.getByTestId('health-checking')).toBeInTheDocument();
    expect(telemetrySwitch()).toBeDisabled();

    expect(await screen.findByText('Connected')).toBeInTheDocument();
    const demo = await screen.findByRole('switch', { name: 'Demo mode' });
    expect(demo).toHaveAttribute('aria-checked', 'true');
    await waitFor(() => expect(telemetrySwitch()).toBeEnabled());
    expect(telemetrySwitch()).toHaveAttribute('aria-checked', 'false');
    expect(screen.getByRole('link', { name: 'Orvel demo site' })).toHaveAttribute('rel', 'noreferrer noopener');
    expect(screen.getByText(/Coming soon:/).parentElement).toHaveTextContent(
      'Coming soon: theme (dark/light), retention period, rule-pack selector.',
    );

    const api = screen.getByRole('region', { name: 'API Connection' });
    expect(within(api).getByText('same origin')).toBeInTheDocument();
    expect(within(api).getByText('VITE_ORVEL_API_BASE')).toBeInTheDocument();
    const info = screen.getByRole('region', { name: 'Platform Info' });
    expect(info).toHaveTextContent('PlatformOrvelVersion0.1.9EnvironmentProduction');
  });

  it('uses the fleet wording for a fleet identity and reads Unreachable when the summary fails', async () => {
    serve(undefined, { [SUMMARY]: () => json(500, { error: 'boom' }) });
    renderConsole({ path: '/settings', token: jwt({ email: 'ops@corp.example', roles: ['admin'], host_count: 4 }) });
    expect(screen.getByRole('heading', { name: 'System Configuration' })).toBeInTheDocument();
    expect(screen.getByText('Platform connectivity, environment settings, and user preferences.')).toBeInTheDocument();
    expect(await screen.findByText('Unreachable')).toBeInTheDocument();
  });

  it('switches telemetry and demo mode on through the daemon and follows what it then answers', async () => {
    const flags = { demo: false, telemetry: false };
    const seen = serve(flags);
    const user = userEvent.setup();
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(telemetrySwitch()).toBeEnabled());
    await user.click(telemetrySwitch());
    await waitFor(() => expect(telemetrySwitch()).toHaveAttribute('aria-checked', 'true'));
    expect(flags.telemetry).toBe(true);

    const demo = await screen.findByRole('switch', { name: 'Demo mode' });
    await user.click(demo);
    await waitFor(() => expect(demo).toHaveAttribute('aria-checked', 'true'));
    const post = seen.find((r) => r.method === 'POST' && r.url.endsWith('/demo-mode'))!;
    expect(post.headers.get('Content-Type')).toBe('application/json');
    expect(await post.json()).toEqual({ enabled: true });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a refused change as a failure, never as done, with the switch at the daemon state', async () => {
    let answer: (r: Response) => void = () => {};
    serve(
      { demo: true, telemetry: false },
      {
        'POST /api/v1/settings/telemetry': () => new Promise<Response>((resolve) => (answer = resolve)),
        'POST /api/v1/settings/demo-mode': () => json(500, { error: 'disk full' }),
      },
    );
    const user = userEvent.setup();
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(telemetrySwitch()).toBeEnabled());
    await user.click(telemetrySwitch());
    expect(telemetrySwitch()).toBeDisabled();
    answer(json(503, { error: 'settings store not available' }));
    expect(
      await screen.findByText("Couldn't update telemetry. Check the daemon is reachable and try again."),
    ).toBeInTheDocument();
    await waitFor(() => expect(telemetrySwitch()).toBeEnabled());
    expect(telemetrySwitch()).toHaveAttribute('aria-checked', 'false');
    expect(screen.queryByText('settings store not available')).toBeNull();

    const demo = screen.getByRole('switch', { name: 'Demo mode' });
    await user.click(demo);
    expect(await screen.findByText("Couldn't flip demo mode. Check the daemon is reachable and try again.")).toBeInTheDocument();
    await waitFor(() => expect(demo).toBeEnabled());
    expect(demo).toHaveAttribute('aria-checked', 'true');
  });

  it('hides the demo row when its query fails twice and keeps telemetry disabled when its query fails', async () => {
    const seen = serve(undefined, {
      [DEMO]: () => json(500, { error: 'x' }),
      [TELEMETRY]: () => json(500, { error: 'x' }),
    });
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(seen.filter((r) => r.url.endsWith('/demo-mode')).length).toBe(2), { timeout: 4000 });
    await waitFor(() => expect(seen.filter((r) => r.url.endsWith('/telemetry')).length).toBe(2), { timeout: 4000 });
    await screen.findByText('Connected');
    expect(screen.queryByRole('switch', { name: 'Demo mode' })).toBeNull();
    expect(telemetrySwitch()).toBeDisabled();
    expect(telemetrySwitch()).toHaveAttribute('aria-checked', 'false');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('saves the address on Save, Enter and leaving the field, keeping other members of the record', async () => {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify({ notificationEmail: 'old@x.io', theme: 'dark' }));
    const seen = serve();
    const user = userEvent.setup();
    renderConsole({ path: '/settings' });
    expect(emailBox()).toHaveValue('old@x.io');
    const saveButton = screen.getByRole('button', { name: 'Save' });
    expect(saveButton).toBeDisabled();

    await user.clear(emailBox());
    await user.type(emailBox(), 'a@b');
    expect(screen.getByText("That doesn't look like a valid email address.")).toBeInTheDocument();
    expect(emailBox()).toHaveClass('border-error');
    expect(saveButton).toBeDisabled();
    await user.type(emailBox(), '{Enter}');
    expect(stored().notificationEmail).toBe('old@x.io');

    await user.type(emailBox(), '.c');
    await user.click(saveButton);
    expect(stored()).toEqual({ notificationEmail: 'a@b.c', theme: 'dark' });
    expect(screen.getByText('Saved.')).toBeInTheDocument();

    await user.clear(emailBox());
    await user.type(emailBox(), '{Enter}');
    expect(stored()).toEqual({ notificationEmail: '', theme: 'dark' });
    expect(seen.every((r) => !r.url.includes('notification') && r.method === 'GET')).toBe(true);
  });

  it('writes the record when the field is left unchanged and clears "Saved." after 1.5 s', async () => {
    serve();
    renderConsole({ path: '/settings' });
    vi.useFakeTimers();
    fireEvent.focus(emailBox());
    fireEvent.blur(emailBox());
    expect(stored()).toEqual({ notificationEmail: '' });
    expect(screen.getByText('Saved.')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1499));
    expect(screen.getByText('Saved.')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Saved.')).toBeNull();
  });

  it('reads bad stored JSON as the defaults and shows no "Saved." when the browser refuses the write', async () => {
    window.localStorage.setItem(SETTINGS_KEY, '{not json');
    serve();
    renderConsole({ path: '/settings' });
    expect(emailBox()).toHaveValue('');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    fireEvent.change(emailBox(), { target: { value: 'me@corp.example' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.queryByText('Saved.')).toBeNull();
    expect(emailBox()).toHaveValue('me@corp.example');
  });
});
