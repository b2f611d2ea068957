// Every text the console shows or sends that users and tests rely on, in one place. Views
// and rules take their words from here so that a wording change is one edit, and browser
// tests can find elements by the same texts.

export const shell = {
  title: 'tarno fleet',
  brand: 'tarno',
  fleet: 'fleet',
  live: 'live',
  disconnected: 'disconnected',
  settings: 'settings',
  signOut: 'Sign out',
  signingIn: 'Signing in…',
  dismissGlyph: '✕',
  dismissLabel: 'dismiss error',
  loginPath: '/auth/login',
  logoutPath: '/auth/logout'
} as const;

export const errors = {
  notSignedIn: 'not signed in',
  unauthenticated: '401: unauthenticated',
  malformedTicket: 'malformed ticket response',
  clipboardUnavailable: (what: string) =>
    `Clipboard unavailable over http—${what} selected, press Ctrl-C`
} as const;

export const common = {
  none: '—',
  sep: ' · ',
  cancel: 'Cancel',
  confirm: 'Confirm',
  create: 'Create',
  creating: 'Creating…',
  remove: 'Remove',
  retry: 'Retry',
  copy: 'Copy',
  copied: 'Copied',
  dismiss: 'Dismiss',
  delete: 'Delete',
  stop: 'Stop',
  start: 'Start',
  restore: 'Restore',
  loading: 'loading…',
  // What a fallback copy selected, in "Clipboard unavailable over http—… selected".
  what: { recipe: 'recipe', command: 'command', config: 'config' }
} as const;

// Shared display rules (the rule modules build their results from these).
export const rules = {
  lifecycleUnknown: 'unknown',
  deleting: 'deleting',
  unreachableDetail: "tarno can't reach this VM's host",
  addressDescription: '(host bridge, NAT—not reachable off-host)',
  networkDescription: (network: string) => `(on ${network}, addressed by that network's DHCP)`,
  offlineSuffix: ' · offline',
  ellipsis: '…',
  stuckUpgrade: (version: string, age: string, agent: string, hint: string) =>
    `Upgrade to ${version} was offered ${age} ago and this host is still reporting ${agent}` +
    `—the agent is not taking it. Read the agent's log on the host` +
    (hint ? ` (${hint})` : '') +
    ' for the reason, then offer it again.',
  noVersion: 'no version',
  logHintDarwin: '~/Library/Logs/tarno-agent.log',
  logHintLinux: 'journalctl -u tarno-agent',
  deleteQuestionCreating: (name: string) =>
    `Delete VM ${name}? It is still being created—deleting cancels the create.`,
  deleteQuestion: (name: string) => `Delete VM ${name}?`,
  anyMoment: 'any moment',
  sessions: (active: number, refused: number, dropped: number) =>
    `${active} open · ${refused} refused, ${dropped} dropped since agent start`,
  history: {
    created: 'Created',
    power: (p: string) => `Power → ${p}`,
    deleted: 'Deleted',
    restored: 'Restored',
    destroyed: (reason: string) => `Destroyed (${reason})`,
    exposed: (guest: string, proto: string, host: string) =>
      `Exposed guest :${guest}/${proto} on host :${host}`,
    exposureRemoved: (guest: string, proto: string) => `Exposure removed (guest :${guest}/${proto})`,
    unknownValue: '?'
  }
} as const;

export const fleet = {
  releaseAvailable: (latest: string, server: string) =>
    `tarno ${latest} is available (server running ${server}) – `,
  upgradeGuide: 'upgrade guide',
  filterPlaceholder: 'filter hosts & VMs…',
  filterLabel: 'filter hosts and VMs',
  hostsTitle: (count: string) => `Hosts (${count})`,
  vmsTitle: (count: string) => `VMs (${count})`,
  noHostsMatch: (text: string) => `No hosts match “${text}”.`,
  noVMsMatch: (text: string) => `No VMs match “${text}”.`,
  addFirstHost: 'Add your first host',
  addFirstHostExplain:
    'A host is a Linux or macOS machine that runs your VMs. Mint a one-time join blob here, ' +
    'then run the commands it shows on the new machine.',
  addHost: '+ Add host',
  addHostTitle: 'Add a host',
  hostPlatform: 'Host platform',
  bundleDarwin:
    'The macOS bundle is the tarno-agent with its launch-agent installer; it needs no sudo ' +
    'and runs on Apple silicon only.',
  bundleLinux:
    'The Linux bundle is named for tarno-server, which it also carries; a host that only runs ' +
    'VMs installs the tarno-agent inside it.',
  runThese: 'Run these on the new host.',
  minting: 'Minting a join blob…',
  close: 'Close',
  col: {
    name: 'Name',
    status: 'Status',
    os: 'OS',
    version: 'Version',
    load: 'Load',
    vms: 'VMs',
    guestNetwork: 'Guest network',
    usedTotal: 'Used / total',
    vcpu: 'vCPU',
    memMB: 'mem MB',
    diskGB: 'disk GB',
    actions: 'Actions',
    host: 'Host',
    allocation: 'Allocation',
    power: 'Power',
    size: 'Size',
    vm: 'VM',
    present: 'Present'
  },
  stuckMarker: (version: string) => `stuck → ${version}`,
  upgrading: (version: string) => `…→ ${version}`,
  upgradeButton: (latest: string) => `↑ ${latest}`,
  upgradeQuestion: (name: string, latest: string) => `Upgrade ${name} to ${latest}?`,
  loadTitle: (load1: string, vcpus: number) => `load1 ${load1} · ${vcpus} vCPU`,
  hostNetworksTitle: 'advertised with --host-network',
  capacityUnknown: '?',
  decommission: 'Decommission',
  decommissionQuestion: (name: string) =>
    `Decommission host ${name}? Its VMs will be drained and removed.`,
  draining: 'draining…',
  volumesTitle: (count: string) => `Volumes (${count})`,
  createVolume: '+ Create volume',
  noVolumeHosts: 'No enrolled online hosts are available for volume provisioning.',
  volumesFailed: (error: string) => `Couldn't load volumes: ${error}`,
  volumesLoading: 'Loading volumes…',
  noClaims: 'No volume claims.',
  sizeGB: (n: number) => `${n} GB`,
  claimStatusUnknown: 'Unknown',
  claimAbsent: ' · absent',
  claimHostOffline: ' · host offline',
  presentUnknown: 'unknown',
  presentYes: 'yes',
  presentNo: 'no',
  deleteClaimTitle: 'Delete claim and its data',
  held: 'Held',
  heldTitle: (vm: string) => `Held by ${vm}`,
  deleteClaimQuestion: (name: string) => `Delete volume claim ${name}? This destroys its data.`,
  createClaimTitle: 'Create volume claim',
  unavailableSuffix: ' (unavailable)',
  claimName: 'Name',
  claimSize: 'Size GB',
  claimHint: 'Volumes persist beyond VM lifecycle.',
  createClaimFailed: (error: string) => `Could not create volume claim: ${error}`,
  createVM: '+ Create VM',
  noVMs: 'No VMs.',
  staleTrust: '△ stale trust',
  staleTrustTitle:
    "This guest was created before the tenant's current CA set: a certificate from a CA " +
    'registered since will not open it. Recreate the VM to pick one up.',
  allocation: (vcpus: number, mem: number, disk: number) => `${vcpus}c · ${mem}MB · ${disk}GB`,
  deletingRestorable: 'deleting—restorable',
  createVMTitle: 'Create VM',
  noCAWarning:
    'This tenant has no registered SSH user CA. A guest trusts the CA set it is created with, ' +
    'so a VM made now could never be reached, and registering a CA later does not reach an ' +
    'existing guest.',
  registerCA: 'Register a CA in settings',
  field: {
    host: 'Host',
    network: 'Network',
    name: 'Name (optional)',
    advanced: 'Advanced',
    vcpus: 'vCPUs',
    mem: 'Mem MB',
    disk: 'Disk GB',
    imageURL: 'Image URL',
    imageSHA: 'Image sha256',
    sshKey: 'SSH public key',
    customUserData: 'Custom user-data',
    userData: 'User-data'
  },
  natDefault: 'NAT (default)',
  namePlaceholder: 'auto: sandbox-xxxx',
  vcpusPlaceholder: '2',
  memPlaceholder: '2048',
  diskPlaceholder: '10',
  imageURLPlaceholder: 'server default',
  imageSHAPlaceholder: 'paired with URL',
  volumesOptional: 'Volumes (optional)',
  volumesHint: 'Volumes attach when the VM is created. Their data survives VM deletion.',
  claimOption: (name: string, size: number) => `${name} (${size} GB)`,
  claimReasonSuffix: (reason: string) => ` — ${reason}`,
  selectedOrder: 'Selected order:',
  incompatibleSelection:
    'Some selected volumes are missing, held by another VM, or bound to another host.',
  clearIncompatible: 'Clear incompatible selections',
  sshKeyPlaceholder: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA… you@laptop',
  sshKeyHelp:
    "cloud-init adds this key to the image's default user (ubuntu on the default image) on " +
    'first boot. The SSH jump gate still requires a certificate signed by the tenant CA.',
  generatedCloudConfig: 'Generated cloud-config',
  cloudConfigHeader: '#cloud-config',
  authorizedKeysLine: 'ssh_authorized_keys:',
  userDataPlaceholder: '#cloud-config',
  userDataHint: 'Tarno adds the SSH key above to your custom user-data when you create the VM.',
  userDataStillIncluded:
    'Your custom user-data is still included. Open Custom user-data to edit or clear it.',
  keyRefused:
    'Paste one complete OpenSSH public key from your .pub file (Ed25519, RSA, ECDSA or a security key).',
  removeIncompatibleFirst:
    'Remove missing, held, provisioning or host-incompatible volumes before creating this VM.',
  claimHeldBy: (vm: string) => `held by ${vm}`,
  claimBoundTo: (host: string) => `bound to host ${host}`,
  claimNotAvailable: 'not available',
  claimForAttachment: (status: string) => `${status} for attachment`,
  claimGone: 'claim no longer exists'
} as const;

export const platforms = {
  'linux/amd64': 'Linux · amd64',
  'linux/arm64': 'Linux · arm64',
  'darwin/arm64': 'macOS · Apple silicon'
} as const;

export const hostView = {
  back: '← fleet',
  notFound: 'Host not found (it may have been decommissioned).',
  facts: {
    id: 'ID',
    status: 'Status',
    os: 'OS',
    agent: 'Agent',
    kernel: 'Kernel',
    cpu: 'CPU',
    virt: 'Virtualization',
    provisioner: 'Provisioner',
    guestNetwork: 'Guest network',
    capacity: 'Capacity',
    enrolled: 'Enrolled'
  },
  notYetReported: 'not yet reported',
  capacity: (vcpus: number, mem: number, disk: number) => `${vcpus}c / ${mem}MB / ${disk}GB`,
  upgrading: (version: string) => `upgrading → ${version}…`,
  decommission: 'Decommission host',
  decommissioning: (n: number) => `Decommissioning—draining ${n} VM(s)…`,
  resources: 'Resources',
  bar: { vcpu: 'vCPU', memory: 'Memory', disk: 'Disk' },
  barUsed: (used: number, total: number, unit: string) => `${used} / ${total}${unit}`,
  barOver: (over: number, unit: string) => `· over by ${over}${unit}`,
  barFree: (free: number, unit: string) => `· ${free}${unit} free`,
  barOffline: '— (offline)',
  resourcesNote:
    'Allocated is the sum of live VM specs; capacity is what the agent reports (shown while ' +
    'online). All three are limits at placement: a create that would put any of them over ' +
    'capacity is refused.',
  metricsTitle: 'Host metrics (measured)',
  metrics: { uptime: 'Uptime', load: 'Load avg', memory: 'Memory used', disk: 'Disk used' },
  memoryUsed: (used: number, available: number) => `${used}MB used · ${available}MB available`,
  diskUsed: (used: number, free: number) => `${used}GB used · ${free}GB free`,
  metricsNote:
    'Measured off the host—distinct from the allocated bars above, which sum committed VM specs (quotas).',
  vmsTitle: (count: number) => `VMs on this host (${count})`,
  noneVMs: 'None.',
  col: {
    name: 'Name',
    vcpu: 'vCPU',
    mem: 'Mem',
    disk: 'Disk',
    phase: 'Phase',
    power: 'Power',
    ip: 'IP'
  },
  mb: (n: number) => `${n}MB`,
  gb: (n: number) => `${n}GB`
} as const;

export const vmView = {
  back: '← fleet',
  notFound: 'VM not found—it may have been destroyed. Its recorded lifecycle history:',
  beingDeleted: 'This VM is being deleted',
  deletingWithCountdown: (countdown: string) =>
    `The guest is stopped. Its disk still holds everything that was on it and is destroyed in ${countdown}. ` +
    'Restoring brings the VM back and boots it from that same disk.',
  deletingWithoutCountdown:
    "tarno has asked the host to stop and destroy the guest. Until the host takes the tombstone " +
    'the guest may still run, and the clock on its disk starts only then. Restoring brings the ' +
    'VM back from the same disk.',
  restoreVM: 'Restore VM',
  facts: {
    id: 'ID',
    host: 'Host',
    status: 'Status',
    power: 'Power',
    network: 'Network',
    ip: 'IP',
    resources: 'Resources',
    volumes: 'Volumes',
    image: 'Image',
    trustedCAs: 'Trusted CAs',
    injectedKey: 'Injected key',
    lastError: 'Last error',
    created: 'Created'
  },
  powerDesired: (shown: string, desired: string) => `${shown} (desired: ${desired})`,
  resources: (vcpus: number, mem: number, disk: number) => `${vcpus}c / ${mem}MB / ${disk}GB`,
  claimItem: (name: string, size: number) => `${name} ${size} GB`,
  volumesLoading: 'loading…',
  volumesFailed: "couldn't load volumes",
  volumesNone: 'none',
  unlabelled: 'unlabelled',
  unreadableKey: 'unreadable key',
  trustedFixed: 'fixed when this guest was created—a CA registered since does not reach it',
  trustedUnknown:
    'This guest predates the record of trusted CAs; it trusts whatever CAs its tenant had on ' +
    'the day it was created.',
  injectedNone:
    'No extra key was named at create (the usual case); access is by certificate from the CAs above.',
  injectedExtra: 'An extra key installed at create, alongside the CA trust above.',
  injectedUnreadable:
    "The key is unreadable, so it has no fingerprint; the guest's sshd decides whether it works.",
  creatingText: 'creating—tarno is bringing this VM up',
  exposures: 'Exposures',
  noExposures:
    'No published ports. The SSH gate reaches the guest; anything else it serves needs a port ' +
    'published here.',
  exposureGuest: (port: number, proto: string) => `guest :${port}/${proto}`,
  hostAddressUnknown: (port: number) => `host address not yet known · :${port}`,
  stateDot: '●',
  guestPort: 'Guest port',
  hostPort: 'Host port',
  hostPortPlaceholder: 'auto',
  protocol: 'Protocol',
  protocols: ['tcp', 'udp'],
  dialArrow: '→',
  expose: 'Expose',
  exposureWarning:
    'Anything that can reach the host can reach a published port: there is no authentication in front of one.',
  historyFailed: "couldn't load history",
  exposuresFailed: "couldn't load exposures",
  connect: 'Connect',
  connectClosed: '▸',
  connectOpen: '▾',
  connectIntro:
    "You log in as ubuntu. Both hops present a certificate signed by tarno's host CA and are " +
    'verified against it.',
  tabs: { ssh: 'ssh', config: '~/.ssh/config', prereq: 'prerequisites' },
  configHint: (name: string) => `With it, ssh ${name} is all it takes.`,
  bothNeed: 'Both of them need',
  prereqPin:
    "the server's host CA, pinned once per machine in a file of its own (a @cert-authority line " +
    'in the main known_hosts would trust the CA for every host):',
  prereqCert: 'a certificate on your key signed by a CA registered for your tenant',
  prereqCertLink: 'see settings',
  prereqCertAfter:
    '. Saved beside the key as id_ed25519-cert.pub, OpenSSH offers it by itself; the principal ' +
    'must be ubuntu, which the guest matches against the login user:',
  tarnoSSHHint: (name: string) =>
    `tarno ssh ${name} does all of the above: it signs a 30-minute certificate, pins the CA and runs the command.`,
  console: 'Console',
  openConsole: 'Open console',
  connecting: 'Connecting…',
  disconnect: 'Disconnect',
  consoleHint:
    'This is the serial console: it shows the boot log and anything printed to ttyS0. Logging ' +
    'in needs credentials that your cloud-init set up; tarno injects none.',
  consoleFailed: 'console connection failed',
  lifecycle: 'Lifecycle',
  noEvents: 'No events recorded yet.',
  col: { time: 'Time', event: 'Event' }
} as const;

export const settingsView = {
  identity: 'Identity',
  email: 'Email',
  tenant: 'Tenant',
  tokensTitle: (count: number) => `Personal access tokens (${count})`,
  tokensHint:
    'A PAT authenticates the command-line tool and automation through the environment variable ' +
    'TARNO_TOKEN. The secret is shown once, at creation, and stored only as a hash.',
  tokenName: 'Name',
  tokenNamePlaceholder: 'laptop-cli',
  expires: 'Expires',
  expiryChoices: [
    { label: 'never', seconds: 0 },
    { label: '1 hour', seconds: 3600 },
    { label: '30 days', seconds: 2592000 },
    { label: '90 days', seconds: 7776000 }
  ],
  createToken: 'Create token',
  tokenCreated: (name: string) => `Token “${name}” created`,
  tokenWarning: "Copy it now—you won't be able to see this token again.",
  tokenWhat: 'token',
  col: {
    name: 'Name',
    created: 'Created',
    expires: 'Expires',
    lastUsed: 'Last used',
    actions: 'Actions',
    fingerprint: 'Fingerprint',
    label: 'Label'
  },
  never: 'never',
  revoked: 'revoked',
  revoke: 'Revoke',
  sshTitle: (count: number) => `SSH Access (${count})`,
  noCA: 'No SSH CA registered—a VM cannot be created until the tenant has one.',
  noCARecipe: [
    'ssh-keygen -t ed25519 -f ~/.ssh/tarno_user_ca',
    '# paste ~/.ssh/tarno_user_ca.pub in the field below, then:',
    'TARNO_CA=~/.ssh/tarno_user_ca tarno ssh <vm-name>'
  ],
  removeCAQuestion:
    'Remove this SSH CA? New connections signed by it will be rejected; existing VMs keep trusting it until recreated.',
  caKey: 'SSH CA public key',
  caKeyPlaceholder: 'contents of ~/.ssh/tarno_user_ca.pub',
  caLabel: 'Label (optional)',
  caLabelPlaceholder: 'laptop',
  addCA: 'Add CA',
  adding: 'Adding…'
} as const;

export const errorView = {
  back: '← fleet'
} as const;
