import { expect, test } from "vitest";
import { fieldProblem, lengthHint } from "./formCheck";

test.each([
  { name: "an empty required field", f: { label: "Пароль", value: "", required: true, minLength: -1 }, want: "Заполните поле «Пароль»" },
  { name: "blanks only", f: { label: "Название", value: "   ", required: true, minLength: -1 }, want: "Заполните поле «Название»" },
  { name: "a too-short password", f: { label: "Новый пароль", value: "1234567", required: true, minLength: 8 }, want: "«Новый пароль» — не меньше 8 символов" },
  { name: "a password of exactly the minimum", f: { label: "Новый пароль", value: "12345678", required: true, minLength: 8 }, want: null },
  { name: "an empty optional field", f: { label: "x", value: "", required: false, minLength: 8 }, want: null },
])("$name", ({ f, want }) => {
  expect(fieldProblem(f)).toBe(want);
});

test.each([
  [3999, 4000, ""],
  [4000, 4000, "Не больше 4000 символов"],
  [32, 32, "Не больше 32 символов"],
])("%i of %i characters: %s", (length, max, want) => {
  expect(lengthHint(length, max)).toBe(want);
});
