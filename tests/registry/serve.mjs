// A local npm registry for the install tests: verdaccio with no uplinks, listening on a free
// loopback port, holding the fake node program published at the versions asked for. It can
// never reach another registry: it knows none.
//
//   node serve.mjs <work folder> <version>...
//
// Prints "READY <registry address>" on standard output once every version is published, and
// runs until its standard input ends (the test that started it closed the pipe or died).
import { execFile } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [work, ...versions] = process.argv.slice(2);
if (!work) {
  process.stderr.write("usage: serve.mjs <work folder> <version>...\n");
  process.exit(2);
}

const { runServer } = await import(path.join(here, "..", "node_modules", "verdaccio", "build", "index.js"));

fs.mkdirSync(path.join(work, "storage"), { recursive: true });
const configuration = {
  self_path: work,
  storage: path.join(work, "storage"),
  auth: { htpasswd: { file: path.join(work, "htpasswd"), max_users: 10 } },
  uplinks: {},
  packages: { "**": { access: "$all", publish: "$authenticated" } },
  web: { enable: false },
  log: { type: "file", path: path.join(work, "verdaccio.log"), level: "warn" },
  publish: { allow_offline: true },
};
// JSON is YAML too, the configuration format the registry expects.
const configFile = path.join(work, "config.yaml");
fs.writeFileSync(configFile, JSON.stringify(configuration));

const app = await runServer(configFile);
const server = await new Promise((resolve, reject) => {
  const s = app.listen(0, "127.0.0.1", () => resolve(s));
  s.on("error", reject);
});
const registry = `http://127.0.0.1:${server.address().port}/`;

// A user of this registry, for publishing.
function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}
const user = await request("PUT", `${registry}-/user/org.couchdb.user:publisher`, {
  name: "publisher",
  password: "publisher-password",
});
const token = JSON.parse(user.text).token;
if (!token) throw new Error(`no token from the registry: ${user.status} ${user.text}`);

const host = registry.replace(/^http:/, "");
const npmrc = path.join(work, "publisher.npmrc");
fs.writeFileSync(npmrc, `registry=${registry}\n${host}:_authToken=${token}\n`);

// Every npm setting comes from here: the publisher's file, its own cache, this registry.
const npmEnv = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_config_/i.test(name)));
Object.assign(npmEnv, {
  npm_config_userconfig: npmrc,
  npm_config_globalconfig: path.join(work, "no-global.npmrc"),
  npm_config_cache: path.join(work, "npm-cache"),
  npm_config_registry: registry,
  npm_config_update_notifier: "false",
  npm_config_audit: "false",
  npm_config_fund: "false",
});

const source = path.join(here, "..", "fake-node", "package");
for (const version of versions) {
  const copy = path.join(work, "publish", version);
  fs.cpSync(source, copy, { recursive: true, dereference: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(copy, "package.json"), "utf8"));
  manifest.version = version;
  fs.writeFileSync(path.join(copy, "package.json"), JSON.stringify(manifest, null, 2) + "\n");
  // Asynchronously: the registry answering npm runs in this same process.
  await new Promise((resolve, reject) =>
    execFile("npm", ["publish", "--tag", "latest", "--loglevel=error"], { cwd: copy, env: npmEnv }, (error, _out, err) =>
      error ? reject(new Error(`npm publish ${version} failed: ${err}`)) : resolve(),
    ),
  );
}

process.stdout.write(`READY ${registry}\n`);
process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
process.stdin.on("error", () => process.exit(0));
