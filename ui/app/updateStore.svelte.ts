// `updateStore`: the update found by the last check and the state of its installation. The main
// layout checks silently at start; the sidebar button and the settings' "О программе" row install.
import { invoke, isHost, listen } from "../core/host";
import { toasts } from "../core/toasts.svelte";
import { UpdateFlow, type CheckResult, type UpdateHandle, type UpdateMode, type UpdateState } from "./updateFlow";

class UpdateStore implements UpdateState {
  mode: UpdateMode | null = $state(null);
  available: string | null = $state(null);
  installing = $state(false);
  progress = $state(0);
  update: UpdateHandle | null = $state(null);

  private readonly flow = new UpdateFlow(this, { isHost, invoke, listen }, toasts);

  /** What this copy's updater does (asked of the host once; sets `mode`). */
  loadMode(): Promise<UpdateMode> {
    return this.flow.mode();
  }

  /** "available" | "latest" | "error"; outside the host always "latest". Silent. */
  check(): Promise<CheckResult> {
    return this.flow.check();
  }

  /** The check of the settings' button: a failure or "nothing new" is said in a toast. */
  checkAndTell(): Promise<CheckResult> {
    return this.flow.checkAndTell();
  }

  /** Downloads, verifies and installs the found update, then relaunches; one at a time. */
  install(): Promise<void> {
    return this.flow.install();
  }
}

export const updateStore = new UpdateStore();
