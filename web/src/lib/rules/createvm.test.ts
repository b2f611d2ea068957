import { describe, expect, it } from 'vitest';
import { cloudInitOf, createVMBody, emptyVMForm, generatedCloudConfig } from './createvm';

const key = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJcBFoQDw/8bdbUVlCzKNR7nkm/SKjSOPvbhgTZaF+QD me@laptop';

describe('createVMBody', () => {
  it('sends only what was given', () => {
    expect(createVMBody({ ...emptyVMForm('h1'), name: '  ' })).toEqual({ host_id: 'h1' });
  });

  it('advanced fields only while Advanced is open', () => {
    const f = { ...emptyVMForm('h1'), vcpus: '4', mem_mb: '4096', disk_gb: '20', image_url: 'https://i/x.img' };
    expect(createVMBody(f)).toEqual({ host_id: 'h1' });
    expect(createVMBody({ ...f, advanced: true })).toEqual({
      host_id: 'h1',
      vcpus: 4,
      mem_mb: 4096,
      disk_gb: 20,
      image_url: 'https://i/x.img'
    });
    expect(createVMBody({ ...f, advanced: true, vcpus: 6, mem_mb: null, disk_gb: 20 })).toMatchObject({
      vcpus: 6,
      disk_gb: 20
    });
    expect(createVMBody({ ...f, advanced: true, vcpus: '', mem_mb: 'x' })).toEqual({
      host_id: 'h1',
      disk_gb: 20,
      image_url: 'https://i/x.img'
    });
  });

  it('key alone sends a bare cloud-config', () => {
    expect(createVMBody({ ...emptyVMForm('h1'), ssh_key: ` ${key}\n` })).toEqual({
      host_id: 'h1',
      cloud_init: '#cloud-config\n',
      ssh_authorized_key: key
    });
  });

  it('custom user data wins, blank user data does not', () => {
    expect(cloudInitOf({ user_data: '#!/bin/sh\necho hi\n', ssh_key: key })).toBe('#!/bin/sh\necho hi\n');
    expect(cloudInitOf({ user_data: '  \n', ssh_key: '' })).toBe('');
  });

  it('claims in the order ticked, network', () => {
    expect(createVMBody({ ...emptyVMForm('h1'), network: 'lab', claims: ['B', 'A'] })).toEqual({
      host_id: 'h1',
      network: 'lab',
      volume_claims: ['B', 'A']
    });
  });
});

describe('generatedCloudConfig', () => {
  it('key as a JSON string in a list item', () =>
    expect(generatedCloudConfig(` ${key} `)).toBe(`#cloud-config\nssh_authorized_keys:\n  - ${JSON.stringify(key)}`));
});
