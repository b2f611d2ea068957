// Copy to clipboard. The browser's clipboard exists only in secure contexts; over plain HTTP
// the text is selected instead and the banner says how to copy it by hand.

import { errorText } from './api';
import { errors } from './texts';

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

// Selects the contents of `el` so that Ctrl-C copies them.
export function selectContents(el: HTMLElement | null): void {
  if (!el) return;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
    el.focus();
    el.select();
    return;
  }
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

// True when the text reached the clipboard.
export async function copyText(
  text: string,
  what: string,
  target: { error: string },
  clipboard: ClipboardLike | undefined,
  select: () => void
): Promise<boolean> {
  if (!clipboard?.writeText) {
    select();
    target.error = errors.clipboardUnavailable(what);
    return false;
  }
  try {
    await clipboard.writeText(text);
    return true;
  } catch (err) {
    target.error = errorText(err);
    return false;
  }
}
