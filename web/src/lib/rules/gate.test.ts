import { describe, expect, it } from 'vitest';
import { guestSSHName, jumpAddress, nextTab, parseGate, pinCARecipe, sshConfigRecipe, sshRecipe } from './gate';

describe('parseGate', () => {
  it.each([
    ['[2001:db8::1]:2222', '2001:db8::1', '2222'],
    ['[2001:db8::1]', '2001:db8::1', '22'],
    ['[2001:db8::1]:', '2001:db8::1', '22'],
    ['gate.example:2222', 'gate.example', '2222'],
    ['gate.example', 'gate.example', '22'],
    ['gate.example:', 'gate.example', '22'],
    ['2001:db8::1', '2001:db8::1', '22'],
    ['::1', '::1', '22']
  ])('%s', (addr, host, port) => expect(parseGate(addr)).toEqual({ host, port }));
});

describe('recipes', () => {
  const v6 = parseGate('[2001:db8::1]:2222');
  const name = guestSSHName('acme', 'web');

  it('guest name', () => expect(name).toBe('acme.web'));
  it('jump address brackets IPv6', () => {
    expect(jumpAddress(v6)).toBe('[2001:db8::1]:2222');
    expect(jumpAddress(parseGate('gate.example'))).toBe('gate.example:22');
  });

  it('ssh snippet', () =>
    expect(sshRecipe(parseGate('gate.example:2222'), name)).toBe(
      [
        'KH=~/.ssh/tarno_known_hosts',
        'ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$KH" \\',
        '  -o ProxyCommand="ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$KH -p 2222 -W %h:%p ubuntu@gate.example" \\',
        '  ubuntu@acme.web'
      ].join('\n')
    ));

  it('config blocks', () =>
    expect(sshConfigRecipe(v6, name)).toBe(
      [
        'Host 2001:db8::1',
        '  Port 2222',
        '  User ubuntu',
        '  StrictHostKeyChecking yes',
        '  UserKnownHostsFile ~/.ssh/tarno_known_hosts',
        '',
        'Host acme.web',
        '  ProxyJump [2001:db8::1]:2222',
        '  User ubuntu',
        '  StrictHostKeyChecking yes',
        '  UserKnownHostsFile ~/.ssh/tarno_known_hosts'
      ].join('\n')
    ));

  it('CA pin', () =>
    expect(pinCARecipe('https://fleet.example')).toBe(
      `printf '@cert-authority * %s\\n' "$(curl -fsS https://fleet.example/api/v1/ssh-ca | jq -r .ca)" >> ~/.ssh/tarno_known_hosts`
    ));
});

describe('nextTab', () => {
  it.each([
    [0, 'ArrowRight', 1],
    [2, 'ArrowRight', 0],
    [0, 'ArrowLeft', 2],
    [1, 'ArrowDown', 2],
    [1, 'ArrowUp', 0],
    [1, 'Home', 0],
    [0, 'End', 2],
    [1, 'Enter', null]
  ])('from %d with %s', (cur, key, want) => expect(nextTab(cur, 3, key)).toBe(want));
});
