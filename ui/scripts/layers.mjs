// Checks the import direction between the UI's layers: a module imports only from its own layer and
// the layers below it. Exits non-zero and lists every import that goes up or sideways.
import fs from "node:fs";
import path from "node:path";

// Layer → the layers it may import (besides itself).
const BELOW = {
  core: [],
  community: ["core"],
  account: ["community", "core"],
  chat: ["community", "core"],
  media: ["community", "core"],
  admin: ["community", "core"],
  app: ["account", "chat", "media", "admin", "community", "core"],
};
const SHARED = new Set(["assets"]); // style sheets and pictures, open to every layer

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const importRe = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.mock\(\s*|\bimport\.meta\.glob\w*\(\s*\[?\s*)["'`](\.{1,2}\/[^"'`]+)["'`]/g;

function* files(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else if (/\.(ts|js|svelte)$/.test(e.name)) yield p;
  }
}

const bad = [];
for (const layer of Object.keys(BELOW)) {
  const dir = path.join(root, layer);
  if (!fs.existsSync(dir)) continue;
  for (const file of files(dir)) {
    const text = fs.readFileSync(file, "utf8");
    for (const m of text.matchAll(importRe)) {
      const target = path.relative(root, path.resolve(path.dirname(file), m[1])).split(path.sep)[0];
      if (target === layer || SHARED.has(target) || BELOW[layer].includes(target)) continue;
      bad.push(`${path.relative(root, file)}: "${m[1]}" (${layer} → ${target})`);
    }
  }
}
for (const dir of fs.readdirSync(root, { withFileTypes: true })) {
  if (!dir.isDirectory() || dir.name in BELOW || SHARED.has(dir.name) || ["node_modules", "dist", "scripts"].includes(dir.name)) continue;
  if (dir.name.startsWith(".")) continue;
  bad.push(`${dir.name}/: a folder outside the layers (add it to scripts/layers.mjs)`);
}
if (bad.length) {
  console.error("ui: imports against the layer order (app → account, chat, media, admin → community → core):");
  for (const b of bad) console.error("  " + b);
  process.exit(1);
}
console.log("ui: layer imports ok");
