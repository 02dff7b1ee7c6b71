// Texts of the drawing button, its permission prompt and the palette.

export const OWN_DRAWING_UNAVAILABLE = "Рисование на вашем экране недоступно: этот рабочий стол не умеет показывать рисунок поверх окон";

export function drawButtonTitle(o: { own: boolean; forbidden: boolean; unavailable: boolean; armed: boolean; sharerName: string }): string {
  if (o.own && o.unavailable) return OWN_DRAWING_UNAVAILABLE;
  if (o.own) return o.forbidden ? "Разрешить рисование" : "Запретить рисование";
  if (o.unavailable) return `${o.sharerName || "Участник"}: рисование на его экране недоступно — его рабочий стол не умеет показывать рисунок поверх окон`;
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
