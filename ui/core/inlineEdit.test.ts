import { describe, expect, it, vi } from "vitest";
import { InlineEditKeys } from "./inlineEdit";

function key(name: string): KeyboardEvent {
  return { key: name, preventDefault: vi.fn(), stopPropagation: vi.fn() } as unknown as KeyboardEvent;
}

describe("InlineEditKeys", () => {
  it("commits on Enter and on blur", () => {
    const keys = new InlineEditKeys(() => false, vi.fn());
    const commit = vi.fn();
    const enter = key("Enter");
    keys.keydown(enter, commit);
    expect(enter.preventDefault).toHaveBeenCalled();
    keys.blur(commit);
    expect(commit).toHaveBeenCalledTimes(2);
  });

  it("cancels on Escape, keeps it from the window and skips the blur that follows once", () => {
    const cancel = vi.fn();
    const keys = new InlineEditKeys(() => false, cancel);
    const commit = vi.fn();
    const esc = key("Escape");
    keys.keydown(esc, commit);
    expect(cancel).toHaveBeenCalledOnce();
    expect(esc.stopPropagation).toHaveBeenCalled();
    keys.blur(commit);
    expect(commit).not.toHaveBeenCalled();
    keys.blur(commit);
    expect(commit).toHaveBeenCalledOnce();
  });

  it("ignores Escape while busy, and a new edit forgets an old Escape", () => {
    let busy = true;
    const cancel = vi.fn();
    const keys = new InlineEditKeys(() => busy, cancel);
    const commit = vi.fn();
    keys.keydown(key("Escape"), commit);
    expect(cancel).not.toHaveBeenCalled();
    busy = false;
    keys.keydown(key("Escape"), commit);
    keys.start();
    keys.blur(commit);
    expect(commit).toHaveBeenCalledOnce();
  });
});
