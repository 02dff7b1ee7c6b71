// The microphone: pipeline, gate contract, push-to-talk and the muted-talk reminder.
export { MicPipeline, MicStartCancelled, type MicStatusCallback } from "./micPipeline";
export { micOptionsFromSettings, captureConstraints, readGateStatus, type MicOptions, type MicStatus } from "./micOptions";
export { MutedTalkDetector, type MutedTalkSample } from "./mutedTalkDetector";
export { registerPushToTalk, registerInWindow, pttRegistrationFailedText, GLOBAL_SHORTCUT_EVENT, type PttRelease, type PttCallback } from "./pushToTalk";
export { parsePttKey, pttKeyCode, type PttKey } from "./pttKeys";
export { SILENCE_DB, type GateMode, type GateStatus, type GateControl } from "./gate";
