// Device drop-down entries: "По умолчанию" first, then the system's devices of one kind without the
// browser's "default" and "communications" aliases; a device without a label is named by its position.

export interface DeviceInfo {
  deviceId: string;
  kind: string;
  label: string;
}

export interface DeviceOption {
  value: string;
  label: string;
}

export type DeviceKind = "audioinput" | "audiooutput" | "videoinput";

const UNNAMED: Record<DeviceKind, string> = {
  audioinput: "Микрофон ",
  audiooutput: "Устройство ",
  videoinput: "Камера ",
};

const ALIASES = new Set(["default", "communications"]);

export function deviceOptions(devices: readonly DeviceInfo[], kind: DeviceKind): DeviceOption[] {
  const own = devices.filter((d) => d.kind === kind && !ALIASES.has(d.deviceId));
  return [
    { value: "default", label: "По умолчанию" },
    ...own.map((d, i) => ({ value: d.deviceId, label: d.label.trim() || `${UNNAMED[kind]}${i + 1}` })),
  ];
}

/** True when some microphone has no label yet (the browser hides labels until the microphone was opened once). */
export function microphonesUnlabelled(devices: readonly DeviceInfo[]): boolean {
  return devices.some((d) => d.kind === "audioinput" && !d.label.trim());
}
