// Whether drawing on the local user's shares is unavailable on this desktop (see support.ts). Set by
// inkHost inside the desktop host; elsewhere it stays available.
class InkDesktop {
  unavailable = $state(false);
}

export const inkDesktop = new InkDesktop();
