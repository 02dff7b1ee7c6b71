import { expect, test } from "vitest";
import { enterConfirms, type FocusedElement } from "./dialogFocus";

const confirm: FocusedElement = { tagName: "BUTTON", type: "button" };

test.each([
  { name: "the confirm button", focused: confirm, want: true },
  { name: "the cancel button", focused: { tagName: "BUTTON", type: "button" }, want: false },
  { name: "the close button", focused: { tagName: "button" }, want: false },
  { name: "a link", focused: { tagName: "A" }, want: false },
  { name: "a text field", focused: { tagName: "INPUT", type: "text" }, want: true },
  { name: "a password field", focused: { tagName: "INPUT", type: "password" }, want: true },
  { name: "a check box", focused: { tagName: "INPUT", type: "checkbox" }, want: false },
  { name: "a multi-line field (Enter is a new line)", focused: { tagName: "TEXTAREA" }, want: false },
  { name: "nothing in the dialog", focused: null, want: true },
  { name: "the dialog box itself", focused: { tagName: "DIV" }, want: true },
])("Enter on $name confirms: $want", ({ focused, want }) => {
  expect(enterConfirms(focused, confirm)).toBe(want);
});
