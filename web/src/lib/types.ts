// The records of the REST API that the console reads and sends, keyed as the server writes
// them (every key always present; absent optional values as null).

export interface Capacity {
  vcpus: number;
  mem_mb: number;
  disk_gb: number;
}

export interface Metrics {
  uptime_s: number;
  mem_used_mb: number;
  mem_available_mb: number;
  load1: number;
  load5: number;
  load15: number;
  disk_used_gb: number;
  disk_free_gb: number;
}

export interface PendingUpgrade {
  version: string;
  age_s: number;
}

export interface Host {
  id: string;
  name: string;
  os: string;
  arch: string;
  provisioner: string;
  bridge_cidr: string;
  status: string;
  enrolled_at: string;
  online: boolean;
  last_seen: string | null;
  seconds_since_last_seen: number | null;
  stale: boolean;
  sessions: number;
  capacity: Capacity;
  allocated: Capacity;
  agent_version: string;
  agent_update_available: boolean;
  pending_upgrade: PendingUpgrade | null;
  os_id: string;
  os_pretty: string;
  os_version: string;
  kernel: string;
  cpu_model: string;
  virt: string;
  uplink_addr: string;
  host_networks: string[];
  metrics: Metrics | null;
}

export interface InjectedKey {
  type: string;
  fingerprint: string;
  comment: string;
}

export interface TrustedCA {
  label: string;
  fingerprint: string;
}

export interface VM {
  id: string;
  host_id: string;
  name: string;
  image_url: string;
  vcpus: number;
  mem_mb: number;
  disk_gb: number;
  power_state: string;
  status: string;
  last_error: string;
  assigned_ip: string;
  network: string;
  network_ip: string;
  created_at: string;
  deleted: boolean;
  actual_power: string;
  phase: string;
  status_detail: string;
  destroy_at: number;
  lifecycle: string;
  injected_key: InjectedKey | null;
  trusted_cas: TrustedCA[] | null;
}

export interface ExposureSessions {
  active: number;
  refused: number;
  dropped: number;
}

export interface Exposure {
  id: string;
  vm_id: string;
  host_id: string;
  guest_port: number;
  host_port: number;
  host_addr: string;
  protocol: string;
  scope: string;
  state: string;
  reason: string;
  created_at: string;
  sessions: ExposureSessions | null;
}

export interface VolumeClaim {
  id: string;
  name: string;
  size_gb: number;
  status: string;
  host_id: string;
  vm_id: string;
  present: boolean | null;
  created_at: string;
}

export interface AuditEvent {
  at: string;
  action: string;
  detail: unknown;
}

export interface StateSnapshot {
  hosts?: Host[] | null;
  vms?: VM[] | null;
  server_version?: string;
  latest_version?: string;
}

export interface Me {
  email: string;
  ssh_gate: string;
  tenant: string;
}

export interface UserCA {
  fingerprint: string;
  label: string;
  pubkey: string;
}

export interface APIToken {
  created_at: string;
  expires_at: string;
  id: string;
  last_used_at: string;
  name: string;
  revoked_at: string;
}

export interface CreateAPITokenResponse {
  expires_at: string;
  id: string;
  name: string;
  token: string;
}

export interface CreateVMRequest {
  host_id?: string;
  name?: string;
  image_url?: string;
  image_sha256?: string;
  cloud_init?: string;
  ssh_authorized_key?: string;
  vcpus?: number;
  mem_mb?: number;
  disk_gb?: number;
  network?: string;
  volume_claims?: string[];
}
