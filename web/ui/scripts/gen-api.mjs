// Regenerates src/api/schema.d.ts from the API description. When the built program is found
// (CORVANE_BIN, default ../../build/corvane), it is started on a free loopback port with a
// throw-away data folder and its /openapi.json is saved to openapi.json first; otherwise the
// committed openapi.json is used as it is.
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, waitForServer } from './serve-util.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const uiDir = resolve(here, '..')
const bin = resolve(uiDir, process.env.CORVANE_BIN ?? '../../build/corvane')
const saved = join(uiDir, 'openapi.json')

if (existsSync(bin)) {
  const port = await freePort()
  const dataDir = mkdtempSync(join(tmpdir(), 'corvane-openapi-'))
  const child = spawn(bin, ['serve', '--port', String(port)], {
    env: { ...process.env, APP_DATA_DIR: dataDir },
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  try {
    const base = `http://127.0.0.1:${port}`
    await waitForServer(base, child)
    const res = await fetch(`${base}/openapi.json`)
    if (!res.ok) throw new Error(`/openapi.json answered ${res.status}`)
    writeFileSync(saved, JSON.stringify(await res.json(), null, 2) + '\n')
    console.log(`gen:api: saved ${saved} from ${bin}`)
  } finally {
    const exited = new Promise((r) => child.once('exit', r))
    child.kill('SIGTERM')
    await exited
    rmSync(dataDir, { recursive: true, force: true })
  }
} else {
  console.log(`gen:api: ${bin} not found, using the saved ${saved}`)
}

execFileSync(
  process.execPath,
  [join(uiDir, 'node_modules/openapi-typescript/bin/cli.js'), saved, '-o', join(uiDir, 'src/api/schema.d.ts')],
  { stdio: 'inherit' },
)
