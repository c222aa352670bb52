// The demo's person at the window, for machines without a display: attaches to Velmora's own
// window and to its sign-in windows over their DevTools ports (each profile folder names its port
// in DevToolsActivePort), signs in to both simulated services with one click each, browses both
// drives, starts a migration of the Baidu sample tree and of a share link from the page's dialogs,
// prints progress while it runs and a summary at the end, and checks every file against the
// simulator's world (size and gcid). Exit status 0 only when every file arrived byte-identical.
//
// Environment: DEMO_TMP (Velmora's temporary folder, where its window's profile "velmora<digits>"
// appears), DEMO_CONFIG (Velmora's configuration folder), DEMO_SETTINGS (the settings the
// simulator wrote), DEMO_CONTROL (the simulator's control address), DEMO_TIMEOUT (seconds the
// migration may take, default 300).
//
// It never asks the program for a sign-in's secrets: accounts are read from what the page shows.
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { chromium } from 'playwright-core'

const PAGE = 'http://127.0.0.1:7216/www/dist/'
const DEST = '迁移 目标'
const SHARE = { surl: 'vmThreeItems', code: 'vm42' }

const env = (name) => {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set`)
  return v
}
const tmpDir = env('DEMO_TMP')
const configDir = env('DEMO_CONFIG')
const settings = JSON.parse(readFileSync(env('DEMO_SETTINGS'), 'utf8'))
const control = env('DEMO_CONTROL')
const timeoutMs = Number(process.env.DEMO_TIMEOUT || 300) * 1000

const say = (text) => console.log(`demo: ${text}`)
let shown = null // the main page, for saying what it shows when something fails

async function waitFor(what, fn, ms = 60000, every = 200) {
  const deadline = Date.now() + ms
  for (;;) {
    try {
      const v = await fn()
      if (v) return v
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(every)
  }
}

function devToolsPort(profile) {
  const text = readFileSync(join(profile, 'DevToolsActivePort'), 'utf8')
  const port = Number(text.split('\n')[0])
  return port > 0 ? port : 0
}

// Connects to the browser whose profile is `profile` and returns its page at `urlPrefix`.
async function attach(profile, urlPrefix, what) {
  return waitFor(
    what,
    async () => {
      const port = devToolsPort(typeof profile === 'function' ? profile() : profile)
      if (!port) return null
      const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 10000 })
      for (const context of browser.contexts())
        for (const page of context.pages()) if (page.url().startsWith(urlPrefix)) return { browser, page }
      await browser.close().catch(() => {})
      return null
    },
    90000,
    300,
  )
}

function mainProfile() {
  const names = readdirSync(tmpDir).filter((n) => /^velmora[0-9]+$/.test(n))
  if (names.length !== 1) throw new Error('no single main window profile yet')
  return join(tmpDir, names[0])
}

async function getJson(url) {
  const r = await fetch(url)
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`)
  return r.json()
}

const sizeText = (n) => {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = Number(n) || 0
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return i === 0 ? `${v}B` : `${v.toFixed(2)}${units[i]}`
}

// Lists of the page's own task queries, as the task tabs read them.
async function tasksOf(page) {
  return page.evaluate(async () => {
    if (typeof window.goListTasks !== 'function') return []
    const ing = await window.goListTasks(1, 0, 100)
    const done = await window.goListTasks(2, 0, 100)
    const list = [...(ing?.data?.list ?? []), ...(done?.data?.list ?? [])]
    for (const t of list) {
      t.uploaded_bytes = 0
      t.failed_records = []
      if (typeof window.goListTransferFileLog !== 'function') continue
      const up = await window.goListTransferFileLog(t.id, 1, 0, 1000)
      const failed = await window.goListTransferFileLog(t.id, 2, 0, 1000)
      t.uploaded_bytes = (up?.data?.list ?? []).reduce((s, l) => s + (Number(l.file_size) || 0), 0)
      t.failed_records = (failed?.data?.list ?? []).map((l) => ({ path: l.path, reason: l.reason, status: l.status }))
    }
    return list
  })
}

const finished = (t) => t.status === 2 || (t.status === 3 && t.message !== '异常关闭')

async function main() {
  const started = Date.now()
  say('attaching to Velmora’s window')
  const main = await attach(mainProfile, PAGE, 'Velmora’s window and its page')
  const page = main.page
  shown = page
  await page.waitForSelector('[data-test=bd-login]', { timeout: 60000 })

  // Baidu: the page's button opens the sign-in window; one click on the site's button.
  say('signing in to Baidu Netdisk (simulated sign-in page, one click)')
  await page.click('[data-test=bd-login]')
  const bd = await attach(join(configDir, 'bdlogin'), settings.baidu_pan_url, 'the Baidu sign-in window')
  await bd.page.waitForSelector('button[data-test=bd-signin]', { timeout: 30000 })
  const bdUser = (await bd.page.textContent('button[data-test=bd-signin]')).replace(/^登录\s*/, '')
  await bd.page.click('button[data-test=bd-signin]', { noWaitAfter: true }).catch(() => {})
  await page.waitForFunction(
    (name) => (document.querySelector('[data-test=bd-account]')?.textContent ?? '').includes(name),
    bdUser,
    { timeout: 60000 },
  )
  say(`signed in to Baidu as ${bdUser}`)

  say('signing in to Hovana (simulated sign-in page, one click)')
  await page.click('[data-test=hv-login]')
  const hv = await attach(join(configDir, 'hvlogin'), settings.hovana_web_url, 'the Hovana sign-in window')
  await hv.page.waitForSelector('#signin', { timeout: 30000 })
  await hv.page.click('#signin', { noWaitAfter: true }).catch(() => {})
  await page.waitForSelector('[data-test=hv-account]', { timeout: 60000 })
  const hvText = (await page.textContent('[data-test=hv-account]')).trim()
  say(`signed in to Hovana: ${hvText}`)

  // Browse the Baidu side down two folders and back, then the Hovana drive.
  const names = async (root) =>
    page.$$eval(`${root} [data-test=file-item]`, (items) => items.map((i) => i.getAttribute('data-name')))
  const bdNames = (want) =>
    waitFor(`the Baidu listing with ${want}`, async () => {
      const n = await names('[data-test=bd-list]')
      return n.includes(want) ? n : null
    })
  say(`Baidu /: ${(await bdNames('资料')).join(' | ')}`)
  await page.click('[data-test=bd-list] [data-test=file-item][data-name="资料"] [data-test=file-name]')
  say(`Baidu /资料: ${(await bdNames('子目录')).join(' | ')}`)
  // The list takes one open per click burst (a double click opens once): a person's pace.
  await sleep(400)
  await page.click('[data-test=bd-list] [data-test=file-item][data-name="子目录"] [data-test=file-name]')
  say(`Baidu /资料/子目录: ${(await bdNames('..hidden')).join(' | ')}`)
  await sleep(400)
  await page.click('[data-test=bd-list] [data-test=bread-item] >> nth=0')
  await bdNames('top.zip')

  await page.click('.ant-tabs-tab:has-text("Hovana云盘")')
  const hvNames = await waitFor('the Hovana listing', async () => {
    const n = await names('[data-test=hv-list]')
    return n.includes(DEST) ? n : null
  })
  say(`Hovana /: ${hvNames.join(' | ')}`)
  await page.click('.ant-tabs-tab:has-text("百度网盘")')
  await bdNames('top.zip')

  // What the check needs from the simulator: the Baidu account's files with their gcid. One
  // file's content is made known to the drive beforehand, so that its upload completes at once.
  const tasksBefore = await tasksOf(page)
  if (tasksBefore.length > 0) say(`${tasksBefore.length} task(s) exist already`)
  const state = await getJson(`${control}/__sim/state`)
  const bdUid = state.baidu.users.find((u) => u.name === bdUser)?.uid
  if (!bdUid) throw new Error(`the simulator has no Baidu user ${bdUser}`)
  const before = await getJson(`${control}/__sim/baidu/files?uid=${bdUid}`)
  const known = before.files.find((f) => f.path === '/apps/notes<1>.md')
  if (known) {
    const r = await fetch(`${settings.hovana_drive_url}/__sim/hovana/drive/known`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ hash: known.gcid }),
    })
    if (r.ok) say(`the drive already holds the content of ${known.path}: its upload is instant`)
  }

  const missing = await page.evaluate(() =>
    ['goTransfer', 'goLinkTransfer', 'goListTasks', 'goListTransferFileLog'].filter((n) => typeof window[n] !== 'function'),
  )
  if (missing.length > 0) say(`Velmora does not offer ${missing.join(', ')} yet: the migration cannot run`)

  // The whole sample tree into the destination folder, through the transfer dialog.
  say(`migrating every item of Baidu / into Hovana /${DEST}`)
  await page.click('[data-test=bd-list] [data-test=check-all]')
  await page.click('[data-test=bd-list] [data-test=transfer-selected]')
  await page.waitForSelector('.transfer-dialog [data-test=choose-dest]', { state: 'visible' })
  await page.click('.transfer-dialog [data-test=choose-dest]')
  await page.click(`.dest-drawer [data-test=file-item][data-name="${DEST}"] [data-test=file-name]`)
  await page.waitForFunction(
    (dest) => document.querySelector('.transfer-dialog [data-test=dest-text]')?.textContent === `/全部文件/${dest}`,
    DEST,
  )
  await page.click('.dest-drawer .ant-drawer-close')
  await page.click('.transfer-dialog .ant-modal-footer .ant-btn-primary')
  await page.waitForSelector('.transfer-dialog', { state: 'hidden', timeout: 30000 })
  if (missing.length > 0) {
    const toasts = await page.$$eval('.ant-message-notice', (n) => n.map((e) => e.textContent.trim()))
    say(`the page says: ${toasts.join(' | ')}`)
    say('migration NOT verified: the engine pieces are missing')
    return 1
  }
  await waitFor('the first task', async () => (await tasksOf(page)).length > tasksBefore.length, 30000, 500)

  // A share link with its extraction code, through the share dialog, into the same folder.
  const link = `${settings.baidu_pan_url}/s/1${SHARE.surl}`
  say(`migrating share link ${link} (code ${SHARE.code})`)
  await page.click('[data-test=share-open]')
  await page.fill('.passcode-dialog [data-test=share-link]', link)
  await page.fill('.passcode-dialog [data-test=share-code]', SHARE.code)
  await page.click('.passcode-dialog [data-test=share-submit]')
  const shareToast = await waitFor(
    'the answer to the share link',
    async () => {
      if ((await tasksOf(page)).length > tasksBefore.length + 1) return 'ok'
      const err = await page.$$eval('.ant-message-error', (n) => n.map((e) => e.textContent).join(' '))
      return err.includes('转存') || err.includes('链接') ? err : null
    },
    60000,
    500,
  ).catch((e) => e.message)
  if (shareToast !== 'ok') say(`the share link was not accepted: ${shareToast}`)

  // Watch, as the task tabs do.
  await page.click('.ant-tabs-tab:has-text("正在传输")')
  const t0 = Date.now()
  let tasks = []
  let last = ''
  for (;;) {
    tasks = (await tasksOf(page)).filter((t) => !tasksBefore.some((b) => b.id === t.id))
    const total = tasks.reduce((s, t) => s + (t.total_file_count ?? 0), 0)
    const up = tasks.reduce((s, t) => s + (t.up_suc_file_count ?? 0), 0)
    const dl = tasks.reduce((s, t) => s + (t.dl_suc_file_count ?? 0), 0)
    const bytes = tasks.reduce((s, t) => s + t.uploaded_bytes, 0)
    const speed = await page.evaluate(() => ({
      up: document.querySelector('[data-test=speed-box] [data-test=upload]')?.textContent.trim() ?? '',
      down: document.querySelector('[data-test=speed-box] [data-test=download]')?.textContent.trim() ?? '',
    }))
    const line =
      `${tasks.filter(finished).length}/${tasks.length} tasks done · files ${up} uploaded, ${dl} downloaded of ${total}` +
      ` · ${sizeText(bytes)} uploaded · speed ↓ ${speed.down || '-'} ↑ ${speed.up || '-'}`
    if (line !== last) say(`[${((Date.now() - t0) / 1000).toFixed(0)}s] ${line}`)
    last = line
    if (tasks.length > 0 && tasks.every(finished)) break
    if (Date.now() - t0 > timeoutMs) {
      say(`the migration did not end within ${timeoutMs / 1000}s`)
      break
    }
    await sleep(1000)
  }
  const elapsed = (Date.now() - t0) / 1000

  // Check every Baidu file against the drive: one complete file at the same path below the
  // destination, of the same size and gcid.
  const hvUid = tasks[0]?.hv_uid ?? ''
  const world = await getJson(`${control}/__sim/baidu/files?uid=${bdUid}`)
  const tree = hvUid ? await getJson(`${settings.hovana_drive_url}/__sim/hovana/drive/tree?user_id=${encodeURIComponent(hvUid)}`) : { files: [] }
  const byId = new Map(tree.files.map((f) => [f.id, f]))
  const pathOf = (f) => {
    const parts = []
    for (let e = f; e; e = e.parent_id ? byId.get(e.parent_id) : null) parts.unshift(e.name)
    return '/' + parts.join('/')
  }
  const drive = new Map()
  for (const f of tree.files) {
    if (f.trashed || f.kind !== 'drive#file') continue
    const p = pathOf(f)
    drive.set(p, [...(drive.get(p) ?? []), f])
  }
  const problems = []
  let identical = 0
  let instant = 0
  let bytes = 0
  for (const f of world.files) {
    const want = `/${DEST}${f.path}`
    const got = drive.get(want) ?? []
    if (got.length === 0) problems.push(`${f.path}: not in the drive`)
    else if (got.length > 1) problems.push(`${f.path}: ${got.length} times in the drive`)
    const g = got[0]
    if (!g) continue
    if (g.phase !== 'PHASE_TYPE_COMPLETE') problems.push(`${f.path}: drive file not complete (${g.phase})`)
    else if (String(g.size) !== String(f.size)) problems.push(`${f.path}: size ${g.size}, expected ${f.size}`)
    else if (g.hash !== f.gcid) problems.push(`${f.path}: gcid ${g.hash}, expected ${f.gcid}`)
    else {
      identical++
      bytes += Number(f.size)
      if (!g.params?.task_id) instant++
    }
  }
  const failures = tasks.flatMap((t) => t.failed_records)
  for (const t of tasks) if (t.status === 3) problems.push(`task ${t.id} failed: ${t.message}`)

  say('---- summary ----')
  for (const t of tasks)
    say(`task ${t.id} (${t.type}): status ${t.status} "${t.message}", ${t.up_suc_file_count}/${t.total_file_count} files uploaded`)
  say(`files: ${identical}/${world.files.length} arrived byte-identical (size and gcid)`)
  say(`bytes: ${sizeText(bytes)} (${bytes} B)`)
  say(`instant uploads: ${instant}`)
  say(`time: migration ${elapsed.toFixed(1)}s, whole run ${((Date.now() - started) / 1000).toFixed(1)}s`)
  say(`failures: ${failures.length} file record(s)${failures.length ? ': ' + failures.map((f) => `${f.path} (${f.reason})`).join('; ') : ''}`)
  for (const p of problems) say(`problem: ${p}`)
  const ok = problems.length === 0 && failures.length === 0 && identical === world.files.length && world.files.length > 0
  say(ok ? 'migration verified: every file arrived byte-identical' : 'migration NOT verified')
  // The person closes the window, which ends Velmora.
  if (process.env.DEMO_CLOSE !== '0') await page.close().catch(() => {})
  return ok ? 0 : 1
}

main().then(
  (status) => process.exit(status),
  async (err) => {
    console.error(`demo: ${err?.message ?? err}`)
    const text = await shown?.evaluate(() => document.body.innerText).catch(() => '')
    if (text) console.error(`demo: the page shows: ${text.replace(/\s+/g, ' ').slice(0, 600)}`)
    process.exit(1)
  },
)
