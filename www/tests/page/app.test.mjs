import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { events, fakeProgram, launchBrowser, proofWorld, startServer, taskWorld, world } from './harness.mjs'

// Whatever happens, the run ends: a stuck browser cannot hold the test command.
const watchdog = setTimeout(() => {
  console.error('page tests: global time limit reached')
  process.exit(1)
}, 420000)
watchdog.unref()

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

// A fresh browser context (own sessionStorage) with the fake program, at the program's window size.
async function open(seed) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 680 }, timezoneId: 'Asia/Shanghai' })
  context.setDefaultTimeout(10000)
  await context.addInitScript(fakeProgram, seed)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(server.url)
  return {
    page,
    errors,
    calls: (name) => page.evaluate((n) => window.__fake.calls().filter((c) => c.name === n).map((c) => c.args), name),
    set: (patch) => page.evaluate((p) => window.__fake.set(p), patch),
    toast: (text) => page.locator('.ant-message-notice').getByText(text, { exact: true }).first().waitFor(),
    done: async () => {
      assert.deepEqual(errors, [])
      await context.close()
    },
  }
}

const byTest = (page, name) => page.locator(`[data-test="${name}"]`)
const item = (page, name, scope = page) => scope.locator(`[data-test="file-item"][data-name="${name}"]`)
const crumbs = (scope) => scope.locator('[data-test="bread-item"]').allTextContents()

// The list ignores clicks within 350 ms of an opened item, so a test pauses like a person would.
async function openItem(page, name, scope = page) {
  await item(page, name, scope).getByText(name, { exact: true }).click()
  await page.waitForTimeout(400)
}

async function until(fn, what) {
  const end = Date.now() + 10000
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

describe('page', { timeout: 200000 }, () => {
  it('signs in to both accounts from the welcome panel', async () => {
    const t = await open(world({ bd: null, hv: null }))
    const { page } = t
    await byTest(page, 'login-panel').getByText('一键将【百度网盘】资源转存到【Hovana云盘】').waitFor()
    assert.equal(await byTest(page, 'bd-list').count(), 0)
    await byTest(page, 'bd-login').getByText('登录百度帐号').waitFor()
    await byTest(page, 'hv-login').getByText('登录Hovana帐号').waitFor()
    assert.equal(await byTest(page, 'share-open').count(), 0)

    await byTest(page, 'bd-login').click()
    await until(async () => (await t.calls('goBdLogin')).length === 1, 'goBdLogin')
    assert.deepEqual(await t.calls('goBdLogin'), [[]])

    // The program signs Baidu in and tells the page.
    await t.set({ bd: world().bd })
    await page.evaluate(events.bdLogin)
    await byTest(page, 'bd-account').getByText('百度帐号：小明').waitFor()
    await byTest(page, 'share-open').waitFor()
    await until(async () => (await t.calls('goBdChangeDirectory')).some((a) => a[0] === '/' && a[1] === true), 'root listing')
    assert.equal(await byTest(page, 'login-panel').count(), 1, 'one account is not enough')

    // The Hovana button opens the window and reloads the page shortly after.
    await page.evaluate(() => (window.__beforeReload = true))
    await Promise.all([page.waitForEvent('load'), byTest(page, 'hv-login').click()])
    assert.equal(await page.evaluate(() => window.__beforeReload), undefined)
    assert.equal((await t.calls('goHvLogin')).length, 1)
    await byTest(page, 'bd-account').getByText('百度帐号：小明').waitFor()

    await t.set({ hv: world().hv })
    await page.evaluate(events.hvLogin)
    await byTest(page, 'hv-account').getByText('Hovana帐号：hv-user-9').waitFor()
    await byTest(page, 'bd-list').waitFor()
    assert.equal(await byTest(page, 'login-panel').count(), 0)
    await byTest(page, 'bd-count').getByText('共5个').waitFor()
    await t.done()
  })

  it('shows the name or the uid, and counts uid 0 as signed out', async () => {
    const t = await open(world({ bd: { uid: 0, name: 'ghost' } }))
    await byTest(t.page, 'bd-login').waitFor()
    await byTest(t.page, 'login-panel').waitFor()
    await t.set({ bd: { uid: 77, name: '' } })
    await t.page.evaluate(events.bdLogin)
    await byTest(t.page, 'bd-account').getByText('百度帐号：77').waitFor()
    await t.done()
  })

  it('browses Baidu folders with the breadcrumb', async () => {
    const t = await open(world())
    const { page } = t
    const list = byTest(page, 'bd-list')
    await byTest(page, 'bd-count').getByText('共5个').waitFor()
    assert.match(await item(page, 'photo.JPG').locator('img').getAttribute('src'), /img\/pic\.[^/]+\.svg$/)
    assert.match(await item(page, 'archive.tar.gz').locator('img').getAttribute('src'), /img\/rar\.[^/]+\.svg$/)
    assert.match(await item(page, '电影').locator('img').getAttribute('src'), /img\/folder\.[^/]+\.svg$/)
    assert.equal(await item(page, 'readme.txt').locator('[data-test="file-size"]').textContent(), '1024B')

    await openItem(page, '电影')
    await item(page, 'Movie.MKV').waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件', '电影'])
    await openItem(page, '花絮')
    await item(page, 'clip.mp4').waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件', '电影', '花絮'])

    await list.locator('[data-test="bread-item"]').nth(1).click()
    await item(page, 'Movie.MKV').waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件', '电影'])
    await list.locator('[data-test="bread-item"]').nth(0).click()
    await item(page, 'readme.txt').waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件'])

    const cd = (await t.calls('goBdChangeDirectory')).slice(1)
    assert.deepEqual(cd, [['电影', true], ['花絮', true], ['/电影/', true], ['/', true]])

    // A double click opens the folder once.
    await item(page, '电影').getByText('电影').dblclick()
    await item(page, 'Movie.MKV').waitFor()
    await page.waitForTimeout(400)
    assert.deepEqual(await crumbs(list), ['全部文件', '电影'])
    assert.deepEqual((await t.calls('goBdChangeDirectory')).slice(5), [['电影', true]])

    // Leaving the tab and coming back keeps the folder.
    await page.getByRole('tab', { name: 'Hovana云盘' }).click()
    await byTest(page, 'hv-list').waitFor()
    await page.getByRole('tab', { name: '百度网盘' }).click()
    await item(page, 'Movie.MKV').waitFor()
    assert.deepEqual(await crumbs(byTest(page, 'bd-list')), ['全部文件', '电影'])
    await t.done()
  })

  it('selects files and creates a transfer into the chosen Hovana folder', async () => {
    const t = await open(world())
    const { page } = t
    await item(page, 'readme.txt').waitFor()

    await byTest(page, 'transfer-selected').click()
    await t.toast('请选择文件/文件夹')

    // Opening a folder clears the selection.
    for (const n of ['readme.txt', 'photo.JPG', 'archive.tar.gz']) await item(page, n).locator('input[type=checkbox]').check()
    await byTest(page, 'bar-text').getByText('已选择3个文件/文件夹').waitFor()
    await openItem(page, '文档')
    await byTest(page, 'bar-text').getByText('文件名').waitFor()
    await byTest(page, 'bd-list').locator('[data-test="bread-item"]').nth(0).click()
    await item(page, 'readme.txt').waitFor()

    await item(page, 'photo.JPG').locator('input[type=checkbox]').check()
    await item(page, 'readme.txt').locator('input[type=checkbox]').check()
    await byTest(page, 'bar-text').getByText('已选择2个文件/文件夹').waitFor()
    await byTest(page, 'check-all').locator('input').check()
    await byTest(page, 'bar-text').getByText('已选择5个文件/文件夹').waitFor()
    await byTest(page, 'check-all').locator('input').uncheck()
    await item(page, 'photo.JPG').locator('input[type=checkbox]').check()
    await item(page, 'readme.txt').locator('input[type=checkbox]').check()
    await byTest(page, 'transfer-selected').click()

    const dialog = page.locator('.transfer-dialog')
    await dialog.getByText('创建传输任务').waitFor()
    assert.equal(await byTest(dialog, 'chosen').locator('.chosen-name').textContent(), 'photo.JPG')
    assert.equal(await byTest(dialog, 'chosen-more').textContent(), '等2个文件/文件夹')
    assert.equal(await byTest(dialog, 'chosen-size').textContent(), '大小：4KB')
    await dialog.getByText('百度云下载路径：默认安装时设置的路径').waitFor()
    assert.equal(await byTest(dialog, 'dest-text').textContent(), '/全部文件')

    await byTest(dialog, 'choose-dest').click()
    const drawer = page.locator('.dest-drawer')
    await drawer.getByText('目标文件夹选择').waitFor()
    await openItem(page, '备份', drawer)
    await openItem(page, '2024', drawer)
    await item(page, 'year.zip', drawer).waitFor()
    assert.deepEqual(await crumbs(drawer), ['全部文件', '备份', '2024'])
    await drawer.locator('.ant-drawer-close').click()
    assert.equal(await byTest(dialog, 'dest-text').textContent(), '/全部文件/备份/2024')

    const tasksBefore = (await t.calls('goListTasks')).length
    await dialog.getByRole('button', { name: '确 定' }).or(dialog.getByRole('button', { name: '确定' })).click()
    await t.toast('操作成功')
    await dialog.locator('.ant-modal').waitFor({ state: 'hidden' })
    assert.deepEqual(await t.calls('goTransfer'), [[['/photo.JPG', '/readme.txt'], '', 'hv-2024']])
    await until(async () => (await t.calls('goListTasks')).length > tasksBefore, 'task list refresh')

    // A single row's "迁移" to the root of the drive, after browsing back there.
    await page.getByRole('tab', { name: 'Hovana云盘' }).click()
    await byTest(page, 'hv-list').locator('[data-test="bread-item"]').nth(0).click()
    await until(async () => (await crumbs(byTest(page, 'hv-list'))).length === 1, 'Hovana root')
    await page.getByRole('tab', { name: '百度网盘' }).click()
    await item(page, '电影').locator('[data-test="item-transfer"]').click()
    await dialog.getByText('创建传输任务').waitFor()
    assert.equal(await byTest(dialog, 'chosen-size').count(), 0, 'a folder has no size line')
    assert.equal(await byTest(dialog, 'chosen-more').count(), 0)
    await dialog.getByRole('button', { name: '确 定' }).or(dialog.getByRole('button', { name: '确定' })).click()
    await until(async () => (await t.calls('goTransfer')).length === 2, 'second transfer')
    assert.deepEqual((await t.calls('goTransfer'))[1], [['/电影'], '', ''])
    await t.done()
  })

  it('pages through a Hovana folder and reloads the open folder on "refresh"', async () => {
    const t = await open(world())
    const { page } = t
    await page.getByRole('tab', { name: 'Hovana云盘' }).click()
    const list = byTest(page, 'hv-list')
    await byTest(page, 'hv-count').getByText('已加载10个').waitFor()
    assert.equal(await list.locator('input[type=checkbox]').count(), 0)
    assert.equal(await list.locator('[data-test="item-transfer"]').count(), 0)
    assert.equal(await list.locator('[data-test="list-end"]').count(), 0)

    await until(async () => {
      if ((await list.locator('[data-test="list-end"]').count()) > 0) return true
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
      return false
    }, 'the last page')
    await list.locator('[data-test="list-end"]').getByText('已加载全部').waitFor()
    await byTest(page, 'hv-count').getByText('已加载27个').waitFor()
    assert.equal(await list.locator('[data-test="loading"]').count(), 0)
    const tokens = (await t.calls('goHvFileList')).map((a) => [a[0].parent_id, a[0].page_token, a[0].limit])
    assert.deepEqual(tokens, [['', '', 10], ['', 'p10', 10], ['', 'p20', 10]])

    await page.evaluate(() => window.scrollTo(0, 0))
    await openItem(page, '备份', list)
    await openItem(page, '2024', list)
    await item(page, 'year.zip', list).waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件', '备份', '2024'])

    const before = (await t.calls('goHvFileList')).length
    await page.evaluate(events.taskQueued)
    await until(async () => (await t.calls('goHvFileList')).length > before, 'reload')
    assert.deepEqual((await t.calls('goHvFileList')).at(-1), [{ parent_id: 'hv-2024', page_token: '', limit: 10 }])
    assert.deepEqual(await crumbs(list), ['全部文件', '备份', '2024'])

    await list.locator('[data-test="bread-item"]').nth(1).click()
    await item(page, '2024', list).waitFor()
    assert.deepEqual(await crumbs(list), ['全部文件', '备份'])
    await t.done()
  })

  it('F6 opens the plugin page; the badge and the speed box follow the program', async () => {
    const t = await open(world({ ingTotal: 1200 }))
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await byTest(page, 'task-badge').getByText('999+').waitFor()
    await page.keyboard.press('F6')
    await byTest(page, 'page-Plugin').waitFor()
    assert.equal(await page.locator('.ant-tabs-tab-active').count(), 0)
    await page.getByRole('tab', { name: '正在传输' }).click()
    await byTest(page, 'page-TaskListIng').waitFor()
    await page.getByRole('tab', { name: '传输完成' }).click()
    await byTest(page, 'page-TaskListDone').waitFor()

    await t.set({ ingTotal: 0 })
    await byTest(page, 'task-badge').getByText('999+').waitFor({ state: 'hidden', timeout: 8000 })

    assert.match(await byTest(page, 'upload').textContent(), /0\/s/)
    await page.evaluate(events.speed('1.50MB', '0B'))
    await byTest(page, 'upload').getByText('1.50MB/s').waitFor()
    await byTest(page, 'download').getByText('0B/s').waitFor()
    await t.done()
  })

  it('signs out after confirmation', async () => {
    const t = await open(world())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()

    await byTest(page, 'bd-account').hover()
    await page.locator('[data-test="bd-out"]').click()
    const confirm = page.locator('.ant-modal-confirm')
    await confirm.getByText('确定退出百度帐号吗？').waitFor()
    await confirm.getByRole('button', { name: /取\s*消/ }).click()
    await confirm.waitFor({ state: 'detached' })
    assert.equal((await t.calls('goBdLogout')).length, 0)

    await byTest(page, 'bd-account').hover()
    await page.locator('[data-test="bd-out"]').click()
    await confirm.getByText('确定退出百度帐号吗？').waitFor()
    await confirm.getByRole('button', { name: /确\s*定/ }).click()
    await byTest(page, 'bd-login').waitFor()
    await byTest(page, 'login-panel').waitFor()
    assert.deepEqual(await t.calls('goBdLogout'), [[]])

    await byTest(page, 'hv-account').hover()
    await page.locator('[data-test="hv-out"]').click()
    await confirm.getByText('确定退出Hovana帐号吗？').waitFor()
    await confirm.getByRole('button', { name: /确\s*定/ }).click()
    await byTest(page, 'hv-login').waitFor()
    assert.deepEqual(await t.calls('goHvLogout'), [[]])
    await t.done()
  })

  it('checks the share link and its code before sending them', async () => {
    const t = await open(world())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await byTest(page, 'share-open').click()
    const dialog = page.locator('.passcode-dialog')
    await dialog.getByText('百度提取码分享转存').waitFor()
    assert.equal(await byTest(dialog, 'share-dest').textContent(), '/全部文件')

    const submit = () => byTest(dialog, 'share-submit').click()
    await submit()
    await t.toast('请输入百度云分享链接')
    await byTest(dialog, 'share-link').fill('   ')
    await submit()
    await page.locator('.ant-message-notice').getByText('请输入百度云分享链接').nth(1).waitFor()
    await byTest(dialog, 'share-link').fill('pan.example.com/s/1abc')
    await submit()
    await t.toast('请输入正确的百度云分享链接')
    await byTest(dialog, 'share-link').fill(' https://pan.example.com/s/1abc ')
    await byTest(dialog, 'share-code').fill('  ')
    await submit()
    await t.toast('请输入提取码')
    assert.equal((await t.calls('goLinkTransfer')).length, 0)
    assert.equal(await dialog.locator('.ant-modal').isVisible(), true)

    await byTest(dialog, 'share-code').fill('ab12')
    await submit()
    await t.toast('操作成功')
    await dialog.locator('.ant-modal').waitFor({ state: 'hidden' })
    assert.deepEqual(await t.calls('goLinkTransfer'), [[' https://pan.example.com/s/1abc ', 'ab12', '']])
    await t.done()
  })

  it('a binding the program lacks gives an error toast, not a broken page', async () => {
    const t = await open(world({ drop: ['goBdChangeDirectory', 'goListTasks'] }))
    const { page } = t
    await t.toast('程序暂不支持此操作（goBdChangeDirectory）')
    await byTest(page, 'bd-count').getByText('共0个').waitFor()
    await page.getByRole('tab', { name: 'Hovana云盘' }).click()
    await byTest(page, 'hv-count').getByText('已加载10个').waitFor()
    await t.done()
  })
})

const row = (page, id) => page.locator(`[data-test="task-row"][data-id="${id}"]`)
const rowIds = async (page) =>
  (await page.locator('[data-test="task-row"]').evaluateAll((els) => els.map((e) => Number(e.dataset.id))))
const buttons = async (r) => (await r.locator('.task-actions button').allTextContents()).map((t) => t.replace(/\s+/g, ''))
const confirmBox = (page) => page.locator('.ant-modal-confirm')
const confirmButton = (page, name) => confirmBox(page).getByRole('button', { name: new RegExp(name.split('').join('\\s*')) })

// Scrolls `scroller` (the window when null) until the list's end mark shows.
async function scrollToEnd(page, end, scroller = null) {
  await until(async () => {
    if ((await end.count()) > 0) return true
    if (scroller) await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight))
    else await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
    return false
  }, 'the end of the list')
}

describe('task pages', { timeout: 200000 }, () => {
  it('lists tasks in progress page by page, with the buttons each row allows', async () => {
    const t = await open(taskWorld())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: '正在传输' }).click()
    await until(async () => (await rowIds(page)).length === 10, 'the first page')
    assert.deepEqual(await rowIds(page), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    await byTest(page, 'task-badge').getByText('12').waitFor()

    const first = row(page, 1)
    assert.equal(await first.locator('[data-test="task-title"]').textContent(), '["/电影","/readme.txt"]')
    assert.equal(await first.locator('[data-test="task-created"]').textContent(), '2026-12-30 17:30:00')
    assert.equal(await first.locator('[data-test="task-message"]').textContent(), '正在下载...')
    assert.equal(await first.locator('[data-test="task-reason"]').count(), 0, 'a blank reason shows nothing')
    // A task's reason shows under its message, as text.
    assert.equal(
      await row(page, 2).locator('[data-test="task-reason"]').textContent(),
      '统计文件数量失败 /旧任务: <b>远端</b>服务器返回错误',
    )
    assert.equal(await first.locator('[data-test="task-count"]').textContent(), '(2/4)')
    assert.match(await first.locator('[data-test="task-progress"]').textContent(), /50%/)
    assert.match(await first.locator('img').getAttribute('src'), /img\/other\.[^/]+\.svg$/)

    const all = ['重试', '删除', '查看任务详情', '查看任务失败记录']
    assert.deepEqual(await buttons(first), all)
    assert.deepEqual(await buttons(row(page, 2)), all, '0 of 0 files still offers retry and delete')
    assert.deepEqual(await buttons(row(page, 3)), ['查看任务详情', '查看任务失败记录'], 'every file uploaded')

    assert.equal(await byTest(page, 'list-end').count(), 0)
    await scrollToEnd(page, byTest(page, 'list-end'))
    assert.equal(await byTest(page, 'list-end').textContent(), '已加载全部')
    assert.deepEqual(await rowIds(page), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])
    assert.equal(await page.locator('.task-list [data-test="loading"]').count(), 0)
    const listed = (await t.calls('goListTasks')).filter((a) => a[1] !== 0)
    assert.deepEqual(listed, [[1, 10, 10]])
    await t.done()
  })

  it('opens the per-file log of a task in a drawer', async () => {
    const t = await open(taskWorld())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: '正在传输' }).click()
    const drawer = page.locator('.task-log-drawer')
    const entries = drawer.locator('[data-test="log-entry"]')
    const names = () => entries.locator('[data-test="log-name"]').allTextContents()

    // The title opens the failures.
    await row(page, 1).locator('[data-test="task-title"]').click()
    await drawer.locator('.ant-drawer-title').getByText('失败记录', { exact: true }).waitFor()
    assert.deepEqual(await names(), ['bad-b.mkv', 'bad-a.mkv'])
    const bad = entries.nth(1)
    assert.equal(await bad.locator('[data-test="log-path"]').textContent(), '文件路径:/电影/bad-a.mkv')
    assert.equal(await bad.locator('[data-test="log-size"]').textContent(), '文件大小:1.5KB')
    assert.equal(await bad.locator('[data-test="log-time"]').textContent(), '2026-12-11 17:30:00')
    assert.equal(await bad.locator('[data-test="log-status"]').textContent(), '下载百度文件失败')
    assert.equal(await entries.nth(0).locator('[data-test="log-status"]').textContent(), '上传Hovana云盘失败')
    assert.equal(await bad.locator('[data-test="log-reason"]').textContent(), '下载失败：连接被重置')
    await drawer.locator('[data-test="log-end"]').getByText('已加载全部').waitFor()
    await drawer.locator('.ant-drawer-close').click()
    await drawer.locator('.ant-drawer-content').waitFor({ state: 'hidden' })

    // Every entry, page by page; folders never show.
    await row(page, 1).locator('[data-test="task-detail"]').click()
    await drawer.locator('.ant-drawer-title').getByText('任务详情', { exact: true }).waitFor()
    await until(async () => (await entries.count()) >= 10, 'the first log page')
    const body = drawer.locator('.ant-drawer-body')
    await scrollToEnd(page, drawer.locator('[data-test="log-end"]'), body)
    assert.equal(await entries.count(), 13)
    assert.ok(!(await names()).includes('子目录'))
    assert.equal(await entries.nth(12).locator('[data-test="log-status"]').textContent(), '上传Hovana云盘成功')
    assert.ok((await body.evaluate((el) => el.scrollTop)) > 0)
    await drawer.locator('.ant-drawer-close').click()
    await drawer.locator('.ant-drawer-content').waitFor({ state: 'hidden' })

    // A task without failures: an empty drawer, no end mark, and it starts at the top.
    await row(page, 2).locator('[data-test="task-failures"]').click()
    await drawer.locator('.ant-drawer-title').getByText('失败记录', { exact: true }).waitFor()
    assert.equal(await entries.count(), 0)
    assert.equal(await drawer.locator('[data-test="log-end"]').count(), 0)
    assert.equal(await body.evaluate((el) => el.scrollTop), 0)

    assert.deepEqual(await t.calls('goListTransferFileLog'), [[1, 2, 0, 10], [1, 0, 0, 10], [1, 0, 10, 10], [2, 2, 0, 10]])
    await t.done()
  })

  it('retries a task after confirmation, each kind the way it was created', async () => {
    const t = await open(taskWorld())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: '正在传输' }).click()
    await row(page, 1).waitFor()

    await row(page, 1).locator('[data-test="task-retry"]').click()
    await confirmBox(page).locator('.ant-modal-confirm-title').getByText('温馨提示').waitFor()
    await confirmBox(page).getByText('确认要重试任务【["/电影","/readme.txt"]】吗？').waitFor()
    await confirmButton(page, '取消').click()
    await confirmBox(page).waitFor({ state: 'detached' })
    assert.equal((await t.calls('goTransfer')).length, 0)

    const retry = async (id) => {
      await row(page, id).locator('[data-test="task-retry"]').click()
      await confirmButton(page, '确认').click()
      await confirmBox(page).waitFor({ state: 'detached' })
    }
    await retry(1)
    await t.toast('操作成功')
    await retry(2)
    await until(async () => (await t.calls('goTransfer')).length === 2, 'the second retry')
    assert.deepEqual(await t.calls('goTransfer'), [[['/电影', '/readme.txt'], '', 'hv-backup'], [['/旧任务'], '', '']])

    // A share-link task goes back through its link, so the program re-runs that same task.
    await retry(4)
    await until(async () => (await t.calls('goLinkTransfer')).length === 1, 'the link retry')
    assert.deepEqual(await t.calls('goLinkTransfer'), [['https://pan.example.com/s/1xyz', 'k9k9', '']])

    // Paths that do not decode: the decoder's text, nothing sent.
    await retry(5)
    await page.locator('.ant-message-error').getByText(/JSON/).first().waitFor()
    assert.equal((await t.calls('goTransfer')).length, 2)

    // The program's refusal is shown.
    await page.evaluate(() => {
      window.goTransfer = async () => ({ message: '任务已完成', data: null })
    })
    await retry(1)
    await t.toast('任务已完成')

    // The re-queued tasks show their new state on the next reload.
    await page.getByRole('tab', { name: '百度网盘' }).click()
    await page.getByRole('tab', { name: '正在传输' }).click()
    await row(page, 1).locator('[data-test="task-message"]').getByText('任务等待中...').waitFor()
    await t.done()
  })

  it('deletes a task after confirmation and reloads its own list', async () => {
    const t = await open(taskWorld())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: '正在传输' }).click()
    await row(page, 2).waitFor()

    await row(page, 2).locator('[data-test="task-delete"]').click()
    await confirmBox(page).getByText('确认要删除任务【/旧任务】吗？').waitFor()
    await confirmButton(page, '取消').click()
    await confirmBox(page).waitFor({ state: 'detached' })
    assert.equal((await t.calls('goDeleteTask')).length, 0)

    await t.set({ deleteFails: 'database is locked' })
    await row(page, 2).locator('[data-test="task-delete"]').click()
    await confirmButton(page, '确认').click()
    await t.toast('database is locked')
    assert.equal(await row(page, 2).count(), 1)

    // A call the bridge rejects shows the rejection's text.
    await page.evaluate(() => {
      window.__realDelete = window.goDeleteTask
      window.goDeleteTask = async () => {
        throw new Error('wrong number of arguments')
      }
    })
    await row(page, 2).locator('[data-test="task-delete"]').click()
    await confirmButton(page, '确认').click()
    await t.toast('wrong number of arguments')
    await page.evaluate(() => (window.goDeleteTask = window.__realDelete))

    await t.set({ deleteFails: '' })
    await row(page, 2).locator('[data-test="task-delete"]').click()
    await confirmButton(page, '确认').click()
    await t.toast('操作成功')
    await row(page, 2).waitFor({ state: 'detached' })
    assert.deepEqual(await t.calls('goDeleteTask'), [[2], [2]])
    await byTest(page, 'task-badge').getByText('11').waitFor()

    // A finished task: its own buttons, the full log from the title, and the finished list reloads.
    await page.getByRole('tab', { name: '传输完成' }).click()
    await until(async () => (await rowIds(page)).join() === '20,21', 'the finished list')
    assert.deepEqual(await buttons(row(page, 20)), ['删除', '查看任务详情'])
    assert.equal(await row(page, 20).locator('[data-test="task-message"]').count(), 0)
    assert.equal(await byTest(page, 'list-end').textContent(), '已加载全部')

    const drawer = page.locator('.task-log-drawer')
    await row(page, 20).locator('[data-test="task-title"]').click()
    await drawer.locator('.ant-drawer-title').getByText('任务详情', { exact: true }).waitFor()
    assert.equal(await drawer.locator('[data-test="log-entry"]').count(), 3)
    await drawer.locator('.ant-drawer-close').click()
    await drawer.locator('.ant-drawer-content').waitFor({ state: 'hidden' })
    assert.deepEqual((await t.calls('goListTransferFileLog')).at(-1), [20, 0, 0, 10])

    const before = (await t.calls('goListTasks')).length
    await row(page, 21).locator('[data-test="task-delete"]').click()
    await confirmBox(page).getByText('确认要删除任务【["/完成/乙"]】吗？').waitFor()
    await confirmButton(page, '确认').click()
    await row(page, 21).waitFor({ state: 'detached' })
    assert.deepEqual(await rowIds(page), [20])
    const after = (await t.calls('goListTasks')).slice(before)
    assert.ok(after.some((a) => a[0] === 2 && a[1] === 0), 'the finished list reloads')
    await t.done()
  })

  it('shows each finished task\'s proof, its files by verdict, saves it as CSV and re-checks it', async () => {
    const t = await open(proofWorld())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: '传输完成' }).click()
    await until(async () => (await rowIds(page)).join() === '20,21', 'the finished list')
    const proofOf = (id) => row(page, id).locator('[data-test="task-proof"] a').allTextContents()
    assert.deepEqual(await proofOf(20), ['已核对 1', '无法核对 2'])
    assert.deepEqual(await proofOf(21), ['已核对 1'], 'no empty group is shown')
    assert.deepEqual(await buttons(row(page, 20)), ['删除', '查看任务详情', '导出核对清单', '重新核对'])

    // The drawer lists the files of the group clicked, names as text.
    const drawer = page.locator('.proof-drawer')
    const paths = () => drawer.locator('[data-test="proof-path"]').allTextContents()
    await row(page, 20).locator('[data-test="proof-uncheckable"]').click()
    await drawer.locator('[data-test="proof-entry"]').first().waitFor()
    assert.deepEqual(await paths(), ['/完成/甲/=HYPERLINK("x"),<b>粗</b>\n.txt', '/完成/甲/c.txt'])
    assert.equal(await drawer.locator('b').count(), 0)
    assert.deepEqual(await drawer.locator('[data-test="proof-verdict"]').allTextContents(), ['无法核对', '无法核对'])
    assert.match(await drawer.locator('[data-test="proof-md5"]').first().textContent(), /百度记录的 MD5 有误/)
    await drawer.locator('[data-test="proof-group-checked"]').click()
    await until(async () => (await paths()).join() === '/完成/甲/a.txt', 'the checked group')
    await drawer.locator('[data-test="proof-group-mismatch"]').click()
    await drawer.locator('[data-test="proof-empty"]').waitFor()
    await drawer.locator('.ant-drawer-close').click()
    await drawer.locator('.ant-drawer-content').waitFor({ state: 'hidden' })

    // The CSV is saved as a download, byte for byte as the program wrote it.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 20).locator('[data-test="proof-export"]').click(),
    ])
    assert.equal(download.suggestedFilename(), 'velmora-proof-20.csv')
    const saved = await readFile(await download.path(), 'utf8')
    assert.equal(saved, (await page.evaluate(() => JSON.parse(sessionStorage.getItem('__velmoraFake')).csv[20])))
    assert.ok(saved.includes('"/完成/甲/=HYPERLINK(""x""),<b>粗</b>\n.txt"'))
    await t.toast('核对清单已保存')

    // A re-check weeks later: what changed shows as "不一致" on the row and in its group.
    await row(page, 20).locator('[data-test="proof-recheck"]').click()
    await t.toast('发现 1 个文件不一致')
    assert.deepEqual(await proofOf(20), ['已核对 1', '无法核对 1', '不一致 1'])
    await row(page, 20).locator('[data-test="proof-mismatch"]').click()
    await until(async () => (await paths()).join() === '/完成/甲/c.txt', 'the mismatch group')
    assert.equal(await drawer.locator('[data-test="proof-note"]').textContent(), '云盘中已没有此文件')
    await drawer.locator('.ant-drawer-close').click()
    await drawer.locator('.ant-drawer-content').waitFor({ state: 'hidden' })

    // A task whose re-check the program refuses keeps its counts and says why.
    await row(page, 21).locator('[data-test="proof-recheck"]').click()
    await t.toast('任务正在进行，结束后再核对')
    assert.deepEqual(await proofOf(21), ['已核对 1'])
    assert.deepEqual(await t.calls('goRecheckTask'), [[20], [21]])
    assert.deepEqual(await t.calls('goExportProof'), [[20]])
    assert.deepEqual((await t.calls('goListProofs')).map((a) => a.slice(0, 2)), [[20, 2], [20, 1], [20, 3], [20, 3]])
    await t.done()
  })

  it('a share link with its code becomes a task in the chosen folder', async () => {
    const t = await open(taskWorld({ tasks: [], logs: {} }))
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.getByRole('tab', { name: 'Hovana云盘' }).click()
    await openItem(page, '备份', byTest(page, 'hv-list'))
    await item(page, '2024', byTest(page, 'hv-list')).waitFor()

    await byTest(page, 'share-open').click()
    const dialog = page.locator('.passcode-dialog')
    assert.equal(await byTest(dialog, 'share-dest').textContent(), '/全部文件/备份')
    await byTest(dialog, 'share-link').fill('https://pan.example.com/s/1abc')
    await byTest(dialog, 'share-code').fill('zzzz')
    await byTest(dialog, 'share-submit').click()
    await t.toast('转存百度分享链接失败')
    await dialog.locator('.ant-modal').waitFor({ state: 'hidden' })

    await byTest(page, 'share-open').click()
    await byTest(dialog, 'share-link').fill('https://pan.example.com/s/1abc')
    await byTest(dialog, 'share-code').fill('ab12')
    await byTest(dialog, 'share-submit').click()
    await t.toast('操作成功')
    assert.deepEqual(await t.calls('goLinkTransfer'), [
      ['https://pan.example.com/s/1abc', 'zzzz', 'hv-backup'],
      ['https://pan.example.com/s/1abc', 'ab12', 'hv-backup'],
    ])

    await page.getByRole('tab', { name: '正在传输' }).click()
    const created = page.locator('[data-test="task-row"]')
    await created.locator('[data-test="task-title"]').getByText('["/我的资源/分享合集"]').waitFor()
    assert.equal(await created.count(), 1)
    assert.equal(await created.locator('[data-test="task-message"]').textContent(), '任务等待中...')
    assert.equal(await created.locator('[data-test="task-count"]').textContent(), '(0/0)')
    await byTest(page, 'task-badge').getByText('1').waitFor()
    await t.done()
  })

  it('F6 opens the plugin editor; "运行" runs the script and the log follows the program', async () => {
    const t = await open(world())
    const { page } = t
    await byTest(page, 'bd-list').waitFor()
    await page.keyboard.press('F6')
    const editor = byTest(page, 'plugin-editor')
    const content = editor.locator('.cm-content')
    await content.waitFor()
    const text = () => content.locator('.cm-line').allTextContents().then((l) => l.join('\n'))
    assert.equal(
      await text(),
      'package main\n\nimport "drive/drive"\n\nfunc main() {\n\tdrive.Logf("hello world")\n}\n',
    )
    assert.ok(await editor.evaluate((el) => el.contains(document.activeElement)), 'the editor has the focus')
    const logs = () => byTest(page, 'plugin-log').allTextContents()
    assert.deepEqual(await logs(), ['init'])
    assert.equal(await editor.locator('.cm-editor').evaluate((el) => getComputedStyle(el).height), '400px')

    // Nothing has run yet: the program answers null and the list empties.
    await until(async () => (await t.calls('goPluginLogs')).length > 0, 'the 3 s refresh')
    await until(async () => (await logs()).length === 0, 'an empty log')

    await page.keyboard.press('Control+A')
    await page.keyboard.press('Delete')
    await editor.locator('.cm-placeholder').getByText('Code goes here...').waitFor()
    const script = 'package main\n\nimport "drive/drive"\n\nfunc main() {\n\tdrive.Logf("one")\n\tdrive.Logf("two")\n}'
    await page.keyboard.insertText(script)
    await byTest(page, 'plugin-run').click()
    await until(async () => (await logs()).length === 4, 'the run log')
    assert.deepEqual(await t.calls('goPluginRun'), [[script]])
    assert.deepEqual(await logs(), ['Running success', 'two', 'one', 'Running code'].map((l) => '2026-12-16 10:00:00 ' + l))

    // Away and back: the script and the log stay, and the refresh goes on.
    await page.getByRole('tab', { name: '百度网盘' }).click()
    const seen = (await t.calls('goPluginLogs')).length
    await until(async () => (await t.calls('goPluginLogs')).length > seen, 'a refresh while away')
    await page.keyboard.press('F6')
    await byTest(page, 'plugin-run').waitFor()
    assert.equal(await text(), script)
    await t.set({ pluginLogs: ['2026-12-16 10:00:05 later'] })
    await until(async () => (await logs()).join() === '2026-12-16 10:00:05 later', 'the next refresh')
    await t.set({ pluginLogs: ['2026-12-16 10:00:06 manual'] })
    await byTest(page, 'plugin-refresh').click()
    await until(async () => (await logs()).join() === '2026-12-16 10:00:06 manual', '"刷新日志"')
    await t.done()
  })
})
