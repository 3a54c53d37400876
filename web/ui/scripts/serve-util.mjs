// Helpers for starting `corvane serve` from scripts and tests: a free loopback port and a wait
// until the server answers.
import { createServer } from 'node:net'

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

export async function waitForServer(base, child, budgetMs = 30_000) {
  const deadline = Date.now() + budgetMs
  let exited = null
  child.once('exit', (code, signal) => {
    exited = `exited with ${code ?? signal}`
  })
  while (Date.now() < deadline) {
    if (exited) throw new Error(`corvane serve ${exited} before it answered`)
    try {
      const res = await fetch(`${base}/`, { signal: AbortSignal.timeout(1000) })
      if (res.ok) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error(`corvane serve did not answer at ${base} within ${budgetMs} ms`)
}
