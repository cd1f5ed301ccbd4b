import { describe, expect, it } from "vitest";
import { backspace, emptyPin, isComplete, pasteDigits, typeDigit } from "./pin";

const pin = (s: string) => s.split("").map((c) => (c === "_" ? "" : c));
const show = (d: string[]) => d.map((c) => c || "_").join("");

describe("PIN entry", () => {
  it.each([
    ["a digit fills the field and moves on", "______", 0, "7", "7_____", 1],
    ["a letter is dropped", "______", 0, "x", "______", 0],
    ["a letter after a digit keeps the digit", "3_____", 0, "x", "3_____", 0],
    ["the last field keeps the focus", "12345_", 5, "6", "123456", 5],
    ["an emptied field stays empty", "12____", 1, "", "1_____", 1],
    ["several digits fill the fields from here", "1_____", 1, "2345", "12345_", 5],
  ])("%s", (_n, before, index, typed, after, focus) => {
    const edit = typeDigit(pin(before), index, typed);
    expect([show(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it.each([
    ["in an empty field moves back", "12____", 2, "12____", 1],
    ["in the first field stays", "______", 0, "______", 0],
    ["in a filled field clears it", "123___", 2, "12____", 2],
  ])("Backspace %s", (_n, before, index, after, focus) => {
    const edit = backspace(pin(before), index);
    expect([show(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it.each([
    ["digits mixed with spaces and dashes", "12 3-45 6", "123456", 5],
    ["more than six digits", "12345678", "123456", 5],
    ["fewer digits", "12", "12____", 2],
    ["no digits", "abc", "______", 0],
  ])("pasting %s", (_n, text, after, focus) => {
    const edit = pasteDigits(emptyPin(), text);
    expect([show(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it.each([
    ["123456", true],
    ["12345_", false],
    ["______", false],
  ])("complete(%s) = %s", (p, want) => expect(isComplete(pin(p))).toBe(want));
});
