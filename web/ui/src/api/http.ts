// The HTTP side of the API client: requests typed against the route table `paths` that
// `npm run gen:api` writes from the server's API description. A route the server no longer has, a
// method it does not answer, a missing path parameter, an unknown query member, a wrong request
// body or a use of an answer member that is gone fails the type check.
// Every request goes to the page's own origin (the server's loopback guard accepts exactly that),
// answers the parsed body, and fails with an ApiError whose `message` is the text to show the user:
// the server's own `detail` words, or a sentence for an unreachable server.
import type { components, paths } from './schema'

export const API_BASE = '/api/v1/checkers'

export const UNREACHABLE_TEXT = '无法连接到 Corvane 服务，请确认程序仍在运行后重试。'

export class ApiError extends Error {
  /** HTTP status, 0 when no answer came back. */
  readonly status: number
  /** The server's `detail` (text, or the list of a 422 answer), when there was one. */
  readonly detail: unknown

  constructor(status: number, message: string, detail?: unknown) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.detail = detail
  }

  get unreachable(): boolean {
    return this.status === 0
  }
}

function locText(loc: unknown): string {
  if (!Array.isArray(loc)) return String(loc ?? '')
  return loc.filter((part) => part !== 'body' && part !== 'query' && part !== 'path').join('.') || loc.join('.')
}

/** The words shown for a failed answer: `detail` as the server wrote it; a 422 list one entry per input. */
export function errorText(status: number, body: unknown): string {
  const detail = (body as { detail?: unknown } | null)?.detail
  if (Array.isArray(detail)) {
    const parts = detail.map((issue: components['schemas']['ValidationIssue'] | unknown) => {
      const { loc, msg } = (issue ?? {}) as { loc?: unknown; msg?: unknown }
      const where = locText(loc)
      return where ? `${where}: ${String(msg ?? '')}` : String(msg ?? '')
    })
    return `请求参数有误（${status}）：${parts.join('；')}`
  }
  if (typeof detail === 'string' && detail) return detail
  if (status === 403) return '请求被服务拒绝（403）'
  return `服务返回错误（HTTP ${status}）`
}

/** The text to show for any failure caught in the UI. */
export function describeError(err: unknown): string {
  if (err instanceof ApiError) return err.message
  if (err instanceof Error && err.message) return `页面出错：${err.message}`
  return '页面出错，请重试。'
}

// ---- The route table, seen from below API_BASE ------------------------------------------------

export type Method = 'get' | 'post' | 'put' | 'delete'

/** A route as `paths` names it, without the API_BASE in front: "/tasks/{task_id}". */
export type ApiRoute = keyof paths extends infer P ? (P extends `${typeof API_BASE}${infer R}` ? R : never) : never

type PathItem<R extends ApiRoute> = paths[`${typeof API_BASE}${R}` & keyof paths]

/** The routes that answer method `M`. */
export type RouteWith<M extends Method> = {
  [R in ApiRoute]: PathItem<R>[M] extends { responses: object } ? R : never
}[ApiRoute]

/** The generated operation of a route and method. */
export type Operation<M extends Method, R extends RouteWith<M>> = NonNullable<PathItem<R>[M]>

/** The body of an operation's 200 answer. */
export type Answer<O> = O extends { responses: { 200: { content: { 'application/json': infer B } } } } ? B : never

type Params<O> = O extends { parameters: infer X } ? X : never

/**
 * Query members by the names the route declares. Values are the page's own texts (a filter's select
 * or search box): the server checks them and its 422 words reach the user; null or undefined
 * leaves a member out.
 */
type Query<Q> = { [K in keyof Q]: Widen<Q[K]> | null }
type Widen<T> = T extends string ? string : T

type PathMember<O> = Params<O> extends { path: infer X } ? { path: X } : { path?: undefined }
type QueryMember<O> =
  Params<O> extends { query: infer Q }
    ? { query: Query<Q> }
    : Params<O> extends { query?: infer Q }
      ? [NonNullable<Q>] extends [never]
        ? { query?: undefined }
        : { query?: Query<NonNullable<Q>> }
      : { query?: undefined }
type BodyMember<O> = O extends { requestBody: { content: { 'application/json': infer B } } } ? { body: B } : { body?: undefined }

/** What a request of an operation carries: its path parameters, query members and JSON body. */
export type CallOptions<O> = PathMember<O> & QueryMember<O> & BodyMember<O> & { signal?: AbortSignal }

/** The options argument, optional when the operation needs none. */
type OptionsArg<O> = {} extends CallOptions<O> ? [options?: CallOptions<O>] : [options: CallOptions<O>]

/** The query members a route declares, for a caller that builds them up. */
export type RouteQuery<M extends Method, R extends RouteWith<M>> = NonNullable<CallOptions<Operation<M, R>>['query']>

interface LooseOptions {
  path?: Record<string, string>
  query?: Record<string, string | number | boolean | null | undefined>
  body?: unknown
  signal?: AbortSignal
}

// ---- URLs and requests ---------------------------------------------------------------------------

/** A path below API_BASE with its query; absent (null or undefined) members are left out. */
export function buildUrl(path: string, query?: LooseOptions['query']): string {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null) params.set(key, String(value))
  }
  const qs = params.toString()
  return `${API_BASE}${path}${qs ? `?${qs}` : ''}`
}

/** The route with each `{name}` replaced by its path parameter, encoded as one path segment. */
function fillRoute(route: string, params: Record<string, string> | undefined): string {
  return route.replace(/\{([^}]+)\}/g, (_, name: string) => {
    const value = params?.[name]
    if (value === undefined) throw new Error(`missing path parameter ${name}`)
    return encodeURIComponent(value)
  })
}

function looseUrl(route: string, options: LooseOptions | undefined): string {
  return buildUrl(fillRoute(route, options?.path), options?.query)
}

/** Where a GET of a route goes, for a link or a download rather than a request. */
export function routeUrl<R extends RouteWith<'get'>>(route: R, ...[options]: OptionsArg<Operation<'get', R>>): string {
  return looseUrl(route, options as LooseOptions | undefined)
}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text()
  if (!text) return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

/** One request of a route; answers the 200 body as the route describes it. */
export async function request<M extends Method, R extends RouteWith<M>>(
  method: M,
  route: R,
  ...[options]: OptionsArg<Operation<M, R>>
): Promise<Answer<Operation<M, R>>> {
  const loose = options as LooseOptions | undefined
  const init: RequestInit = { method: method.toUpperCase(), signal: loose?.signal, headers: { Accept: 'application/json' } }
  if (loose?.body !== undefined) {
    init.body = JSON.stringify(loose.body)
    init.headers = { ...init.headers, 'Content-Type': 'application/json' }
  }
  const url = looseUrl(route, loose)
  let res: Response
  try {
    res = await fetch(url, init)
  } catch (err) {
    if ((err as { name?: string })?.name === 'AbortError') throw err
    throw new ApiError(0, UNREACHABLE_TEXT)
  }
  const body = await readBody(res).catch(() => null)
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, body), (body as { detail?: unknown })?.detail)
  return body as Answer<Operation<M, R>>
}

export interface PutHandle<T> {
  promise: Promise<T>
  abort: () => void
}

/**
 * PUT of one file's raw bytes to a route, with upload progress (fetch reports none, so this uses
 * XHR). `onProgress` gets the bytes sent so far. An abort rejects with an ApiError of status -1.
 */
export function putFile<R extends RouteWith<'put'>>(
  route: R,
  options: CallOptions<Operation<'put', R>>,
  file: Blob,
  onProgress?: (sent: number) => void,
): PutHandle<Answer<Operation<'put', R>>> {
  type T = Answer<Operation<'put', R>>
  const xhr = new XMLHttpRequest()
  const promise = new Promise<T>((resolve, reject) => {
    xhr.open('PUT', looseUrl(route, options as LooseOptions))
    xhr.setRequestHeader('Content-Type', 'application/octet-stream')
    xhr.upload.onprogress = (event) => onProgress?.(event.loaded)
    xhr.onload = () => {
      let body: unknown = null
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null
      } catch {
        body = xhr.responseText
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress?.(file.size)
        resolve(body as T)
      } else {
        reject(new ApiError(xhr.status, errorText(xhr.status, body), (body as { detail?: unknown })?.detail))
      }
    }
    xhr.onerror = () => reject(new ApiError(0, UNREACHABLE_TEXT))
    xhr.onabort = () => reject(new ApiError(-1, '上传已取消'))
    xhr.send(file)
  })
  return { promise, abort: () => xhr.abort() }
}
