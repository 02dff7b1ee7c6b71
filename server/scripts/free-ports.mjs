// Prints N loopback ports, one a line, that are free for both TCP and UDP right now (each held open
// until all are found, so the N differ). Used by the scripts that start several services at once.
import dgram from "node:dgram";
import net from "node:net";

const count = Number(process.argv[2] ?? "1");
if (!Number.isInteger(count) || count < 1 || count > 200) {
  console.error("free-ports: give a count from 1 to 200");
  process.exit(2);
}

function tcp() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => resolve(srv));
  });
}

function udp(port) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket("udp4");
    sock.once("error", () => resolve(null));
    sock.bind(port, "127.0.0.1", () => resolve(sock));
  });
}

const held = [];
const ports = [];
for (let tries = 0; ports.length < count && tries < count * 20; tries++) {
  const srv = await tcp();
  const port = srv.address().port;
  held.push(srv);
  const sock = await udp(port);
  if (!sock) continue;
  held.push(sock);
  ports.push(port);
}
for (const h of held) h.close();
if (ports.length < count) {
  console.error("free-ports: not enough free ports");
  process.exit(1);
}
console.log(ports.join("\n"));
