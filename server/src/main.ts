// Entry point: reads the settings, starts the server, prints "ready <url>" once it accepts requests,
// and stops cleanly on SIGTERM / SIGINT.
import { createApp } from "./app.ts";
import { ConfigError, loadConfig } from "./config.ts";

async function main(): Promise<void> {
  let config;
  try {
    config = loadConfig(process.argv.slice(2));
  } catch (err) {
    if (err instanceof ConfigError) {
      console.error(`kelvra-server: ${err.message}`);
      process.exit(2);
    }
    throw err;
  }
  let app;
  try {
    app = await createApp(config);
  } catch (err) {
    // e.g. the database refusing the connection; its messages never carry the address's password
    console.error(`kelvra-server: cannot start: ${err instanceof Error ? err.message : String(err)}`);
    process.exit(1);
  }
  app.server.on("error", (err) => {
    console.error(`kelvra-server: cannot listen on ${config.host}:${config.port}: ${err.message}`);
    process.exit(1);
  });
  app.server.listen(config.port, config.host, () => {
    const addr = app.server.address();
    const port = typeof addr === "object" && addr ? addr.port : config.port;
    const host = config.host.includes(":") ? `[${config.host}]` : config.host;
    console.log(`data folder: ${config.dataDir}`);
    console.log(`LiveKit: ${config.livekitUrl}`);
    if (app.firstAdminPassword) {
      console.log(`first administrator created: user "admin", temporary password ${app.firstAdminPassword} (shown once; change it at first sign-in)`);
    } else if (app.adminCreated) {
      console.log(`first administrator created: user "admin", password from KELVRA_ADMIN_PASSWORD`);
    } else {
      console.log(`existing data: sign in with an existing account (the first administrator is "admin")`);
    }
    console.log(`ready http://${host}:${port}`);
  });
  let stopping = false;
  const stop = (signal: string) => {
    if (stopping) return;
    stopping = true;
    console.error(`kelvra-server: ${signal}, stopping`);
    app.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 3000).unref();
  };
  process.on("SIGTERM", () => stop("SIGTERM"));
  process.on("SIGINT", () => stop("SIGINT"));
}

void main();
