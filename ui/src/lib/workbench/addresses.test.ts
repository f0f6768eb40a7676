// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isServerAddress, looksLikeInviteLink, normalizeInviteCode, normalizeServerUrl, parseInviteLink } from './addresses';

describe('server addresses', () => {
  it.each([
    ['localhost', true],
    ['localhost:8640', true],
    ['LOCALHOST:8640/api', true],
    ['chat.example.org', true],
    ['chat.example.org:8443/base/x', true],
    ['[::1]:8640', true],
    ['http://a', true],
    ['HTTPS://host', true],
    ['http://', false],
    ['http:///path', false],
    ['http:// x', false],
    ['werkstatt', false],
    ['werkstatt:80', false],
    ['chat.example.org:port', false],
    ['chat example.org', false],
    ['', false]
  ])('%j is an address: %s', (text, want) => {
    expect(isServerAddress(text)).toBe(want);
  });

  it('normalises: trims, drops trailing slashes, adds https to a bare host, keeps a given scheme', () => {
    expect(normalizeServerUrl('  chat.example.org// ')).toBe('https://chat.example.org');
    expect(normalizeServerUrl('HTTP://127.0.0.1:8640/')).toBe('HTTP://127.0.0.1:8640');
    expect(normalizeServerUrl('localhost:8640')).toBe('https://localhost:8640');
    expect(() => normalizeServerUrl(' werkstatt ')).toThrow();
    try {
      normalizeServerUrl(' werkstatt ');
    } catch (e) {
      expect(e).toEqual({ code: 'invalid_url', detail: ' werkstatt ' });
    }
  });
});

describe('invite codes and links', () => {
  it.each([
    ['abcd efgh-lo', 'ABCDEFGH10'],
    ['h0bi-f4os-l4', 'H0B1F40S14'],
    ['K7QD-M2XA-99', 'K7QDM2XA99'],
    ['ABCDEFGHU0', null],
    ['ABCDEFGH1', null],
    ['ABCDEFGH100', null],
    ['', null]
  ])('normalizeInviteCode(%j) = %j', (text, want) => {
    expect(normalizeInviteCode(text)).toBe(want);
  });

  it.each([
    ['korvane://join/chat.example.org/K7QD-M2XA-99', true],
    ['  HTTPS://chat.example.org:8443/invite/x', true],
    ['https://chat.example.org/join/x', false],
    ['https:///invite/x', false],
    ['chat.example.org/invite/x', false]
  ])('looksLikeInviteLink(%j) = %s', (text, want) => {
    expect(looksLikeInviteLink(text)).toBe(want);
  });

  it.each([
    ['korvane://join/chat.example.org/k7qd-m2xa-99/', { scheme: null, authority: 'chat.example.org', code: 'K7QDM2XA99' }],
    [' KORVANE://JOIN/127.0.0.1:8640/K7QDM2XA99 ', { scheme: null, authority: '127.0.0.1:8640', code: 'K7QDM2XA99' }],
    ['HTTP://localhost:8640/invite/K7QDM2XA99', { scheme: 'http', authority: 'localhost:8640', code: 'K7QDM2XA99' }],
    ['https://chat.example.org/invite/K7QDM2XA99/extra', null],
    ['korvane://join/chat.example.org/TOOSHORT', null],
    ['korvane://join//K7QDM2XA99', null],
    ['korvane://join/chat.example.org', null]
  ])('parseInviteLink(%j)', (text, want) => {
    expect(parseInviteLink(text)).toEqual(want);
  });
});
