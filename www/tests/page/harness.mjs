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
  // Seeded tasks name only what a test needs; the rest is a record as the program stores it.
  const task = (t) => ({
    id: 0, task_md5: '', hv_uid: 'hv-user-9', bd_uid: '1001', src_path: '[]', bd_link: '', bd_code: '', hv_link: '', hv_code: '',
    dst_file_id: '', fmd5: '', saveto: '', type: 'file', status: 4, progress: 0, message: '', total_file_count: 0,
    dl_suc_file_count: 0, up_suc_file_count: 0, created: '2026-12-01T08:00:00Z', updated: '2026-12-01T08:00:00Z', reason: '',
    counted: false, ...t,
  })
  if (sessionStorage.getItem(KEY) === null) {
    sessionStorage.setItem(KEY, JSON.stringify({ ...seed, tasks: (seed.tasks ?? []).map(task) }))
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
    // Tasks as the program keeps them: one identity per request, re-runs of a known one, and
    // groups, order and offset paging as the program's queries give them.
    async goTransfer(paths, saveto, dst) {
      return transfer(load(), paths, 'file', saveto, dst, '', '')
    },
    async goLinkTransfer(link, code, dst) {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      const known = s.tasks.find((t) => t.type === 'link' && t.bd_link === link && t.bd_code === code)
      if (known) return transfer(s, JSON.parse(known.src_path), 'link', '', dst, link, code)
      const share = s.shares?.[link.trim()]
      if (!share || share.code !== code) return fail('转存百度分享链接失败')
      return transfer(s, share.paths, 'link', '', dst, link, code)
    },
    async goListTasks(status, offset, size) {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      const done = status === 2
      const group = s.tasks.filter((t) => (done ? t.status === 2 : [4, 1, 3].includes(t.status)))
      group.sort((a, b) => (a.created < b.created ? 1 : a.created > b.created ? -1 : b.id - a.id))
      const total = !done && typeof s.ingTotal === 'number' ? s.ingTotal : group.length
      return ok({ ...pageOf(group, offset, size), total })
    },
    async goListTransferFileLog(taskId, status, offset, size) {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      const wanted = status === 0 ? null : status === 1 ? [2] : [3, 4]
      const rows = (s.logs[taskId] ?? []).filter((l) => !l.is_dir && (!wanted || wanted.includes(l.status)))
      rows.sort((a, b) => (a.updated < b.updated ? 1 : a.updated > b.updated ? -1 : 0))
      return ok(pageOf(rows, offset, size))
    },
    async goDeleteTask(id) {
      const s = load()
      if (s.deleteFails) return fail(s.deleteFails)
      s.tasks = s.tasks.filter((t) => t.id !== id)
      delete s.logs[id]
      save(s)
      return ok()
    },
    // Proofs of arrival as the program keeps them: by verdict group, in path order; the CSV is
    // the program's text; a re-check gives the seeded counts and verdicts.
    async goListProofs(taskId, group, offset, size) {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      const verdict = { 1: 'checked', 2: 'uncheckable', 3: 'mismatch' }[group]
      const rows = (s.proofs?.[taskId] ?? []).filter((p) => group === 0 || p.verdict === (verdict ?? ''))
      rows.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
      return ok(pageOf(rows, offset, size))
    },
    async goExportProof(taskId) {
      const s = load()
      if (!s.hv) return fail('没有登录用户')
      const csv = s.csv?.[taskId]
      return csv === undefined ? fail('record not found') : ok({ name: `velmora-proof-${taskId}.csv`, csv })
    },
    async goRecheckTask(taskId) {
      const s = load()
      const again = s.recheck?.[taskId]
      if (!again) return fail('任务正在进行，结束后再核对')
      for (const p of s.proofs[taskId]) Object.assign(p, again.files[p.path] ?? {})
      s.tasks.find((t) => t.id === taskId).proof = again.counts
      save(s)
      return ok(again.counts)
    },
    // The plugin log: newest first, null while empty. A run logs what its Logf calls would.
    async goPluginRun(code) {
      const s = load()
      const lines = ['Running code', ...[...code.matchAll(/Logf\("([^"]*)"\)/g)].map((m) => m[1]), 'Running success']
      s.pluginLogs = [...lines.reverse().map((l) => '2026-12-16 10:00:00 ' + l), ...(s.pluginLogs ?? [])]
      save(s)
    },
    async goPluginLogs() {
      const logs = load().pluginLogs ?? []
      return logs.length ? logs : null
    },
  }
  function pageOf(rows, offset, size) {
    const from = offset > 0 ? offset : 0
    const n = size > 0 ? size : 10
    const more = rows.length > from + n
    return { list: rows.slice(from, from + n), more, next_page_token: more ? from + n : from }
  }
  function transfer(s, paths, type, saveto, dst, link, code) {
    if (!s.hv) return fail('没有登录用户')
    const src = JSON.stringify(paths)
    const known = s.tasks.find((t) =>
      type === 'link' ? t.type === 'link' && t.bd_link === link && t.bd_code === code : t.type !== 'link' && t.src_path === src && t.dst_file_id === dst,
    )
    if (known && known.status === 2 && known.total_file_count > 0 && known.total_file_count === known.up_suc_file_count) {
      return fail('任务已完成')
    }
    const now = new Date().toISOString()
    if (known) {
      Object.assign(known, { status: 4, progress: 0, dl_suc_file_count: 0, up_suc_file_count: 0, message: '任务等待中...', updated: now })
    } else {
      s.nextTaskId = (s.nextTaskId ?? 1000) + 1
      s.tasks.push(task({ id: s.nextTaskId, src_path: src, dst_file_id: dst, saveto, type, bd_link: link, bd_code: code, status: 4, message: '任务等待中...', created: now, updated: now }))
    }
    save(s)
    return ok()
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
    tasks: [],
    logs: {},
    shares: { 'https://pan.example.com/s/1abc': { code: 'ab12', paths: ['/我的资源/分享合集'] } },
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

// Tasks of both lists with their per-file records. Task 1 is the newest; "created" is UTC, the
// page shows it in the browser's time zone.
export function taskWorld(patch = {}) {
  const at = (day, hh = 9) => `2026-12-${String(day).padStart(2, '0')}T${String(hh).padStart(2, '0')}:30:00Z`
  const log = (id, task, name, status, extra = {}) => ({
    id, task_id: task, hv_uid: 'hv-user-9', bd_uid: '1001', task_md5: '', file_name: name, path: '/电影/' + name,
    file_size: 1536, status, is_dir: false, reason: '', updated: at(10, 10), ...extra,
  })
  const tasks = [
    { id: 1, src_path: '["/电影","/readme.txt"]', dst_file_id: 'hv-backup', status: 1, progress: 50, message: '正在下载...', total_file_count: 4, up_suc_file_count: 2, created: at(30), reason: ' ' },
    { id: 2, src_path: '/旧任务', status: 3, message: '任务失败', created: at(29), reason: '统计文件数量失败 /旧任务: <b>远端</b>服务器返回错误' },
    { id: 3, src_path: '["/全部上传"]', status: 1, progress: 75, total_file_count: 5, up_suc_file_count: 5, created: at(28) },
    { id: 4, src_path: '["/我的资源/合集"]', type: 'link', bd_link: 'https://pan.example.com/s/1xyz', bd_code: 'k9k9', status: 3, created: at(27) },
    { id: 5, src_path: '[not json]', status: 3, created: at(26) },
    ...Array.from({ length: 7 }, (_, i) => ({ id: 6 + i, src_path: `["/批量/${i}"]`, status: 4, message: '任务等待中...', created: at(20 - i) })),
    { id: 20, src_path: '["/完成/甲"]', status: 2, progress: 100, total_file_count: 3, up_suc_file_count: 3, created: at(5) },
    { id: 21, src_path: '["/完成/乙"]', status: 2, progress: 100, total_file_count: 1, up_suc_file_count: 1, created: at(4) },
  ]
  const logs = {
    1: [
      ...Array.from({ length: 11 }, (_, i) => log(100 + i, 1, `ok-${String(i).padStart(2, '0')}.mkv`, 2, { updated: at(10, 12) })),
      log(120, 1, 'bad-a.mkv', 3, { reason: '下载失败：连接被重置', updated: at(11) }),
      log(121, 1, 'bad-b.mkv', 4, { reason: '上传失败：配额不足', updated: at(12) }),
      log(122, 1, '子目录', 2, { is_dir: true }),
    ],
    20: [1, 2, 3].map((i) => log(200 + i, 20, `done-${i}.txt`, 2)),
  }
  return world({ tasks, logs, ...patch })
}

// The finished tasks with their proofs of arrival: task 20 has one file checked and two that
// could not be (names a spreadsheet or a page could misread), task 21 one checked file.
export function proofWorld() {
  const base = taskWorld()
  const proof = (task, path, verdict, extra = {}) => ({
    id: path.length, task_id: task, log_id: 1, path, bd_size: 1536, bd_md5: '0123456789abcdef0123456789abcdef',
    md5_check: verdict === 'checked' ? 'matched' : 'unchecked', gcid: 'AB12', drive_file_id: 'VS-' + path.length,
    drive_parent_id: 'hv-backup', drive_size: '1536', drive_hash: 'AB12', verdict, note: '', checked_at: '2026-12-10T02:00:00Z',
    ...extra,
  })
  const hostile = '/完成/甲/=HYPERLINK("x"),<b>粗</b>\n.txt'
  base.tasks = base.tasks.map((t) =>
    t.id === 20 ? { ...t, proof: { files: 3, checked: 1, uncheckable: 2, mismatch: 0, pending: 0 } }
      : t.id === 21 ? { ...t, proof: { files: 1, checked: 1, uncheckable: 0, mismatch: 0, pending: 0 } } : t,
  )
  base.proofs = {
    20: [
      proof(20, '/完成/甲/a.txt', 'checked'),
      proof(20, hostile, 'uncheckable', { md5_check: 'baidu_wrong' }),
      proof(20, '/完成/甲/c.txt', 'uncheckable'),
    ],
    21: [proof(21, '/完成/乙/only.txt', 'checked')],
  }
  base.csv = {
    20: '\ufeff"path","size","baidu_md5","checked","gcid","drive_file_id","drive_hash","verdict"\r\n' +
      '"/完成/甲/=HYPERLINK(""x""),<b>粗</b>\n.txt","1536","0123","baidu_wrong","AB12","VS-1","AB12","uncheckable"\r\n',
  }
  base.recheck = {
    20: {
      counts: { files: 3, checked: 1, uncheckable: 1, mismatch: 1, pending: 0 },
      files: { '/完成/甲/c.txt': { verdict: 'mismatch', drive_size: '', drive_hash: '', note: '云盘中已没有此文件' } },
    },
  }
  return base
}
