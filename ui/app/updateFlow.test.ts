import { describe, expect, test } from "vitest";
import {
  DONE_EVENT,
  DownloadProgress,
  PROGRESS_EVENT,
  UpdateFlow,
  settingsUpdateLabel,
  sidebarUpdateLabel,
  updateNotice,
  type DoneEvent,
  type HostPort,
  type Notices,
  type ProgressEvent,
  type UpdateMode,
  type UpdateState,
} from "./updateFlow";

type DistributiveOmit<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never;
type Payload = DistributiveOmit<ProgressEvent, "id">;
type Step = Payload | Omit<DoneEvent, "id">;

describe("DownloadProgress", () => {
  test.each<[string, Payload[], number[]]>([
    ["known size", [{ event: "Started", contentLength: 1000 }, { event: "Progress", chunkLength: 250 }, { event: "Progress", chunkLength: 749 }, { event: "Progress", chunkLength: 1 }], [0, 25, 100, 100]],
    ["rounding", [{ event: "Started", contentLength: 3 }, { event: "Progress", chunkLength: 1 }, { event: "Progress", chunkLength: 1 }], [0, 33, 67]],
    ["unknown size stays at 0", [{ event: "Started", contentLength: null }, { event: "Progress", chunkLength: 500 }, { event: "Finished" }], [0, 0, 0]],
    ["size 0 counts as unknown", [{ event: "Started", contentLength: 0 }, { event: "Progress", chunkLength: 10 }], [0, 0]],
    ["more than announced stops at 100", [{ event: "Started", contentLength: 10 }, { event: "Progress", chunkLength: 30 }], [0, 100]],
  ])("%s", (_name, events, expected) => {
    const p = new DownloadProgress();
    let shown = 0;
    const seen = events.map((e) => {
      const v = p.apply({ id: 1, ...e } as ProgressEvent);
      if (v !== null) shown = v;
      return shown;
    });
    expect(seen).toEqual(expected);
  });
});

/** A host that answers updater commands through events, like the real one. */
class FakeHost implements HostPort {
  isHost = true;
  calls: { command: string; args: Record<string, unknown> }[] = [];
  private handlers = new Map<string, Set<(p: unknown) => void>>();
  /** What each updater job does once invoked: the events it sends (in order). */
  script: (command: string, id: number) => Step[] = () => [{}];
  relaunchFails = false;
  pending: (() => void)[] = [];
  holdJobs = false;
  /** What "updater:mode" answers (a string that is no mode, or a failure, count as "off"). */
  mode: UpdateMode | "fails" | "nonsense" = "bundle";

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    if (command === "updater:mode") {
      if (this.mode === "fails") throw "refused";
      return { mode: this.mode } as T;
    }
    if (command === "process:relaunch") {
      if (this.relaunchFails) throw "Не удалось перезапустить программу";
      return null as T;
    }
    const id = args.id as number;
    const run = () => {
      for (const e of this.script(command, id)) {
        const isProgress = "event" in e;
        this.emit(isProgress ? PROGRESS_EVENT : DONE_EVENT, { id, ...e });
      }
    };
    if (this.holdJobs) this.pending.push(run);
    else queueMicrotask(run);
    return null as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
    const set = this.handlers.get(event) ?? new Set();
    this.handlers.set(event, set);
    const h = handler as (p: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listeners(): number {
    let n = 0;
    for (const set of this.handlers.values()) n += set.size;
    return n;
  }
}

function freshState(): UpdateState {
  return { mode: null, available: null, installing: false, progress: 0, update: null };
}

/** Toasts as "kind: text", in the order shown. */
function noticeLog(): { said: string[]; notices: Notices } {
  const said: string[] = [];
  return { said, notices: { error: (t) => said.push(`error: ${t}`), info: (t) => said.push(`info: ${t}`) } };
}
const quiet: Notices = { error: () => {}, info: () => {} };

const found = { version: "0.2.0", currentVersion: "0.1.8", date: "", body: "" };

describe("UpdateFlow.check", () => {
  test.each<[string, Omit<DoneEvent, "id">, string, string | null]>([
    ["update found", { update: found }, "available", "0.2.0"],
    ["no update (204)", { update: null }, "latest", null],
    ["host error", { error: "сервер обновлений ответил 500" }, "error", null],
  ])("%s", async (_name, done, result, available) => {
    const host = new FakeHost();
    host.script = () => [done];
    const state = freshState();
    expect(await new UpdateFlow(state, host, quiet).check()).toBe(result);
    expect(state.available).toBe(available);
    expect(host.listeners()).toBe(0);
  });

  test("outside the host it is always the latest version and nothing is called", async () => {
    const host = new FakeHost();
    host.isHost = false;
    expect(await new UpdateFlow(freshState(), host, quiet).check()).toBe("latest");
    expect(host.calls).toEqual([]);
  });

  test.each<[string, Omit<DoneEvent, "id">, string[]]>([
    ["an update found turns the button into the offer", { update: found }, []],
    ["no update", { update: null }, ["info: Установлена последняя версия"]],
    ["a failed check", { error: "сеть" }, ["error: Не удалось проверить обновления. Попробуйте позже"]],
  ])("the settings button's check: %s", async (_name, done, toasts) => {
    const host = new FakeHost();
    host.script = () => [done];
    const { said, notices } = noticeLog();
    await new UpdateFlow(freshState(), host, notices).checkAndTell();
    expect(said).toEqual(toasts);
  });

  test("the silent check at start says nothing", async () => {
    const host = new FakeHost();
    host.script = () => [{ error: "сеть" }];
    const { said, notices } = noticeLog();
    await new UpdateFlow(freshState(), host, notices).check();
    expect(said).toEqual([]);
  });

  test("a failed check keeps the earlier offer", async () => {
    const host = new FakeHost();
    const state = freshState();
    const flow = new UpdateFlow(state, host, quiet);
    host.script = () => [{ update: found }];
    await flow.check();
    host.script = () => [{ error: "сеть" }];
    expect(await flow.check()).toBe("error");
    expect(state.available).toBe("0.2.0");
  });
});

describe("what this copy's updater does", () => {
  test.each<[FakeHost["mode"], UpdateMode, string[], string | null]>([
    ["bundle", "bundle", ["updater:mode", "updater:check", "updater:download_and_install", "process:relaunch"], null],
    ["system", "system", ["updater:mode", "updater:check"], "Доступна версия 0.2.0. Обновите программу через менеджер пакетов системы"],
    ["manual", "manual", ["updater:mode", "updater:check"], "Доступна версия 0.2.0. Эта копия не обновляется сама: установите новую версию вручную"],
    ["off", "off", ["updater:mode"], null],
    ["fails", "off", ["updater:mode"], null],
    ["nonsense", "off", ["updater:mode"], null],
  ])("host says %s: checks and installs only where it can", async (answer, mode, calls, notice) => {
    const host = new FakeHost();
    host.mode = answer;
    host.script = (command) => (command === "updater:check" ? [{ update: found }] : [{}]);
    const state = freshState();
    const flow = new UpdateFlow(state, host, quiet);
    await flow.check();
    await flow.install();
    expect(state.mode).toBe(mode);
    expect(host.calls.map((c) => c.command)).toEqual(calls);
    expect(updateNotice(state)).toBe(notice);
  });

  test("the host is asked once", async () => {
    const host = new FakeHost();
    host.script = () => [{ update: null }];
    const flow = new UpdateFlow(freshState(), host, quiet);
    await Promise.all([flow.mode(), flow.check(), flow.check()]);
    expect(host.calls.filter((c) => c.command === "updater:mode")).toHaveLength(1);
  });
});

describe("UpdateFlow.install", () => {
  async function offered(host: FakeHost) {
    const state = freshState();
    const { said, notices } = noticeLog();
    const flow = new UpdateFlow(state, host, notices);
    host.script = () => [{ update: found }];
    await flow.check();
    return { state, said, flow };
  }

  test("progress reaches 100 and the program relaunches", async () => {
    const host = new FakeHost();
    const { state, said, flow } = await offered(host);
    const progressSeen: number[] = [];
    host.script = (): Step[] => [
      { event: "Started", contentLength: 200 },
      { event: "Progress", chunkLength: 100 },
      { event: "Progress", chunkLength: 100 },
      { event: "Finished" },
      {},
    ];
    const origEmit = host.emit.bind(host);
    host.emit = (event, payload) => {
      origEmit(event, payload);
      if (event === PROGRESS_EVENT) progressSeen.push(state.progress);
    };
    await flow.install();
    expect(progressSeen).toEqual([0, 50, 100, 100]);
    expect(host.calls.map((c) => c.command)).toEqual(["updater:mode", "updater:check", "updater:download_and_install", "process:relaunch"]);
    expect(host.calls[2]!.args.version).toBe("0.2.0");
    expect(state.installing).toBe(true); // the program is going away
    expect(said).toEqual([]);
  });

  test("a tampered package: error toast, the offer is kept to retry", async () => {
    const host = new FakeHost();
    const { state, said, flow } = await offered(host);
    host.script = () => [{ event: "Started", contentLength: null }, { error: "подпись пакета не прошла проверку" }];
    await flow.install();
    expect(said).toEqual(["error: Не удалось установить обновление"]);
    expect([state.installing, state.available]).toEqual([false, "0.2.0"]);
    await flow.install();
    expect(host.calls.filter((c) => c.command === "updater:download_and_install")).toHaveLength(2);
  });

  test("installed but not relaunched: the user is told to restart, and the installed version is no longer offered", async () => {
    const host = new FakeHost();
    const { state, said, flow } = await offered(host);
    host.relaunchFails = true;
    host.script = (): Step[] => [{ event: "Started", contentLength: null }, {}];
    await flow.install();
    expect(said).toEqual(["error: Обновление установлено, но перезапустить программу не удалось. Перезапустите её вручную"]);
    expect([state.installing, state.available, state.update]).toEqual([false, null, null]);
  });

  test("pressing twice starts one installation", async () => {
    const host = new FakeHost();
    const { state, flow } = await offered(host);
    host.holdJobs = true;
    host.script = () => [{}];
    const first = flow.install();
    const second = flow.install();
    await second;
    expect(state.installing).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    host.pending.forEach((run) => run());
    await first;
    expect(host.calls.filter((c) => c.command === "updater:download_and_install")).toHaveLength(1);
  });

  test("nothing offered: install does nothing", async () => {
    const host = new FakeHost();
    await new UpdateFlow(freshState(), host, quiet).install();
    expect(host.calls).toEqual([]);
  });

  test("events of another job are ignored", async () => {
    const host = new FakeHost();
    const { state, flow } = await offered(host);
    host.script = (_c, id): Step[] => {
      host.emit(PROGRESS_EVENT, { id: id + 1000, event: "Started", contentLength: 10 });
      host.emit(PROGRESS_EVENT, { id: id + 1000, event: "Progress", chunkLength: 10 });
      host.emit(DONE_EVENT, { id: id + 1000, error: "чужая" });
      return [{ event: "Started", contentLength: 100 }, { event: "Progress", chunkLength: 40 }, {}];
    };
    await flow.install();
    expect(state.progress).toBe(40);
    expect(host.calls.at(-1)!.command).toBe("process:relaunch");
  });
});

describe("update texts", () => {
  const at = (over: Partial<UpdateState>): UpdateState => ({ ...freshState(), available: "0.2.0", update: found, ...over });
  test.each<[string, UpdateState, string, string]>([
    ["offered", at({}), "Доступна версия 0.2.0. Обновить", "Обновить до 0.2.0"],
    ["installing", at({ installing: true, progress: 42 }), "Обновление… 42%", "Установка… 42%"],
    ["installing, size unknown", at({ installing: true, progress: 0 }), "Обновление… 0%", "Установка… 0%"],
  ])("%s: sidebar and settings buttons", (_name, state, sidebar, settings) => {
    expect(sidebarUpdateLabel(state)).toBe(sidebar);
    expect(settingsUpdateLabel(state)).toBe(settings);
  });
});
