// @vitest-environment node
// The API client against a small loopback HTTP server that answers like `corvane serve` does.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createServer, type IncomingMessage, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { api, ApiError, buildUrl, describeError, errorText, reportDownloadUrl, UNREACHABLE_TEXT } from '../../src/api/client'
import { request } from '../../src/api/http'

interface Seen {
  method: string
  url: string
  contentType: string | undefined
  body: string
}

let server: Server
let base = ''
const realFetch = globalThis.fetch
const seen: Seen[] = []

function readAll(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => resolve(body))
  })
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const body = await readAll(req)
    seen.push({ method: req.method!, url: req.url!, contentType: req.headers['content-type'], body })
    const send = (status: number, value: unknown, raw = false) => {
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(raw ? String(value) : JSON.stringify(value))
    }
    const path = req.url!.split('?')[0]
    if (path === '/api/v1/checkers/tasks' && req.method === 'GET') return send(200, { items: [], total: 0 })
    if (path === '/api/v1/checkers/tasks' && req.method === 'POST')
      return send(422, {
        detail: [
          { loc: ['body', 'config_path'], msg: 'config_path not found or not a file' },
          { loc: ['body', 'dataset_path'], msg: 'dataset_path not found or not a directory' },
        ],
      })
    if (path.endsWith('/status')) return send(404, { detail: 'task not found' })
    if (path === '/api/v1/checkers/config-preview') return send(500, { detail: 'config parse failed: bad token' })
    if (path === '/api/v1/checkers/runtime-options') return send(200, { use_crypto_default: true })
    if (path === '/api/v1/checkers/browser-upload-sessions') return send(200, { session_id: 'a'.repeat(32) })
    if (path.endsWith('/report')) return send(502, '<html>bad gateway</html>', true)
    return send(404, { detail: 'not found' })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  // The client asks relative to the page's origin; here that origin is the test server.
  vi.stubGlobal('fetch', (url: string, init?: RequestInit) => realFetch(base + url, init))
})

afterAll(async () => {
  vi.unstubAllGlobals()
  await new Promise((r) => server.close(r))
})

describe('API client', () => {
  it('builds query strings without absent values', () => {
    expect(buildUrl('/tasks', { limit: 20, offset: 0, x: null, y: undefined })).toBe('/api/v1/checkers/tasks?limit=20&offset=0')
    expect(buildUrl('/config-preview', { path: '/a b/清单.json', use_crypto: false })).toBe(
      '/api/v1/checkers/config-preview?path=%2Fa+b%2F%E6%B8%85%E5%8D%95.json&use_crypto=false',
    )
    expect(reportDownloadUrl('t/1', true)).toBe('/api/v1/checkers/tasks/t%2F1/report/download?encrypted=true')
  })

  it('answers parsed bodies and unwraps the members the views use', async () => {
    expect(await api.listTasks(50, 100)).toEqual({ items: [], total: 0 })
    expect(seen.at(-1)!.url).toBe('/api/v1/checkers/tasks?limit=50&offset=100')
    expect(await api.runtimeOptions()).toEqual({ use_crypto_default: true })
    expect(await api.createUploadSession()).toBe('a'.repeat(32))
    expect(seen.at(-1)!.method).toBe('POST')
  })

  it('puts each path parameter in as one encoded segment', async () => {
    await api.clearUploadArea('s/1', 'dataset').catch(() => null)
    expect(seen.at(-1)).toMatchObject({ method: 'DELETE', url: '/api/v1/checkers/browser-upload-sessions/s%2F1/dataset' })
    await api.compareTasks('t 1', 'b?').catch(() => null)
    expect(seen.at(-1)!.url).toBe('/api/v1/checkers/tasks/t%201/compare?with=b%3F')
  })

  it('sends a JSON body and turns a 422 list into one line per input', async () => {
    const err = await api.createTask({ config_path: '/x', dataset_path: '/y', use_crypto: null }).catch((e) => e)
    expect(seen.at(-1)!.contentType).toBe('application/json')
    expect(JSON.parse(seen.at(-1)!.body)).toEqual({ config_path: '/x', dataset_path: '/y', use_crypto: null })
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(422)
    expect(err.message).toBe(
      '请求参数有误（422）：config_path: config_path not found or not a file；dataset_path: dataset_path not found or not a directory',
    )
  })

  it.each([
    ['status of an unknown task', () => api.getTaskStatus('nope'), 404, 'task not found'],
    ['a manifest that does not load', () => api.configPreview('/m.json', null), 500, 'config parse failed: bad token'],
    ['an answer that is not JSON', () => api.getReport('t'), 502, '服务返回错误（HTTP 502）'],
  ])('fails with the server words: %s', async (_, call, status, message) => {
    const err = await call().catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(status)
    expect(err.message).toBe(message)
    expect(describeError(err)).toBe(message)
  })

  it('says the server is unreachable when nothing listens', async () => {
    const closed = createServer()
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', () => r()))
    const port = (closed.address() as AddressInfo).port
    await new Promise((r) => closed.close(r))
    vi.stubGlobal('fetch', (url: string, init?: RequestInit) => realFetch(`http://127.0.0.1:${port}${url}`, init))
    try {
      const err = await api.listTasks(20, 0).catch((e) => e)
      expect(err).toBeInstanceOf(ApiError)
      expect(err.unreachable).toBe(true)
      expect(err.message).toBe(UNREACHABLE_TEXT)
    } finally {
      vi.stubGlobal('fetch', (url: string, init?: RequestInit) => realFetch(base + url, init))
    }
  })
})

describe('errorText', () => {
  it.each([
    [403, { detail: 'origin not allowed' }, 'origin not allowed'],
    [403, null, '请求被服务拒绝（403）'],
    [413, { detail: '数据集总大小不能超过 10 字节' }, '数据集总大小不能超过 10 字节'],
    [422, { detail: [{ loc: ['query', 'limit'], msg: 'ensure this value is less than or equal to 200' }] }, '请求参数有误（422）：limit: ensure this value is less than or equal to 200'],
    [500, { detail: '' }, '服务返回错误（HTTP 500）'],
  ])('%i %j', (status, body, text) => expect(errorText(status, body)).toBe(text))
})

// Calls that no longer match the route table fail the type check (`vue-tsc`); never run.
export function callsTheRouteTableRefuses() {
  // @ts-expect-error a route the server does not have
  void request('get', '/tasks/{task_id}/nothing', { path: { task_id: 'x' } })
  // @ts-expect-error a method the route does not answer
  void request('put', '/tasks')
  // @ts-expect-error a path parameter left out
  void request('get', '/tasks/{task_id}')
  // @ts-expect-error a query member the route does not declare
  void request('get', '/tasks', { query: { page: 1 } })
  // @ts-expect-error a body without a member the route requires
  void request('post', '/tasks', { body: { config_path: '/m.json', use_crypto: null } })
  // @ts-expect-error an answer member the route does not have
  void request('get', '/runtime-options').then((r) => r.upload_limit)
}
