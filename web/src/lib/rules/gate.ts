// The SSH gate address and the connect recipes of the VM view.

export interface Gate {
  host: string;
  port: string;
}

// "[v6]:port", "host:port" or "host" (port 22 when absent or empty). A value with two or
// more colons and no brackets is an IPv6 host without a port.
export function parseGate(addr: string): Gate {
  const bracketed = /^\[([^\]]*)\](?::(.*))?$/.exec(addr);
  if (bracketed) return { host: bracketed[1], port: bracketed[2] || '22' };
  const colons = addr.split(':').length - 1;
  if (colons === 1) {
    const [host, port] = addr.split(':');
    return { host, port: port || '22' };
  }
  return { host: addr, port: '22' };
}

// The gate as ProxyJump writes it: host:port, an IPv6 host in brackets.
export function jumpAddress(g: Gate): string {
  return (g.host.includes(':') ? `[${g.host}]` : g.host) + ':' + g.port;
}

export function guestSSHName(tenant: string, vmName: string): string {
  return `${tenant}.${vmName}`;
}

const knownHosts = '~/.ssh/tarno_known_hosts';

export function sshRecipe(g: Gate, guest: string): string {
  return [
    `KH=${knownHosts}`,
    'ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$KH" \\',
    `  -o ProxyCommand="ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$KH -p ${g.port} -W %h:%p ubuntu@${g.host}" \\`,
    `  ubuntu@${guest}`
  ].join('\n');
}

export function sshConfigRecipe(g: Gate, guest: string): string {
  return [
    `Host ${g.host}`,
    `  Port ${g.port}`,
    '  User ubuntu',
    '  StrictHostKeyChecking yes',
    `  UserKnownHostsFile ${knownHosts}`,
    '',
    `Host ${guest}`,
    `  ProxyJump ${jumpAddress(g)}`,
    '  User ubuntu',
    '  StrictHostKeyChecking yes',
    `  UserKnownHostsFile ${knownHosts}`
  ].join('\n');
}

export function pinCARecipe(origin: string): string {
  return `printf '@cert-authority * %s\\n' "$(curl -fsS ${origin}/api/v1/ssh-ca | jq -r .ca)" >> ${knownHosts}`;
}

export const certRecipe =
  'ssh-keygen -s ~/.ssh/tarno_user_ca -I "$(whoami)@$(hostname)" -n ubuntu -V +30m ~/.ssh/id_ed25519.pub';

// Tab keys of the recipe tabs: arrows move cyclically, Home and End to the ends.
export function nextTab(current: number, count: number, key: string): number | null {
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (current + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (current - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
