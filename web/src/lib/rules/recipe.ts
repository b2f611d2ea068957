// The add-host panel's bundle and install recipe for a platform, a release version and a
// join blob.

import { isVersion } from './version';

export type Platform = 'linux/amd64' | 'linux/arm64' | 'darwin/arm64';
export const platformList: Platform[] = ['linux/amd64', 'linux/arm64', 'darwin/arm64'];
export const defaultPlatform: Platform = 'linux/amd64';

export interface Bundle {
  stem: string;
  suffix: string;
  directory: string;
  archive: string;
  releaseDir: string;
}

// The recipe's version: the manifest's text goes into shell commands only when it has the
// release grammar; anything else (missing, or text the manifest should never hold) falls
// back to reading the version out of SHA256SUMS.
export function recipeVersion(latest: string | undefined | null): string {
  return latest && isVersion(latest) ? latest : '';
}

export function bundle(platform: Platform, version: string, releaseSite: string): Bundle {
  const darwin = platform === 'darwin/arm64';
  const stem = darwin ? 'tarno-agent' : 'tarno-server';
  const suffix = darwin ? 'darwin_arm64' : 'linux_' + platform.split('/')[1];
  const directory = `${stem}_${version || '${V}'}_${suffix}`;
  return {
    stem,
    suffix,
    directory,
    archive: directory + '.tar.gz',
    releaseDir: `${releaseSite.replace(/\/+$/, '')}/dl/${version || 'latest'}`
  };
}

function sedEscape(s: string): string {
  return s.replace(/[.]/g, '\\.');
}

// One shell command per step.
export function installRecipe(
  platform: Platform,
  latest: string | undefined | null,
  blob: string,
  releaseSite: string
): string[] {
  const version = recipeVersion(latest);
  const b = bundle(platform, version, releaseSite);
  const darwin = platform === 'darwin/arm64';
  const steps: string[] = [];
  if (darwin) steps.push('brew install vfkit');
  steps.push(`curl -fsSLO ${b.releaseDir}/SHA256SUMS`);
  if (!version) {
    steps.push(
      `V=$(sed -n 's/.*${b.stem}_\\(.*\\)_${b.suffix}${sedEscape('.tar.gz')}$/\\1/p' SHA256SUMS | head -n 1)`
    );
  }
  steps.push(`curl -fsSLO ${b.releaseDir}/${b.archive}`);
  steps.push(
    darwin
      ? `grep " ${b.archive}$" SHA256SUMS | shasum -a 256 -c -`
      : 'sha256sum -c SHA256SUMS --ignore-missing'
  );
  steps.push(`tar -xzf ${b.archive} && cd ${b.directory}`);
  if (darwin) {
    steps.push('mkdir -p ~/.local/bin && cp tarno-agent ~/.local/bin/tarno-agent');
    steps.push(`~/.local/bin/tarno-agent join ${blob}`);
    steps.push('sh ./tarno-agent-launchagent.sh');
  } else {
    steps.push('sudo install -m 0755 tarno-agent /usr/local/bin/tarno-agent');
    steps.push('sudo install -m 0644 tarno-agent.service /etc/systemd/system/tarno-agent.service');
    steps.push(`sudo tarno-agent --state-dir /var/lib/tarno-agent join ${blob}`);
    steps.push('sudo systemctl daemon-reload');
    steps.push('sudo systemctl enable --now tarno-agent');
  }
  return steps;
}
