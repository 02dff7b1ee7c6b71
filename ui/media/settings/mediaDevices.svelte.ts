// The system's audio and video devices while the settings window is open: listed on opening and again
// whenever the devices change. When a microphone has no label, the microphone is opened once and closed
// at once so that the browser reveals the labels, then the devices are listed again.
import { microphonesUnlabelled, type DeviceInfo } from "./deviceOptions";

class MediaDevicesList {
  devices: DeviceInfo[] = $state([]);
  /** True once the first listing has finished (the microphone check waits for it). */
  listed = $state(false);
  private users = 0;
  private revealed = false;
  private generation = 0;
  private readonly onChange = (): void => void this.refresh();

  /** Starts listing; returns the stop function. Several windows may hold it at once. */
  watch(): () => void {
    this.users += 1;
    if (this.users === 1) {
      navigator.mediaDevices?.addEventListener("devicechange", this.onChange);
      void this.refresh();
    }
    return () => {
      this.users -= 1;
      if (this.users === 0) {
        navigator.mediaDevices?.removeEventListener("devicechange", this.onChange);
        this.generation += 1;
      }
    };
  }

  private async refresh(): Promise<void> {
    const generation = ++this.generation;
    const found = await this.enumerate();
    if (generation !== this.generation) return;
    if (!this.revealed && microphonesUnlabelled(found)) {
      this.revealed = true;
      await this.openMicrophoneOnce();
      if (generation !== this.generation) return;
      this.devices = await this.enumerate();
    } else {
      this.devices = found;
    }
    if (generation === this.generation) this.listed = true;
  }

  private async enumerate(): Promise<DeviceInfo[]> {
    try {
      const list = (await navigator.mediaDevices?.enumerateDevices()) ?? [];
      return list.map((d) => ({ deviceId: d.deviceId, kind: d.kind, label: d.label }));
    } catch {
      return [];
    }
  }

  private async openMicrophoneOnce(): Promise<void> {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
    } catch {
      // refused or no microphone: the positional names stay
    }
  }
}

export const mediaDevices = new MediaDevicesList();
