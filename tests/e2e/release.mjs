// What a release needs in the end-to-end tests: a minisign key pair made for the run with the
// real minisign tool, signatures of artifacts, and a loopback release server that serves the
// feed and the artifact and records what it was asked for.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const FEED_PATH = '/kelvorane-node-ui/releases/latest/download/latest.json';
export const ARTIFACT_NAME = 'kelvorane-node-ui';
export const artifactPath = (version) => `/kelvorane-node-ui/releases/download/v${version}/${ARTIFACT_NAME}`;

// A folder of the test's own, removed by `remove()`.
export async function tempDir(prefix = 'kel-e2e-release-') {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fsp.rm(dir, { recursive: true, force: true }) };
}

// A password-less key pair (CI has no input to type one). minisign runs with the key folder as
// its home, so nothing of the real home is read or written.
export async function makeKeyPair(dir) {
  const pub = path.join(dir, 'release.pub');
  const sec = path.join(dir, 'release.key');
  const env = { HOME: dir, PATH: '/usr/bin:/bin' };
  await run('minisign', ['-G', '-W', '-p', pub, '-s', sec], { env });
  return {
    // The compiled-in form: Base64 of the whole public-key file.
    publicKey: fs.readFileSync(pub).toString('base64'),
    // The signature file's text for `file`, prehashed, with `trustedComment`.
    async sign(file, trustedComment) {
      const signature = `${file}.minisig`;
      await run('minisign', ['-S', '-H', '-s', sec, '-m', file, '-x', signature, '-t', trustedComment], { env });
      return fs.readFileSync(signature, 'utf8');
    },
  };
}

// The release server. Set `feed` (an object served as JSON, a string served as it is, or null
// for 404) and `artifacts` ({path: Buffer}) before the application asks; `requests` lists
// the paths asked for, in order.
export async function startReleaseServer() {
  const server = {
    feed: null,
    artifacts: {},
    requests: [],
    url: (p) => `http://127.0.0.1:${server.port}${p}`,
  };
  const httpServer = http.createServer((req, res) => {
    server.requests.push(req.url);
    if (req.method === 'GET' && req.url === FEED_PATH && server.feed !== null) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(typeof server.feed === 'string' ? server.feed : JSON.stringify(server.feed));
    } else if (req.method === 'GET' && Object.hasOwn(server.artifacts, req.url)) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(server.artifacts[req.url]);
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(0, '127.0.0.1', resolve);
  });
  server.port = httpServer.address().port;
  server.close = () =>
    new Promise((resolve) => {
      httpServer.closeAllConnections();
      httpServer.close(() => resolve());
    });
  return server;
}

// A feed that offers `version` for our platform.
export function feedFor(server, { version, notes = `Release ${version}`, signature }) {
  return {
    version,
    notes,
    pub_date: '2025-01-31T12:00:00Z',
    platforms: {
      'linux-x86_64': { url: server.url(artifactPath(version)), signature: Buffer.from(signature).toString('base64') },
    },
  };
}
