import { describe, expect, test } from "vitest";
import { autostartEnabled, changeAutostart } from "./autostart";

describe("autostart switch", () => {
  test.each([
    ["turned on", true, null, ["autostart:enable"], true, [true], []],
    ["turned off", false, null, ["autostart:disable"], false, [false], []],
    ["refused while turning on", true, "нет доступа", ["autostart:enable"], false, [], ["Не удалось изменить автозапуск"]],
    ["refused while turning off", false, "нет доступа", ["autostart:disable"], true, [], ["Не удалось изменить автозапуск"]],
  ] as const)("%s", async (_n, wanted, failure, commands, shown, stored, errors) => {
    const log = { commands: [] as string[], stored: [] as boolean[], errors: [] as string[] };
    const result = await changeAutostart(wanted, {
      invoke: async (command) => {
        log.commands.push(command);
        if (failure) throw failure;
        return null;
      },
      store: (v) => log.stored.push(v),
      error: (t) => log.errors.push(t),
    });
    expect(result).toBe(shown);
    expect(log).toEqual({ commands, stored, errors });
  });

  test.each([
    [true, true],
    [false, false],
    ["yes", false],
  ] as const)("the service answering %j shows the switch %j", async (answer, on) => {
    expect(await autostartEnabled(async () => answer)).toBe(on);
  });
});
