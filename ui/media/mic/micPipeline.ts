// `MicPipeline`: the microphone as the call publishes it and the settings window checks it.
//
//   capture (48 kHz mono) → [RNNoise "kelvra-noise" in "enhanced"] → kelvra-gate ─┬→ media-stream destination (the track)
//                                                                                          ├→ gain 0 → output (keep-alive)
//                                                                                          └→ gain 1 → output (monitor, on demand)
//
// The keep-alive path makes the context pull the gate even when nothing consumes the track, so levels
// and the muted-talk reminder keep working; it is silent. Where the context cannot choose its output
// device (Chromium before 110, as in the desktop host), the monitor plays through an audio element on
// the chosen device instead, so that "hearing oneself" uses the speakers the user picked. All of this runs on the UI thread; the gate
// runs on the audio thread and talks to us over its port only.
import gateWorkletUrl from "../worklets/kelvraGate.worklet.ts?worker&url";
import { settingsStore } from "../../core/settingsStore.svelte";
import { GATE_PROCESSOR_NAME, type GateControl } from "./gate";
import { captureConstraints, gateControlFor, readGateStatus, type MicOptions, type MicStatus } from "./micOptions";
import { createNoiseNode } from "./noiseSuppressor";
import { callAudioContext, type SharedAudioContext } from "../../core/sharedAudioContext";
import { WORKLET_END } from "./denoiseFrames";
export type MicStatusCallback = (status: MicStatus) => void;

/** Output-device choice of an audio context or a media element, where the browser has it. */
interface SinkSelectable {
  setSinkId?: (sinkId: string) => Promise<void>;
}

function sinkIdOf(deviceId: string): string {
  return deviceId === "default" ? "" : deviceId;
}

function choosesSink(target: object): target is { setSinkId: (sinkId: string) => Promise<void> } {
  return typeof (target as SinkSelectable).setSinkId === "function";
}

/** Everything one start created; `stop` tears down whatever is there. */
class MicRun {
  context: AudioContext | null = null;
  /** Where `context` came from; the run holds it until released. */
  contexts: SharedAudioContext | null = null;
  captured: MediaStream | null = null;
  sources: AudioNode[] = [];
  gate: AudioWorkletNode | null = null;
  destination: MediaStreamAudioDestinationNode | null = null;
  keepAlive: GainNode | null = null;
  monitor: GainNode | null = null;
  /** The monitor's way out when the context cannot choose its output device. */
  monitorElement: HTMLAudioElement | null = null;
  monitorDestination: MediaStreamAudioDestinationNode | null = null;
  track: MediaStreamTrack | null = null;
}

/** Thrown by a start that a later start or stop overtook; it has released what it made. */
export class MicStartCancelled extends Error {
  constructor() {
    super("Запуск микрофона отменён");
    this.name = "AbortError";
  }
}

export class MicPipeline {
  /** Receives each accepted gate status report (null: none). */
  onStatus: MicStatusCallback | null = null;

  private run: MicRun | null = null;
  private outputDeviceId = "default";
  private readonly storedAutoSensitivity: () => boolean;
  private readonly contexts: SharedAudioContext;

  /**
   * `storedAutoSensitivity` answers the setting used when `configure` gets no `autoSensitivity`;
   * `contexts` is the audio context the pipeline renders in (the call's, shared with its playback).
   */
  constructor(storedAutoSensitivity: () => boolean = () => settingsStore.data.autoSensitivity !== false, contexts: SharedAudioContext = callAudioContext) {
    this.storedAutoSensitivity = storedAutoSensitivity;
    this.contexts = contexts;
  }

  /** The processed track being produced, or null when stopped. */
  get track(): MediaStreamTrack | null {
    return this.run?.track ?? null;
  }

  get running(): boolean {
    return this.run?.track != null;
  }

  async start(options: MicOptions): Promise<MediaStreamTrack> {
    await this.stop();
    const run = new MicRun();
    this.run = run;
    const current = () => {
      if (this.run !== run) throw new MicStartCancelled();
    };
    try {
      run.captured = await navigator.mediaDevices.getUserMedia({ audio: captureConstraints(options), video: false });
      current();
      const context = this.contexts.hold(run);
      run.context = context;
      run.contexts = this.contexts;
      await context.audioWorklet.addModule(gateWorkletUrl);
      current();

      const source = context.createMediaStreamSource(run.captured);
      run.sources.push(source);
      let last: AudioNode = source;
      if (options.noiseMode === "enhanced") {
        const denoiser = await createNoiseNode(context);
        run.sources.push(denoiser);
        current();
        last.connect(denoiser);
        last = denoiser;
      }

      const gate = new AudioWorkletNode(context, GATE_PROCESSOR_NAME, {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        channelCount: 1,
        channelCountMode: "explicit",
      });
      run.gate = gate;
      gate.port.onmessage = (event: MessageEvent<unknown>) => this.acceptStatus(run, event.data);
      last.connect(gate);

      run.destination = context.createMediaStreamDestination();
      gate.connect(run.destination);
      const track = run.destination.stream.getAudioTracks()[0];
      if (!track) throw new Error("Нет звуковой дорожки микрофона");

      run.keepAlive = context.createGain();
      run.keepAlive.gain.value = 0;
      gate.connect(run.keepAlive);
      run.keepAlive.connect(context.destination);

      run.track = track;
      this.configure(options);
      await this.applySink(context);
      current();
      if (context.state === "suspended") await context.resume();
      current();
      return track;
    } catch (e) {
      if (this.run === run) this.run = null;
      await releaseRun(run);
      throw e;
    }
  }

  /** Reconfigures the gate in place (live settings). */
  configure(options: MicOptions): void {
    this.send(gateControlFor(options, this.storedAutoSensitivity()));
  }

  setMuted(muted: boolean): void {
    this.send({ muted });
    const context = this.run?.context;
    if (context?.state === "suspended") context.resume().catch(() => {});
  }

  setPtt(down: boolean): void {
    this.send({ pttDown: down });
  }

  /** Plays the processed microphone on the output ("Слышать себя"). */
  setMonitor(on: boolean): void {
    const run = this.run;
    if (!run?.context || !run.gate) return;
    if (on && !run.monitor) {
      run.monitor = run.context.createGain();
      run.monitor.gain.value = 1;
      run.gate.connect(run.monitor);
      if (choosesSink(run.context)) {
        run.monitor.connect(run.context.destination);
      } else {
        run.monitorDestination = run.context.createMediaStreamDestination();
        run.monitor.connect(run.monitorDestination);
        const element = new Audio();
        element.srcObject = run.monitorDestination.stream;
        run.monitorElement = element;
        void this.applySink(element).then(() => element.play().catch(() => {}));
      }
    } else if (!on && run.monitor) {
      releaseMonitor(run);
    }
  }

  /** Plays on that output device from now on ("default" is the system default); failures keep the old one. */
  async setOutputDevice(deviceId: string): Promise<void> {
    this.outputDeviceId = deviceId;
    const run = this.run;
    if (run?.context && choosesSink(run.context)) await this.applySink(run.context);
    if (run?.monitorElement) await this.applySink(run.monitorElement);
  }

  private async applySink(target: object): Promise<void> {
    if (!choosesSink(target)) return;
    try {
      await target.setSinkId(sinkIdOf(this.outputDeviceId));
    } catch {
      // The previous output stays in use.
    }
  }

  async stop(): Promise<void> {
    const run = this.run;
    this.run = null;
    if (run) await releaseRun(run);
  }

  private send(control: GateControl): void {
    this.run?.gate?.port.postMessage(control);
  }

  private acceptStatus(run: MicRun, data: unknown): void {
    if (this.run !== run) return;
    const status = readGateStatus(data);
    if (status) this.onStatus?.(status);
  }
}

function disconnect(node: AudioNode | null): void {
  try {
    node?.disconnect();
  } catch {
    // Already disconnected.
  }
}

function releaseMonitor(run: MicRun): void {
  if (run.monitorElement) {
    run.monitorElement.pause();
    run.monitorElement.srcObject = null;
    run.monitorElement = null;
  }
  if (run.gate && run.monitor) {
    try {
      run.gate.disconnect(run.monitor);
    } catch {
      // Not connected.
    }
  }
  disconnect(run.monitor);
  disconnect(run.monitorDestination);
  run.monitor = null;
  run.monitorDestination = null;
}

async function releaseRun(run: MicRun): Promise<void> {
  releaseMonitor(run);
  disconnect(run.keepAlive);
  if (run.gate) {
    run.gate.port.onmessage = null;
    // Not closed here: the end message must still reach the processor.
    run.gate.port.postMessage(WORKLET_END);
    disconnect(run.gate);
  }
  for (const node of run.sources) {
    // The worklets stop rendering now rather than whenever the node is collected: the context lives on.
    (node as Partial<AudioWorkletNode>).port?.postMessage(WORKLET_END);
    disconnect(node);
  }
  disconnect(run.destination);
  run.track?.stop();
  for (const t of run.captured?.getTracks() ?? []) t.stop();
  run.track = null;
  run.context = null;
  run.contexts?.release(run);
  run.contexts = null;
}
