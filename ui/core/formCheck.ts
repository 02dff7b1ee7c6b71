// Form checks in the app's own words: forms are marked `novalidate` so the browser never shows its own
// (English) bubble; on submit the first field in trouble is named in Russian and takes the focus.

/** The part of a field's state the checks read. */
export interface FieldCheck {
  label: string;
  value: string;
  required: boolean;
  /** -1 or 0 when the field has no minimum. */
  minLength: number;
}

/** What is wrong with a field, or null. */
export function fieldProblem(f: FieldCheck): string | null {
  if (f.required && f.value.trim() === "") return `Заполните поле «${f.label}»`;
  if (f.minLength > 0 && f.value.length > 0 && f.value.length < f.minLength) {
    return `«${f.label}» — не меньше ${f.minLength} символов`;
  }
  return null;
}

/** The hint under a field whose text reached its maximum length (the field cuts what goes beyond). */
export function lengthHint(length: number, max: number): string {
  return length >= max ? `Не больше ${max} символов` : "";
}

type Field = HTMLInputElement | HTMLTextAreaElement;

function labelOf(el: Field): string {
  const label = el.labels?.[0];
  const text = label?.querySelector("span")?.textContent ?? label?.textContent ?? el.getAttribute("aria-label") ?? el.name;
  return (text ?? "").trim();
}

/** The first field of a form that fails its checks, with the text to show; null when all pass. */
export function formProblem(form: HTMLFormElement): { field: Field; text: string } | null {
  for (const el of form.querySelectorAll<Field>("input, textarea")) {
    if (el.disabled || el.type === "hidden") continue;
    const text = fieldProblem({ label: labelOf(el), value: el.value, required: el.required, minLength: el.minLength });
    if (text) return { field: el, text };
  }
  return null;
}

/** Checks a form on submit: the first field in trouble takes the focus and its text is returned; "" when all pass. */
export function checkForm(form: HTMLFormElement): string {
  const problem = formProblem(form);
  problem?.field.focus();
  return problem?.text ?? "";
}
