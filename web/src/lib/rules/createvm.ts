// The create-VM form: what it sends, and the cloud-config preview it shows.

import { fleet } from '../texts';
import type { CreateVMRequest } from '../types';

export interface VMForm {
  host_id: string;
  name: string;
  network: string;
  advanced: boolean;
  // Texts, or numbers as number inputs give them (null when empty).
  vcpus: string | number | null;
  mem_mb: string | number | null;
  disk_gb: string | number | null;
  image_url: string;
  image_sha256: string;
  ssh_key: string;
  user_data: string;
  claims: string[];
}

export function emptyVMForm(hostId = ''): VMForm {
  return {
    host_id: hostId,
    name: '',
    network: '',
    advanced: false,
    vcpus: '',
    mem_mb: '',
    disk_gb: '',
    image_url: '',
    image_sha256: '',
    ssh_key: '',
    user_data: '',
    claims: []
  };
}

// The user data sent: custom text when not blank, else a bare cloud-config that the server
// adds the key to when a key is given, else none.
export function cloudInitOf(f: Pick<VMForm, 'user_data' | 'ssh_key'>): string {
  if (f.user_data.trim() !== '') return f.user_data;
  if (f.ssh_key.trim() !== '') return fleet.cloudConfigHeader + '\n';
  return '';
}

// What the preview shows for a key without custom user data.
export function generatedCloudConfig(key: string): string {
  return [fleet.cloudConfigHeader, fleet.authorizedKeysLine, `  - ${JSON.stringify(key.trim())}`].join(
    '\n'
  );
}

function whole(v: string | number | null): number | undefined {
  const t = String(v ?? '').trim();
  return /^[0-9]+$/.test(t) ? Number(t) : undefined;
}

// The request body: empty texts and absent numbers are left out.
export function createVMBody(f: VMForm): CreateVMRequest {
  const body: CreateVMRequest = {};
  const text = (k: 'host_id' | 'name' | 'network' | 'image_url' | 'image_sha256', v: string) => {
    const t = v.trim();
    if (t) body[k] = t;
  };
  text('host_id', f.host_id);
  text('name', f.name);
  text('network', f.network);
  if (f.advanced) {
    const vcpus = whole(f.vcpus);
    const mem = whole(f.mem_mb);
    const disk = whole(f.disk_gb);
    if (vcpus !== undefined) body.vcpus = vcpus;
    if (mem !== undefined) body.mem_mb = mem;
    if (disk !== undefined) body.disk_gb = disk;
    text('image_url', f.image_url);
    text('image_sha256', f.image_sha256);
  }
  const cloud = cloudInitOf(f);
  if (cloud) body.cloud_init = cloud;
  const key = f.ssh_key.trim();
  if (key) body.ssh_authorized_key = key;
  if (f.claims.length) body.volume_claims = [...f.claims];
  return body;
}
