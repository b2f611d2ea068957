// Where the keyboard focus goes after the error banner is dismissed: the first field or
// button of an open dialog, else the fleet filter, else the first link, button or field of
// the page.

const fields =
  'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled])';

export function focusAfterDismiss(doc: Document = document): void {
  const dialog = doc.querySelector<HTMLDialogElement>('dialog[open]');
  const target =
    dialog?.querySelector<HTMLElement>(fields) ??
    doc.querySelector<HTMLElement>('#fleet-filter') ??
    doc.querySelector<HTMLElement>(`a[href], ${fields}`);
  target?.focus();
}
