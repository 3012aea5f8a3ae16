import { screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { fakeFetch, jwt, renderConsole } from '../test/render';
import { navItems } from './navItems';


// A link's words without its icon.
function label(link: HTMLElement): string {
  return Array.from(link.childNodes)
    .filter((node) => !(node instanceof HTMLElement && node.getAttribute('aria-hidden') === 'true'))
    .map((node) => node.textContent)
    .join('');
}

function navLabels() {
  const nav = screen.getByRole('navigation', { name: 'Primary navigation' });
  return within(nav).getAllByRole('link').map(label);
}

function activeLinks() {
  return screen.getAllByRole('link').filter((link) => link.getAttribute('aria-current') === 'page').map(label);
}

describe('ConsoleLayout', () => {
  it('with no token lists every view, names the COMMANDER and offers no sign-out', () => {
    fakeFetch({});
    renderConsole({ path: '/policies' });
    expect(navLabels()).toEqual(navItems.map((item) => item.label));
    expect(screen.getByTestId('user-name')).toHaveTextContent('COMMANDER');
    expect(screen.queryByTestId('user-role')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Sign out' })).toBeNull();
    expect(screen.queryByRole('link', { name: 'Manage policies' })).toBeNull();
    expect(screen.getByTestId('policies-loading')).toBeInTheDocument();
  });

  it('with a development token shows its name, the policies link and sign-out, in single-host wording', () => {
    fakeFetch({});
    renderConsole({ token: 'placeholder-token.ana@corp.example.1712345678' });
    expect(screen.getByTestId('user-name')).toHaveTextContent('ana@corp.example');
    expect(screen.queryByTestId('user-role')).toBeNull();
    expect(screen.getByRole('link', { name: 'Manage policies' })).toHaveAttribute('href', '/policies');
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeInTheDocument();
  });

  it('sign-out forgets the token and loads the root', async () => {
    fakeFetch({});
    const assign = vi.fn();
    vi.stubGlobal('location', { ...window.location, assign });
    window.localStorage.setItem('orvel_token', 'placeholder-token.ana.1');
    renderConsole();
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(window.localStorage.getItem('orvel_token')).toBeNull();
    expect(assign).toHaveBeenCalledWith('/');
  });

  it.each([
    ['/policies', 'You need the admin role to manage policies.'],
    ['/audit', 'You need the admin role to view the audit trail.'],
  ])('a fleet viewer sees seven items, the role line and the fallback at %s', (path, fallback) => {
    fakeFetch({});
    renderConsole({ path, token: jwt({ email: 'v@x.example', roles: ['viewer'], host_count: 3 }) });
    expect(navLabels()).toEqual(navItems.filter((i) => i.role === undefined).map((i) => i.label));
    expect(screen.getByTestId('user-role')).toHaveTextContent('viewer');
    expect(screen.getByText((_, el) => el?.tagName === 'P' && el.textContent === fallback)).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: /Enforcement Policies|Audit Trail/ })).toBeNull();
  });

  it.each([
    [{ roles: ['admin'], host_count: 2 }, 'Administrator'],
    [{ roles: [], host_count: 2 }, 'System Monitor'],
  ])('the fleet role line of %j reads %s', (claims, line) => {
    fakeFetch({});
    renderConsole({ token: jwt(claims) });
    expect(screen.getByTestId('user-role')).toHaveTextContent(line);
  });

  it.each([
    ['/', ['Dashboard', 'Network']],
    ['/agents', ['Services']],
    ['/agents/endpoints', ['AI Tools']],
    ['/events', ['Detections', 'Threats']],
    ['/settings', ['Settings']],
    ['/traffic/anything', ['Traffic']],
  ])('at %s the active items are %j', (path, active) => {
    fakeFetch({});
    renderConsole({ path });
    expect(activeLinks()).toEqual(active);
  });

  it('an address that matches no route shows the frame with an empty main area', () => {
    fakeFetch({});
    renderConsole({ path: '/no/such/view' });
    expect(screen.getByRole('navigation', { name: 'Primary navigation' })).toBeInTheDocument();
    expect(screen.getByRole('main')).toBeEmptyDOMElement();
  });

  it('the side bar toggle opens over an overlay that closes it', async () => {
    fakeFetch({});
    renderConsole();
    const toggle = screen.getByRole('button', { name: 'Toggle sidebar' });
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
    await userEvent.click(toggle);
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await userEvent.click(screen.getByTestId('sidebar-overlay'));
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
  });

  it('Escape closes the open menu, aria-expanded follows and the keyboard is back on its button', async () => {
    fakeFetch({});
    renderConsole();
    const toggle = screen.getByRole('button', { name: 'Toggle sidebar' });
    toggle.focus();
    await userEvent.keyboard('{Enter}');
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await userEvent.tab();
    expect(screen.getByRole('complementary')).toContainElement(document.activeElement as HTMLElement);
    await userEvent.keyboard('{Escape}');
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
    expect(toggle).toHaveFocus();
    expect(screen.queryByTestId('sidebar-overlay')).toBeNull();
  });

  it('offers "Skip to content" as the first Tab stop; it takes the keyboard to the main area', async () => {
    fakeFetch({});
    renderConsole({ path: '/settings' });
    await userEvent.tab();
    const skip = screen.getByRole('link', { name: 'Skip to content' });
    expect(skip).toHaveFocus();
    await userEvent.keyboard('{Enter}');
    expect(screen.getByRole('main')).toHaveFocus();
    expect(screen.getByTestId('location')).toHaveTextContent(/^\/settings$/);
  });
});
