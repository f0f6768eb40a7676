import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridge, type JoinPreview } from '$lib/bridge/bridge';
import { languageState } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import SignInForm from './SignInForm.svelte';

beforeAll(() => languageState.apply('de'));
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Lets pending promise callbacks and the component's updates run. */
const settle = async (ms = 0) => {
  await vi.advanceTimersByTimeAsync(ms);
};
const modes = () => screen.getAllByRole('radio').map((r) => [r.textContent?.trim(), r.getAttribute('aria-checked')]);
const field = (label: string, exact = true) => screen.getByLabelText(label, { exact }) as HTMLInputElement;
const submit = () => fireEvent.submit(document.querySelector('form')!);

function paste(target: HTMLElement, text: string) {
  const event = new Event('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } });
  target.dispatchEvent(event);
  return event;
}

describe('sign-in form', () => {
  it.each([
    ['a new instance turns invite into setup', 'https://neu.example.org', { invite: 'ABCD' }, [['Anmelden', 'false'], ['Einrichten', 'true']]],
    ['an invite-only instance turns register into invite', 'https://chat.example.org', { register: true }, [['Anmelden', 'false'], ['Einladung', 'true']]],
    ['an open instance offers registering', 'https://open.example.org', { register: true }, [['Anmelden', 'false'], ['Einladung', 'false'], ['Registrieren', 'true']]]
  ])('%s', async (_name, serverUrl, props, want) => {
    render(SignInForm, { serverUrl, ...props });
    await settle(400);
    expect(modes()).toEqual(want);
  });

  it('asks for a preview 400 ms after the last change, drops stale answers and asks nothing for a single word', async () => {
    const answers: ((p: JoinPreview) => void)[] = [];
    const preview = vi.spyOn(bridge, 'joinPreview').mockImplementation(() => new Promise((ok) => answers.push(ok)));
    render(SignInForm, { register: true });
    const address = field('Instanz');
    await fireEvent.input(address, { target: { value: 'localhost:864' } });
    await settle(300);
    await fireEvent.input(address, { target: { value: 'localhost:8640' } });
    await settle(399);
    expect(preview).not.toHaveBeenCalled();
    await settle(1);
    expect(preview.mock.calls).toEqual([['localhost:8640', null]]);
    await fireEvent.input(address, { target: { value: 'https://open.example.org' } });
    await settle(400);
    answers[1]({ name: 'Open', join_policy: 'open', protocol_version: 1, setup_required: false });
    answers[0]({ name: 'Stale', join_policy: 'invite', protocol_version: 1, setup_required: false });
    await settle();
    expect(screen.getByText('Open · Offen für alle')).toBeTruthy();
    await fireEvent.input(address, { target: { value: 'werkstatt' } });
    await settle(1000);
    expect(preview).toHaveBeenCalledTimes(2);
    expect(screen.queryByText(/Offen für alle/)).toBeNull();
  });

  it('checks an invite, shows the confirmation until something changes, and "Ändern" brings the fields back', async () => {
    render(SignInForm, { serverUrl: 'https://chat.example.org', invite: 'k7qd-m2xa-99', register: true });
    await settle(400);
    expect(screen.getByText('Einladung K7QD-M2XA-99 ist gültig.')).toBeTruthy();
    expect(field('Benutzername')).toBeTruthy();
    await fireEvent.click(screen.getByRole('radio', { name: 'Anmelden' }));
    await fireEvent.input(field('Instanz'), { target: { value: 'https://chat.example.org/' } });
    await fireEvent.click(screen.getByRole('radio', { name: 'Einladung' }));
    expect(screen.queryByText(/ist gültig/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Weiter' })).toBeTruthy();
    await fireEvent.input(field('Instanz'), { target: { value: 'https://chat.example.org' } });
    expect(screen.getByText(/ist gültig/)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Ändern' }));
    expect(field('Einladungscode').value).toBe('k7qd-m2xa-99');
  });

  it('shows why an invite is refused under the code field', async () => {
    render(SignInForm, { serverUrl: 'https://chat.example.org', invite: 'Z000000000', register: true });
    await settle();
    expect(screen.getByText('Diese Einladung ist abgelaufen.').classList.contains('error')).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('takes over a pasted invite link and goes straight to the account fields', async () => {
    render(SignInForm, {});
    const event = paste(field('Instanz'), '  korvane://join/127.0.0.1:8640/k7qd-m2xa-99 ');
    expect(event.defaultPrevented).toBe(true);
    await settle();
    expect(screen.getByText('Einladung K7QDM2XA99 ist gültig.')).toBeTruthy();
    expect(screen.getByRole('radio', { name: 'Einladung' }).getAttribute('aria-checked')).toBe('true');
    paste(field('Benutzername'), 'korvane://join/x/y');
    expect(paste(field('Benutzername'), 'plain').defaultPrevented).toBe(false);
  });

  it('sends the server password only when registering at a non-open instance, and empties the passwords after a failure', async () => {
    const connect = vi.spyOn(instanceStore, 'connect').mockRejectedValue({ code: 'server_password_wrong', detail: null });
    render(SignInForm, { serverUrl: 'https://pass.example.org', register: true });
    await settle(400);
    await fireEvent.click(screen.getByRole('radio', { name: 'Registrieren' }));
    await fireEvent.input(field('Benutzername'), { target: { value: ' neu ' } });
    await fireEvent.input(field('Passwort'), { target: { value: ' geheim123 ' } });
    await fireEvent.input(field('Server-Passwort'), { target: { value: 'falsch' } });
    expect(field('Server-Passwort').required).toBe(true);
    await submit();
    await settle();
    expect(connect.mock.calls[0][0]).toEqual({
      serverUrl: 'https://pass.example.org',
      username: 'neu',
      password: ' geheim123 ',
      register: true,
      setupToken: null,
      invite: null,
      serverPassword: 'falsch',
      remember: true
    });
    expect(screen.getByRole('alert').textContent).toBe('Das Server-Passwort stimmt nicht.');
    expect([field('Passwort').value, field('Server-Passwort').value, field('Benutzername').value]).toEqual(['', '', ' neu ']);
  });

  it('leaves the server password out at an open instance and completes on success', async () => {
    const connect = vi.spyOn(instanceStore, 'connect').mockResolvedValue();
    const done = vi.fn();
    render(SignInForm, { serverUrl: 'https://open.example.org', register: true, oncomplete: done });
    await settle(400);
    expect(screen.queryByLabelText('Server-Passwort', { exact: false })).toBeNull();
    await fireEvent.input(field('Benutzername'), { target: { value: 'neu' } });
    await fireEvent.input(field('Passwort'), { target: { value: 'geheim123' } });
    await submit();
    await settle();
    expect(connect.mock.calls[0][0]).toMatchObject({ register: true, serverPassword: null, invite: null });
    expect(done).toHaveBeenCalledOnce();
  });
});
