// Window-wide rules of the page: no native context menu anywhere, and files may only be dropped on the
// chat area (elements marked `data-chat-drop`), so a stray drop never navigates the page.

function inDropZone(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("[data-chat-drop]") !== null;
}

/** Installs the listeners; returns the function that removes them. */
export function installWindowGuards(win: Window = window): () => void {
  const onContextMenu = (e: Event): void => e.preventDefault();
  const onDragOver = (e: DragEvent): void => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = inDropZone(e.target) ? "copy" : "none";
  };
  const onDrop = (e: DragEvent): void => {
    if (!inDropZone(e.target)) e.preventDefault();
  };
  win.addEventListener("contextmenu", onContextMenu, true);
  win.addEventListener("dragover", onDragOver);
  win.addEventListener("drop", onDrop);
  return () => {
    win.removeEventListener("contextmenu", onContextMenu, true);
    win.removeEventListener("dragover", onDragOver);
    win.removeEventListener("drop", onDrop);
  };
}
