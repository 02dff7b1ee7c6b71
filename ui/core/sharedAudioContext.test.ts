import { describe, expect, it } from "vitest";
import { SharedAudioContext, type SuspendableContext } from "./sharedAudioContext";

class FakeContext implements SuspendableContext {
  state: AudioContextState = "suspended";
  async resume(): Promise<void> {
    if (this.state !== "closed") this.state = "running";
  }
  async suspend(): Promise<void> {
    if (this.state !== "closed") this.state = "suspended";
  }
}

const settled = () => new Promise((r) => setTimeout(r, 0));

describe("SharedAudioContext", () => {
  it("runs while anyone holds it and is suspended, not closed, when the last lets go", async () => {
    let made = 0;
    const shared = new SharedAudioContext(() => (made++, new FakeContext()));
    const mic = {};
    const room = {};
    const ctx = shared.hold(mic);
    expect(shared.hold(room)).toBe(ctx);
    await settled();
    expect(ctx.state).toBe("running");
    shared.release(mic);
    await settled();
    expect(ctx.state).toBe("running");
    shared.release(room);
    await settled();
    expect(ctx.state).toBe("suspended");
    shared.hold(mic);
    await settled();
    expect(ctx.state).toBe("running");
    expect(made).toBe(1);
  });

  it("drops holders that stopped using it when another lets go, and replaces a closed context", async () => {
    const shared = new SharedAudioContext(() => new FakeContext());
    let roomConnected = true;
    const ctx = shared.hold({ room: 1 }, () => roomConnected);
    const mic = {};
    shared.hold(mic);
    await settled();
    roomConnected = false;
    shared.release(mic);
    await settled();
    expect(ctx.state).toBe("suspended");
    expect(shared.held).toBe(false);
    ctx.state = "closed";
    expect(shared.context).not.toBe(ctx);
  });

  it("a hold while the last release's suspend is still pending resumes the context", async () => {
    let finishSuspend = () => {};
    const calls: string[] = [];
    // Like the engine: requests complete in order, and the state reads "running" until a suspend is done.
    let last = Promise.resolve();
    const ctx: SuspendableContext & { state: AudioContextState } = {
      state: "running",
      resume: () => {
        calls.push("resume");
        return (last = last.then(() => void (ctx.state = "running")));
      },
      suspend: () => {
        calls.push("suspend");
        return (last = new Promise<void>((resolve) => {
          finishSuspend = () => {
            ctx.state = "suspended";
            resolve();
          };
        }));
      },
    };
    const shared = new SharedAudioContext(() => ctx);
    const cue = {};
    shared.hold(cue);
    shared.release(cue);
    shared.hold(cue);
    expect(calls).toEqual(["suspend", "resume"]);
    finishSuspend();
    await settled();
    shared.release(cue);
    expect(calls).toEqual(["suspend", "resume", "suspend"]);
  });
});
