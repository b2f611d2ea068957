// One confirmation dialog for the whole page: askConfirm opens it with a question and
// resolves true on Confirm, false on Cancel or Escape.

class ConfirmState {
  question = $state('');
  open = $state(false);
  resolve: ((ok: boolean) => void) | null = null;
}

export const confirmState = new ConfirmState();

export function askConfirm(question: string): Promise<boolean> {
  confirmState.resolve?.(false);
  confirmState.question = question;
  confirmState.open = true;
  return new Promise((resolve) => (confirmState.resolve = resolve));
}

export function answerConfirm(ok: boolean): void {
  const resolve = confirmState.resolve;
  confirmState.resolve = null;
  confirmState.open = false;
  resolve?.(ok);
}
