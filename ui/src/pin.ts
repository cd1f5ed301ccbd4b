// Rules of the six one-digit PIN fields. Each function returns the new field values and the
// index of the field that should hold the focus.

export const PIN_LENGTH = 6;

export interface PinEdit {
  digits: string[];
  focus: number;
}

export function emptyPin(): string[] {
  return Array(PIN_LENGTH).fill("");
}

// Typing `typed` into field `index`: non-digits are dropped (the field keeps its digit); a
// digit fills the field and moves the focus on; several digits fill the fields from here;
// an emptied field stays empty.
export function typeDigit(digits: string[], index: number, typed: string): PinEdit {
  const next = [...digits];
  const found = typed.replace(/\D/g, "");
  if (typed === "") next[index] = "";
  if (found.length === 0) return { digits: next, focus: index };
  if (found.length > 1) return pasteDigits(digits, found, index);
  next[index] = found;
  return { digits: next, focus: Math.min(index + 1, PIN_LENGTH - 1) };
}

// Backspace in field `index`: an empty field moves the focus back, a filled one is cleared.
export function backspace(digits: string[], index: number): PinEdit {
  const next = [...digits];
  if (next[index] !== "") {
    next[index] = "";
    return { digits: next, focus: index };
  }
  return { digits: next, focus: Math.max(0, index - 1) };
}

// Pasting: the pasted digits (at most six, everything else dropped) fill the fields from
// `start`; the focus goes to the field after the last one filled (the last field at most).
export function pasteDigits(digits: string[], text: string, start = 0): PinEdit {
  const found = text.replace(/\D/g, "").slice(0, PIN_LENGTH - start);
  const next = [...digits];
  for (let i = 0; i < found.length; i++) next[start + i] = found[i];
  const focus = found.length ? Math.min(start + found.length, PIN_LENGTH - 1) : start;
  return { digits: next, focus };
}

export function isComplete(digits: string[]): boolean {
  return digits.length === PIN_LENGTH && digits.every((d) => /^\d$/.test(d));
}
