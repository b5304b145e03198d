// A throw-away PostgreSQL server for the browser tests: initdb and postgres
// from the Debian package (/usr/lib/postgresql/<version>/bin) in a folder of
// the test's, on a free loopback port only, with a random password for its
// superuser. The server refuses to run as root: under root it runs as
// "nobody", the folder handed to that user. Every wait is bounded.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { freePort, waitFor } from "./support.mjs";

function serverPrograms() {
  const root = "/usr/lib/postgresql";
  const versions = (fs.existsSync(root) ? fs.readdirSync(root) : [])
    .filter((v) => fs.existsSync(path.join(root, v, "bin", "postgres")))
    .sort((a, b) => Number(a) - Number(b));
  if (versions.length === 0) throw new Error(`no PostgreSQL server under ${root} (package postgresql)`);
  return path.join(root, versions.at(-1), "bin");
}

// startPostgres(start): the server runs as a child of start (see
// processes() in support.mjs), so the test's stopAll() ends it; its folder
// is a temporary one of its own, which remove() removes once it has ended.
// createDatabase(name) gives a new database's URL.
export async function startPostgres(start) {
  const bin = serverPrograms();
  const password = randomBytes(12).toString("hex");
  const asRoot = process.getuid() === 0;
  const asServerUser = (argv) => (asRoot ? ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", ...argv] : argv);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-postgres-"));
  const pwfile = path.join(dir, "pw");
  fs.writeFileSync(pwfile, `${password}\n`, { mode: 0o600 });
  if (asRoot) {
    const [uid, gid] = ["-u", "-g"].map((flag) => Number(execFileSync("id", [flag, "nobody"], { encoding: "utf8" })));
    fs.chownSync(dir, uid, gid);
    fs.chownSync(pwfile, uid, gid);
  }
  const [initdb, ...initArgs] = asServerUser([path.join(bin, "initdb"), "-D", path.join(dir, "data"), "-U", "postgres",
    `--pwfile=${pwfile}`, "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"]);
  execFileSync(initdb, initArgs, { stdio: "pipe", timeout: 120000 });
  fs.rmSync(pwfile);
  const port = await freePort();
  const [program, ...args] = asServerUser([path.join(bin, "postgres"), "-D", path.join(dir, "data"),
    "-c", "listen_addresses=127.0.0.1", "-c", `port=${port}`, "-c", "unix_socket_directories=", "-c", "fsync=off",
    "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=40", "-c", "shared_buffers=16MB"]);
  const server = start("postgres", [program, ...args], {});
  await waitFor("PostgreSQL", () => server.stderr().includes("database system is ready to accept connections"), 60000,
                () => `: ${server.stderr()}`);
  const url = (database) => `postgres://postgres:${password}@127.0.0.1:${port}/${database}`;
  return {
    createDatabase(name) {
      execFileSync(path.join(bin, "createdb"), [name], {
        stdio: "pipe", timeout: 60000,
        env: { ...process.env, PGPASSWORD: password, PGHOST: "127.0.0.1", PGPORT: String(port), PGUSER: "postgres" },
      });
      return url(name);
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }),
  };
}
