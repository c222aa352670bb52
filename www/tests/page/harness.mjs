// Shared pieces of the page tests: a static server for dist/ on loopback, Debian's Chromium,
// and a stand-in for the program's bindings that answers with envelopes.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const distDir = resolve(fileURLToPath(new URL('../../dist', import.meta.url)))
export const PAGE_PATH = '/www/dist/'

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.map': 'application/json',
}

// Serves dist/ under /www/dist/ as the program does, on 127.0.0.1 and a free port.
export async function startServer() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (!url.pathname.startsWith(PAGE_PATH)) {
      res.writeHead(404).end()
      return
    }
    let rel = decodeURIComponent(url.pathname.slice(PAGE_PATH.length)) || 'index.html'
    const file = normalize(join(distDir, rel))
    if (!file.startsWith(distDir + '/')) {
      res.writeHead(404).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}${PAGE_PATH}`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.()
        server.close(() => ok())
      }),
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// The program's bindings as the page sees them. Runs inside the page before its scripts, at every
// load; the world lives in sessionStorage so it survives the reload after a Hovana sign-in.
// Tests change it through window.__fake.
export function fakeProgram(seed) {
  const KEY = '__velmoraFake'
  const CALLS = '__velmoraCalls'
  if (sessionStorage.getItem(KEY) === null) {
    sessionStorage.setItem(KEY, JSON.stringify(seed))
    sessionStorage.setItem(CALLS, '[]')
  }
  const load = () => JSON.parse(sessionStorage.getItem(KEY))
  const save = (s) => sessionStorage.setItem(KEY, JSON.stringify(s))
  const record = (name, args) => {
    const calls = JSON.parse(sessionStorage.getItem(CALLS))
    calls.push({ name, args })
    sessionStorage.setItem(CALLS, JSON.stringify(calls))
  }
  const ok = (data = null) => ({ message: '', data })
  const fail = (message) => ({ message, data: null })

  const bdEntry = (dir, e) => ({
    FsID: e.id, AppID: 0, Path: (dir === '/' ? '' : dir) + '/' + e.name, Filename: e.name, Ctime: 1700000000,
    Mtime: 1700000000, MD5: e.dir ? '' : 'md5-' + e.id, BlockList: null, Size: e.size ?? 0, Isdir: Boolean(e.dir),
    Ifhassubdir: false, PreBase: '', Parent: null, Children: null,
  })
  const hvFile = (parent, f) => ({
    kind: f.dir ? 'drive#folder' : 'drive#file', id: f.id, parent_id: parent, name: f.name,
    size: String(f.size ?? 0), hash: f.dir ? '' : 'HASH' + f.id, Children: null, Preview: { Name: '', FileID: '' },
  })

  const ops = {
    async goBdLogin() {},
    async goHvLogin() {},
    async goBdWho() {
      const s = load()
      return ok(s.bd ?? { uid: 0, name: '', sex: '', age: 0, bduss: '', ptoken: '', stoken: '', sboxtkn: '', cookies: '', workdir: '' })
    },
    async goHvWho() {
      const s = load()
      return s.hv ? ok(s.hv) : fail('没有登录用户')
    },
    async goBdLogout() {
      const s = load()
      s.bd = null
      save(s)
      return ok()
    },
    async goHvLogout() {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      s.hv = null
      save(s)
      return ok()
    },
    async goBdChangeDirectory(path, list) {
      const s = load()
      let target
      if (path === '/') target = '/'
      else if (path.startsWith('/')) target = path.replace(/\/+$/, '') || '/'
      else target = (s.cwd === '/' ? '' : s.cwd) + '/' + path
      if (!s.bdTree[target]) return fail('未匹配到路径, 请检测通配符')
      s.cwd = target
      save(s)
      return list ? ok(s.bdTree[target].map((e) => bdEntry(target, e))) : ok()
    },
    async goHvFileList(req) {
      const s = load()
      const all = s.hvTree[req.parent_id] ?? []
      const offset = req.page_token ? Number(req.page_token.slice(1)) : 0
      const files = all.slice(offset, offset + req.limit).map((f) => hvFile(req.parent_id, f))
      const next = offset + req.limit < all.length ? 'p' + (offset + req.limit) : ''
      return ok(next ? { files, next_page_token: next } : { files })
    },
    async goTransfer() {
      return ok()
    },
    async goLinkTransfer() {
      return ok()
    },
    async goListTasks(status, offset, size) {
      const s = load()
      return ok({ list: [], more: false, next_page_token: offset + size, total: status === 1 ? s.ingTotal : 0 })
    },
    async goListTransferFileLog() {
      return ok({ list: [], more: false, next_page_token: 0 })
    },
    async goDeleteTask() {
      return ok()
    },
  }
  const dropped = new Set(load().drop ?? [])
  for (const [name, fn] of Object.entries(ops)) {
    if (dropped.has(name)) continue
    window[name] = async (...args) => {
      record(name, args)
      return fn(...args)
    }
  }
  window.__fake = {
    set(patch) {
      save({ ...load(), ...patch })
    },
    calls: () => JSON.parse(sessionStorage.getItem(CALLS)),
  }
}

const range = (n, f) => Array.from({ length: n }, (_, i) => f(i))

// A Baidu tree, a Hovana drive of 27 root entries (three pages) and both accounts signed in.
export function world(patch = {}) {
  return {
    bd: { uid: 1001, name: '小明', sex: '♂', age: 1, bduss: 'b', ptoken: 'p', stoken: 's', sboxtkn: '', cookies: '', workdir: '/' },
    hv: { sub: 'hv-user-9', access_token: 'a', token_type: 'Bearer', expires_at: 4102444800 },
    cwd: '/',
    ingTotal: 0,
    bdTree: {
      '/': [
        { id: 101, name: '电影', dir: true },
        { id: 102, name: '文档', dir: true },
        { id: 103, name: 'readme.txt', size: 1024 },
        { id: 104, name: 'photo.JPG', size: 3072 },
        { id: 105, name: 'archive.tar.gz', size: 5000 },
      ],
      '/电影': [
        { id: 201, name: 'Movie.MKV', size: 2097152 },
        { id: 202, name: '花絮', dir: true },
      ],
      '/电影/花絮': [{ id: 301, name: 'clip.mp4', size: 4096 }],
      '/文档': [],
    },
    hvTree: {
      '': [
        { id: 'hv-photos', name: '照片', dir: true },
        { id: 'hv-backup', name: '备份', dir: true },
        ...range(25, (i) => ({ id: 'hv-f' + i, name: `file-${String(i).padStart(2, '0')}.txt`, size: 100 + i })),
      ],
      'hv-photos': range(3, (i) => ({ id: 'hv-p' + i, name: `p${i}.png`, size: 2048 })),
      'hv-backup': [{ id: 'hv-2024', name: '2024', dir: true }],
      'hv-2024': [{ id: 'hv-y1', name: 'year.zip', size: 9 }],
    },
    ...patch,
  }
}

// The program's event scripts, byte for byte.
export const events = {
  bdLogin:
    '\n\t\t\t\t\twindow.dispatchEvent(new CustomEvent("refresh",{\n\t\t\t\t\t\t"detail":{"biz":"login","client":"bd"},\n\t\t\t\t\t\t"bubbles":false\n\t\t\t\t\t}));\n\t\t\t\t',
  hvLogin:
    '\n\t\t\t\t\t\twindow.dispatchEvent(new CustomEvent("refresh",{\n\t\t\t\t\t\t\t"detail":{"biz":"login","client":"hv"},\n\t\t\t\t\t\t\t"bubbles":false\n\t\t\t\t\t\t}));\n\t\t\t\t\t',
  taskQueued:
    '\n\t\twindow.dispatchEvent(new CustomEvent("refresh",{\n\t\t\t"detail":{"biz":"login","client":"hv"},\n\t\t\t"bubbles":false\n\t\t}));\n\t',
  speed: (up, down) =>
    `window.dispatchEvent(new CustomEvent("speed",{\n\t\t"detail":{"upload": "${up}/s","download": "${down}/s" },\n\t\t"bubbles":false\n\t}));`,
}
