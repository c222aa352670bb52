// The soak's person at the window and its saboteur: starts Velmora against a running velmora-sim,
// signs in to both services from the page, migrates a generated Baidu folder of SOAK_FILES files
// while the simulator drops connections, answers 429 and 5xx, fails object-storage parts, expires
// access tokens every 60 s and demands captchas; kills Velmora (SIGKILL) twice on the way, starts
// it again and re-creates the task from the page each time, as a user would. A task that ends
// failed is re-created too (counted as a rerun). At the end every file of the folder is looked up
// in the drive; the last line holds the figures.
//
// Environment: SOAK_WORK (run folder), SOAK_CONTROL (simulator control address), SOAK_SETTINGS
// (settings the simulator wrote), SOAK_VELMORA (the executable), SOAK_FILES (default 1000),
// SOAK_TIMEOUT (seconds for the whole migration, default 1200), SOAK_THROTTLE (bytes per second
// of each content connection, default 400).
import { spawn } from 'node:child_process'
import { mkdirSync, openSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

// The page's own packages (www/node_modules) hold the DevTools client.
const { chromium } = createRequire(new URL('../../www/package.json', import.meta.url))('playwright-core')

const PAGE = 'http://127.0.0.1:7216/www/dist/'
const DEST = '迁移 目标'
const ROOT = '/soak'
const ALICE = 3000000001

const env = (name) => {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set`)
  return v
}
const work = env('SOAK_WORK')
const control = env('SOAK_CONTROL')
const settings = JSON.parse(readFileSync(env('SOAK_SETTINGS'), 'utf8'))
const velmoraBin = env('SOAK_VELMORA')
const wanted = Number(process.env.SOAK_FILES || 1000)
const timeoutMs = Number(process.env.SOAK_TIMEOUT || 1200) * 1000
const throttle = Number(process.env.SOAK_THROTTLE || 400)
const dirs = { tmp: join(work, 'tmp'), config: join(work, 'config'), home: join(work, 'home'), run: join(work, 'run') }
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true })

const say = (text) => console.log(`soak: ${text}`)

async function waitFor(what, fn, ms = 90000, every = 250) {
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

async function getJson(url) {
  const r = await fetch(url)
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`)
  return r.json()
}
async function postJson(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status} ${await r.text()}`)
  return r.json()
}

// ---- Velmora's process, and the browsers it names on its "subPid:" lines ----
let velmora = null
let outFile = join(work, 'velmora.out')
const browsers = () => {
  let text = ''
  try {
    text = readFileSync(outFile, 'utf8')
  } catch {
    return []
  }
  const started = [...text.matchAll(/^subPid:(\d+)$/gm)].map((m) => Number(m[1]))
  return started.filter((pid) => !text.includes(`exitSubPid:${pid}\n`))
}
const killGroup = (pid, sig) => {
  try {
    process.kill(-pid, sig)
  } catch {
    // gone already
  }
}

let starts = 0
const seenProfiles = new Set()
function startVelmora() {
  starts++
  outFile = join(work, `velmora.${starts}.out`)
  const fd = openSync(outFile, 'a')
  for (const n of readdirSync(dirs.tmp)) seenProfiles.add(n)
  velmora = spawn(velmoraBin, [], {
    cwd: dirs.run,
    env: {
      ...process.env,
      VELMORA_SETTINGS: env('SOAK_SETTINGS'),
      VELMORA_CONFIG_DIR: dirs.config,
      TMPDIR: dirs.tmp,
      HOME: dirs.home,
    },
    stdio: ['ignore', fd, fd],
  })
  velmora.exited = new Promise((resolve) => velmora.on('exit', resolve))
}

async function killVelmora(sig = 'SIGKILL') {
  if (!velmora) return
  velmora.kill(sig)
  await Promise.race([velmora.exited, sleep(30000)])
  for (const pid of browsers()) killGroup(pid, 'SIGKILL')
  velmora = null
}

// The profile of the window this run of Velmora opened.
function newProfile() {
  const names = readdirSync(dirs.tmp).filter((n) => /^velmora[0-9]+$/.test(n) && !seenProfiles.has(n))
  if (names.length !== 1) throw new Error('no new main window profile yet')
  return join(dirs.tmp, names[0])
}

function devToolsPort(profile) {
  const port = Number(readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0])
  return port > 0 ? port : 0
}

async function attach(profile, urlPrefix, what) {
  return waitFor(what, async () => {
    const port = devToolsPort(typeof profile === 'function' ? profile() : profile)
    if (!port) return null
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 10000 })
    for (const context of browser.contexts())
      for (const page of context.pages()) if (page.url().startsWith(urlPrefix)) return { browser, page }
    await browser.close().catch(() => {})
    return null
  })
}

async function openPage() {
  const main = await attach(newProfile, PAGE, 'Velmora’s window')
  await main.page.waitForFunction(() => typeof window.goTransfer === 'function', null, { timeout: 90000 })
  return main
}

async function signIn(page) {
  await page.click('[data-test=bd-login]')
  const bd = await attach(join(dirs.config, 'bdlogin'), settings.baidu_pan_url, 'the Baidu sign-in window')
  await bd.page.waitForSelector('button[data-test=bd-signin]', { timeout: 60000 })
  await bd.page.click('button[data-test=bd-signin]', { noWaitAfter: true }).catch(() => {})
  await page.waitForSelector('[data-test=bd-account]', { timeout: 90000 })
  await page.click('[data-test=hv-login]')
  const hv = await attach(join(dirs.config, 'hvlogin'), settings.hovana_web_url, 'the Hovana sign-in window')
  await hv.page.waitForSelector('#signin', { timeout: 60000 })
  await hv.page.click('#signin', { noWaitAfter: true }).catch(() => {})
  await page.waitForSelector('[data-test=hv-account]', { timeout: 90000 })
  await bd.browser.close().catch(() => {})
  await hv.browser.close().catch(() => {})
}

// The page's own calls; a rejected call or a dead page gives null.
const call = (page, fn, ...args) =>
  page.evaluate(({ fn, args }) => window[fn](...args), { fn, args }).catch(() => null)

async function destFolder(page) {
  return waitFor('the destination folder', async () => {
    const r = await call(page, 'goHvFileList', { parent_id: '', page_token: '', limit: 100 })
    return r?.data?.files?.find((f) => f.name === DEST)?.id
  })
}

async function ourTask(page) {
  for (const status of [1, 2]) {
    const r = await call(page, 'goListTasks', status, 0, 100)
    const t = (r?.data?.list ?? []).find((t) => (t.src_path ?? '').includes(ROOT))
    if (t) return t
  }
  return null
}

// ---- The saboteur: faults renewed every few seconds while the migration runs ----
let sabotaging = true
async function sabotage() {
  let round = 0
  while (sabotaging) {
    round++
    await postJson(`${contentUrl}/__sim/content/faults`, {
      faults: [
        { kind: 'drop_after', bytes: 200, count: 2 },
        { kind: 'status', status: 429, count: 2 },
        { kind: 'status', status: 503, count: 1 },
        { kind: 'status', status: 500, count: 1 },
      ],
    }).catch(() => {})
    await postJson(`${ossUrl}/__sim/oss/config`, { fail_part: 1, fail_part_times: 2 }).catch(() => {})
    if (round % 5 === 0)
      await postJson(`${settings.hovana_drive_url}/__sim/hovana/drive/config`, { captcha_demands: 1 }).catch(() => {})
    if (round % 10 === 0)
      await postJson(`${settings.hovana_account_url}/__sim/hovana/account/config`, { captcha_demands: 1 }).catch(
        () => {},
      )
    await sleep(3000)
  }
}
let contentUrl = ''
let ossUrl = ''

// What the services did to Velmora, from their own counters.
async function faultsMet() {
  const met = {}
  const content = await getJson(`${contentUrl}/__sim/content/stats`).catch(() => ({ requests: [] }))
  for (const r of content.requests ?? []) if (r.fault) met[`content_${r.fault}`] = (met[`content_${r.fault}`] ?? 0) + 1
  const oss = await getJson(`${ossUrl}/__sim/oss/stats`).catch(() => ({ refused: [] }))
  met.oss_refused = (oss.refused ?? []).length
  const account = await getJson(`${settings.hovana_account_url}/__sim/hovana/account/stats`).catch(() => ({}))
  met.token_refreshes = account.refreshes
  met.account_captchas = account.captcha_demanded
  met.captcha_inits = account.captcha_inits
  const drive = await getJson(`${settings.hovana_drive_url}/__sim/hovana/drive/stats`).catch(() => ({}))
  met.drive_requests = drive.requests
  return met
}

// ---- The check: every Baidu file of the folder against the drive ----
async function check(hvUid) {
  const world = (await getJson(`${control}/__sim/baidu/files?uid=${ALICE}`)).files.filter((f) => f.path.startsWith(ROOT + '/'))
  const tree = await getJson(`${settings.hovana_drive_url}/__sim/hovana/drive/tree?user_id=${encodeURIComponent(hvUid)}`)
  const byId = new Map(tree.files.map((f) => [f.id, f]))
  const pathOf = (f) => {
    const parts = []
    for (let e = f, n = 0; e && n < 100; e = e.parent_id ? byId.get(e.parent_id) : null, n++) parts.unshift(e.name)
    return '/' + parts.join('/')
  }
  const drive = new Map()
  for (const f of tree.files) {
    if (f.trashed || f.kind !== 'drive#file' || f.phase !== 'PHASE_TYPE_COMPLETE') continue
    const p = pathOf(f)
    drive.set(p, [...(drive.get(p) ?? []), f])
  }
  let arrived = 0
  let identical = 0
  let duplicates = 0
  const problems = []
  for (const f of world) {
    const got = drive.get(`/${DEST}${f.path}`) ?? []
    if (got.length === 0) {
      problems.push(`${f.path}: not in the drive`)
      continue
    }
    arrived++
    if (got.length > 1) {
      duplicates += got.length - 1
      problems.push(`${f.path}: ${got.length} times in the drive`)
    }
    if (got.every((g) => String(g.size) === String(f.size) && g.hash === f.gcid)) identical++
    else problems.push(`${f.path}: size/gcid ${got[0].size}/${got[0].hash}, expected ${f.size}/${f.gcid}`)
  }
  return { files: world.length, arrived, identical, lost: world.length - arrived, duplicates, problems }
}

async function main() {
  // Service addresses the settings do not name: the content and object-storage hosts.
  const { services } = await getJson(`${control}/__sim/state`)
  contentUrl = services.baidu_content
  ossUrl = services.oss
  const fanout = 10
  await postJson(`${settings.baidu_pcs_url}/__sim/baidu/pcs/tree`, {
    uid: ALICE,
    root: ROOT,
    fanout,
    depth: 1,
    files: Math.ceil(wanted / fanout),
  })
  // Tokens live 60 s: every minute of the run needs a refresh. The web sign-in hands over a token
  // of its own (the refreshed ones follow access_ttl), so both lifetimes are cut. The content is
  // paced so that the run lasts minutes, long enough for tokens to expire and for both kills to
  // land mid-transfer.
  await postJson(`${settings.hovana_account_url}/__sim/hovana/account/config`, { access_ttl: 60 })
  await postJson(`${settings.hovana_web_url}/__sim/hovana/web/config`, { token_exp_in: 60 })
  await postJson(`${contentUrl}/__sim/content/throttle`, { bytes_per_second: throttle })

  startVelmora()
  let { page } = await openPage()
  say('signing in to both services from the page')
  await signIn(page)
  const hvUid = (await call(page, 'goHvWho'))?.data?.sub
  if (!hvUid) throw new Error('no Hovana user after signing in')
  const dest = await destFolder(page)
  const files = (await check(hvUid)).files
  say(`migrating ${files} files of Baidu ${ROOT} into Hovana /${DEST} under faults`)
  const saboteur = sabotage()

  const create = async () => {
    const r = await call(page, 'goTransfer', [ROOT], '', dest)
    if (r?.message) say(`the page says: ${r.message}`)
    return r
  }
  await create()
  const t0 = Date.now()
  let restarts = 0
  let reruns = 0
  let last = ''
  for (;;) {
    if (Date.now() - t0 > timeoutMs) {
      say(`the migration did not end within ${timeoutMs / 1000}s`)
      break
    }
    const now = await check(hvUid)
    const task = await ourTask(page)
    const line = `[${((Date.now() - t0) / 1000).toFixed(0)}s] ${now.arrived}/${files} in the drive; task status ${task?.status} "${task?.message ?? ''}"`
    if (line !== last) say(line)
    last = line
    if (restarts < 2 && now.arrived >= ((restarts + 1) * files) / 3) {
      restarts++
      say(`killing Velmora (SIGKILL), restart ${restarts}`)
      await killVelmora('SIGKILL')
      startVelmora()
      page = (await openPage()).page
      await destFolder(page)
      await create()
      continue
    }
    if (task && (task.status === 2 || task.status === 3)) {
      if (task.status === 2 || reruns >= 3) break
      reruns++
      say(`the task ended failed ("${task.message}"); re-creating it from the page (rerun ${reruns})`)
      await create()
    }
    await sleep(1000)
  }
  sabotaging = false
  await saboteur
  const result = await check(hvUid)
  for (const p of result.problems.slice(0, 20)) say(`problem: ${p}`)
  const failed = []
  const task = await ourTask(page)
  if (task) {
    const r = await call(page, 'goListTransferFileLog', task.id, 2, 0, 20)
    for (const l of r?.data?.list ?? []) failed.push(`${l.path} (${l.reason})`)
  }
  if (failed.length) say(`failed records: ${failed.join('; ')}`)
  say(`minutes: ${((Date.now() - t0) / 60000).toFixed(1)}; faults met: ${JSON.stringify(await faultsMet())}`)
  await page.close().catch(() => {})
  await Promise.race([velmora?.exited, sleep(30000)])
  await killVelmora('SIGINT')
  console.log(
    `soak: files=${result.files} arrived=${result.arrived} identical=${result.identical} lost=${result.lost} duplicates=${result.duplicates} restarts=${restarts} reruns=${reruns}`,
  )
  return result.files === wanted && result.identical === result.files && result.duplicates === 0 ? 0 : 1
}

main().then(
  (status) => process.exit(status),
  async (err) => {
    console.error(`soak: ${err?.stack ?? err}`)
    await killVelmora('SIGKILL').catch(() => {})
    console.log(`soak: files=${wanted} arrived=0 identical=0 lost=${wanted} duplicates=0 restarts=0 (aborted)`)
    process.exit(1)
  },
)
