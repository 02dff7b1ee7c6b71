// Texts of the drawing button, its permission prompt and the palette.

export function drawButtonTitle(o: { own: boolean; forbidden: boolean; armed: boolean; sharerName: string }): string {
  if (o.own) return o.forbidden ? "Разрешить рисование" : "Запретить рисование";
  if (o.forbidden) return `${o.sharerName || "Участник"} запретил рисовать на его экране`;
  return o.armed ? "Закончить рисование. Правая кнопка — цвет" : "Рисовать на экране. Правая кнопка — цвет";
}

export function permissionPrompt(forbidden: boolean): { question: string; confirm: string } {
  return forbidden
    ? { question: "Разрешить рисовать на вашем экране?", confirm: "Разрешить" }
    : { question: "Запретить рисовать на экране?", confirm: "Запретить" };
}

/** The share pill's hint while someone draws on one's own screen. */
export function shareHintText(drawerName: string): string {
  return `${drawerName || "Кто-то"} рисует на вашем экране`;
}
