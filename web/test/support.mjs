// What the browser tests share: waiting for a condition, a free loopback
// port, child processes whose output goes to files, and a proxy that can cut
// every connection at once.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

export async function waitFor(what, check, timeoutMs, describe = () => "") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${await describe()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// processes(() => folder): start(name, argv, env, input) runs a child in
// that folder with its standard output and error kept in files (a busy child
// never blocks on a full pipe), ended with SIGTERM and, after a bounded wait,
// SIGKILL; stopAll() ends the ones still running.
export function processes(folder) {
  const running = new Set();
  function start(name, argv, env, input) {
    const root = folder();
    const out = path.join(root, `${name}.out`);
    const err = path.join(root, `${name}.err`);
    const outFd = fs.openSync(out, "w");
    const errFd = fs.openSync(err, "w");
    const child = spawn(argv[0], argv.slice(1), {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: [input === undefined ? "ignore" : "pipe", outFd, errFd],
    });
    fs.closeSync(outFd);
    fs.closeSync(errFd);
    if (input !== undefined) child.stdin.end(input);
    const exited = new Promise((resolve) => {
      child.once("exit", (code, signal) => resolve(code ?? signal));
      child.once("error", (error) => resolve(String(error)));  // not started at all
    });
    const proc = {
      stdout: () => fs.readFileSync(out, "utf8"),
      stderr: () => fs.readFileSync(err, "utf8"),
      // The exit status, or null when it has not ended within timeoutMs.
      async wait(timeoutMs) {
        let timer;
        const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
        try {
          return await Promise.race([exited, late]);
        } finally {
          clearTimeout(timer);
        }
      },
      async stop() {
        running.delete(proc);
        if (child.exitCode !== null || child.signalCode !== null) return;
        child.kill("SIGTERM");
        if ((await proc.wait(5000)) === null) {
          child.kill("SIGKILL");
          await proc.wait(5000);
        }
      },
    };
    running.add(proc);
    return proc;
  }
  async function stopAll() {
    for (const proc of [...running]) await proc.stop();
  }
  return { start, stopAll };
}

// Forwards loopback connections to a port; cut() ends every one at once,
// both ways, while new connections keep being forwarded.
export async function startProxy(targetPort) {
  const pairs = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    cut() {
      for (const { client, upstream } of pairs) {
        client.resetAndDestroy();
        upstream.resetAndDestroy();
      }
      pairs.clear();
    },
    close: () => new Promise((resolve) => { server.close(resolve); for (const p of pairs) { p.client.destroy(); p.upstream.destroy(); } }),
  };
}
