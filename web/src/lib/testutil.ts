// Records for tests, complete as the server writes them, with the fields a test cares about
// given as overrides.

import type { Host, VM, VolumeClaim } from './types';

export function makeHost(over: Partial<Host> = {}): Host {
  return {
    id: 'h1'.padEnd(32, '0'),
    name: 'host-1',
    os: 'linux',
    arch: 'amd64',
    provisioner: 'cloud-hypervisor',
    bridge_cidr: '10.100.0.0/24',
    status: 'enrolled',
    enrolled_at: '2025-01-02T03:04:05Z',
    online: true,
    last_seen: '2025-01-02T03:05:00Z',
    seconds_since_last_seen: 1,
    stale: false,
    sessions: 1,
    capacity: { vcpus: 8, mem_mb: 16384, disk_gb: 200 },
    allocated: { vcpus: 2, mem_mb: 2048, disk_gb: 10 },
    agent_version: 'v0.0.9',
    agent_update_available: false,
    pending_upgrade: null,
    os_id: 'debian',
    os_pretty: 'Debian GNU/Linux 12 (bookworm)',
    os_version: '12',
    kernel: '6.1.0-18-amd64',
    cpu_model: 'AMD EPYC',
    virt: 'kvm',
    uplink_addr: '192.0.2.10',
    host_networks: [],
    metrics: null,
    ...over
  };
}

export function makeVM(over: Partial<VM> = {}): VM {
  return {
    id: 'v1'.padEnd(32, '0'),
    host_id: 'h1'.padEnd(32, '0'),
    name: 'sandbox-abc123',
    image_url: 'https://images.example/noble.img',
    vcpus: 2,
    mem_mb: 2048,
    disk_gb: 10,
    power_state: 'running',
    status: 'ready',
    last_error: '',
    assigned_ip: '10.100.0.5',
    network: '',
    network_ip: '',
    created_at: '2025-01-02T03:04:05Z',
    deleted: false,
    actual_power: 'running',
    phase: 'ready',
    status_detail: '',
    destroy_at: 0,
    lifecycle: 'ready',
    injected_key: null,
    trusted_cas: null,
    ...over
  };
}

export function makeClaim(over: Partial<VolumeClaim> = {}): VolumeClaim {
  return {
    id: 'c1'.padEnd(32, '0'),
    name: 'data',
    size_gb: 10,
    status: 'available',
    host_id: 'h1'.padEnd(32, '0'),
    vm_id: '',
    present: true,
    created_at: '2025-01-02T03:04:05Z',
    ...over
  };
}
