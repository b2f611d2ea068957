import { describe, expect, it, vi } from 'vitest';
import { copyText } from './clipboard';

describe('copyText', () => {
  it('writes through the clipboard', async () => {
    const t = { error: '' };
    const writeText = vi.fn(async () => {});
    const select = vi.fn();
    expect(await copyText('tarno_pat_x', 'token', t, { writeText }, select)).toBe(true);
    expect(writeText).toHaveBeenCalledWith('tarno_pat_x');
    expect(select).not.toHaveBeenCalled();
    expect(t.error).toBe('');
  });

  it('over plain http selects the text and says how to copy it', async () => {
    const t = { error: '' };
    const select = vi.fn();
    expect(await copyText('x', 'token', t, undefined, select)).toBe(false);
    expect(select).toHaveBeenCalled();
    expect(t.error).toBe('Clipboard unavailable over http—token selected, press Ctrl-C');
  });

  it('a refused write goes to the banner', async () => {
    const t = { error: '' };
    const writeText = vi.fn(async () => Promise.reject(new Error('denied')));
    expect(await copyText('x', 'token', t, { writeText }, () => {})).toBe(false);
    expect(t.error).toBe('denied');
  });
});
