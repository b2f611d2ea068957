import { describe, expect, it, vi } from 'vitest';
import { Api, attempt, tenantOf, userCAsPath } from './api';

function answer(status: number, body = '', statusText = ''): Response {
  return new Response(status === 204 ? null : body, { status, statusText });
}

function setup(...answers: Response[]) {
  const calls: { path: string; init?: RequestInit }[] = [];
  const navigate = vi.fn();
  const fetch = vi.fn(async (path: string, init?: RequestInit) => {
    calls.push({ path, init });
    const next = answers.shift();
    if (!next) throw new Error('no answer left');
    return next;
  });
  return { api: new Api({ fetch, navigate }), calls, navigate };
}

describe('Api.request', () => {
  it('sends JSON bodies with their content type, and none without a body', async () => {
    const { api, calls } = setup(answer(201, '{"id":"x"}'), answer(200, '[]'));
    expect(await api.json('POST', '/api/v1/vms', { name: 'web' })).toEqual({ id: 'x' });
    expect(calls[0].init?.method).toBe('POST');
    expect(calls[0].init?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(calls[0].init?.body).toBe('{"name":"web"}');
    await api.get('/api/v1/hosts');
    expect(calls[1].init?.headers).toBeUndefined();
    expect(calls[1].init?.body).toBeUndefined();
  });

  it('the first 401 of the page sends the browser to sign in, later ones do not', async () => {
    const { api, navigate } = setup(answer(401, 'sign in required\n'), answer(401, ''));
    await expect(api.get('/api/v1/me')).rejects.toThrow(/^401: unauthenticated$/);
    expect(navigate).toHaveBeenCalledTimes(1);
    expect(navigate).toHaveBeenCalledWith('/auth/login');
    await expect(api.get('/api/v1/hosts')).rejects.toThrow('401: unauthenticated');
    expect(navigate).toHaveBeenCalledTimes(1);
  });

  it.each([
    [answer(409, 'host is offline\n'), '409: host is offline'],
    [answer(500, '', 'Internal Server Error'), '500: Internal Server Error'],
    [answer(404, '  \n', 'Not Found'), '404: Not Found'],
    [answer(400, '  bad request  '), '400: bad request']
  ])('failure text %#', async (res, want) => {
    const { api, navigate } = setup(res);
    await expect(api.request('DELETE', '/api/v1/vms/x')).rejects.toThrow(new RegExp(`^${want}$`));
    expect(navigate).not.toHaveBeenCalled();
  });

  it('passes success answers through', async () => {
    const { api } = setup(answer(204));
    expect((await api.request('DELETE', '/api/v1/tokens/x')).status).toBe(204);
  });
});

describe('Api.mintTicket', () => {
  it.each([
    ['{"ticket":"abc"}', 'abc'],
    ['{"ticket":""}', null],
    ['{"ticket":42}', null],
    ['{}', null],
    ['null', null]
  ])('%s', async (body, want) => {
    const { api, calls } = setup(answer(201, body));
    const got = api.mintTicket();
    if (want === null) await expect(got).rejects.toThrow('malformed ticket response');
    else expect(await got).toBe(want);
    expect(calls[0]).toMatchObject({ path: '/api/v1/stream-tickets', init: { method: 'POST' } });
  });
});

describe('signOut', () => {
  it('posts to /auth/logout outside the helper and goes home even when it fails', async () => {
    const { api, calls, navigate } = setup(answer(401));
    await api.signOut();
    expect(calls[0]).toMatchObject({ path: '/auth/logout', init: { method: 'POST' } });
    expect(navigate).toHaveBeenCalledWith('/');
    expect(navigate).not.toHaveBeenCalledWith('/auth/login');
  });
});

describe('attempt', () => {
  it('puts a failure into error and reports false', async () => {
    const t = { error: '' };
    expect(await attempt(t, async () => Promise.reject(new Error('409: name already in use')))).toBe(false);
    expect(t.error).toBe('409: name already in use');
  });
  it('leaves error alone on success', async () => {
    const t = { error: 'earlier' };
    expect(await attempt(t, async () => 1)).toBe(true);
    expect(t.error).toBe('earlier');
  });
});

describe('tenant', () => {
  it('fails before sign-in', () => {
    expect(() => tenantOf(null)).toThrow('not signed in');
    expect(userCAsPath({ email: 'a@b', tenant: 'acme co', ssh_gate: '' })).toBe('/api/v1/tenants/acme%20co/user-cas');
  });
});
