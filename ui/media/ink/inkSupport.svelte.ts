// What this desktop does with the ink over the local user's shares (see support.ts): whether drawing
// on them is unavailable, and whether their pictures carry the ink. Set by inkHost inside the
// desktop host; elsewhere drawing stays available and the pictures carry none.
class InkDesktop {
  unavailable = $state(false);
  inPicture = $state(false);
}

export const inkDesktop = new InkDesktop();
