import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { message } from 'ant-design-vue'
import { usePanStore } from '../../src/store/pan.js'
import { missingText } from '../../src/api/bridge.js'

const ok = (data = null) => ({ message: '', data })
const fail = (text) => ({ message: text, data: null })

// Installs window[name] as the program would: an async function answering `answer(...args)`.
function bind(name, answer) {
  const fn = vi.fn(async (...args) => (typeof answer === 'function' ? answer(...args) : answer))
  window[name] = fn
  return fn
}

const bindingNames = [
  'goBdLogin', 'goBdLogout', 'goBdWho', 'goBdChangeDirectory', 'goHvLogin', 'goHvWho', 'goHvLogout',
  'goHvFileList', 'goTransfer', 'goLinkTransfer', 'goListTasks', 'goDeleteTask', 'goListTransferFileLog',
  'goListProofs', 'goExportProof', 'goRecheckTask',
]

const bdEntry = (name, extra = {}) => ({
  FsID: extra.FsID ?? name.length * 1000,
  AppID: 0,
  Path: extra.Path ?? '/' + name,
  Filename: name,
  Ctime: 1,
  Mtime: 2,
  MD5: extra.MD5 ?? 'm-' + name,
  BlockList: null,
  Size: extra.Size ?? 0,
  Isdir: extra.Isdir ?? false,
  Ifhassubdir: false,
  PreBase: '',
  Parent: null,
  Children: null,
})

const hvFile = (id, name, kind = 'drive#file', extra = {}) => ({
  kind, id, parent_id: extra.parent_id ?? '', name, size: extra.size ?? '10', hash: extra.hash ?? 'H' + id,
  Children: null, Preview: { Name: '', FileID: '' },
})

let store, errors, successes

beforeEach(() => {
  setActivePinia(createPinia())
  store = usePanStore()
  errors = vi.spyOn(message, 'error').mockImplementation(() => {})
  successes = vi.spyOn(message, 'success').mockImplementation(() => {})
})

afterEach(() => {
  for (const name of bindingNames) delete window[name]
  vi.restoreAllMocks()
})

describe('initial state', () => {
  it('starts empty with root breadcrumbs', () => {
    expect(store.$id).toBe('user')
    expect(store.$state).toEqual({
      hvUser: {}, bdUser: {}, bdFileList: [], hvFileList: [], ingTaskList: [], doneTaskList: [], tranferLogs: [],
      bdBreadList: [{ filename: '全部文件' }], hvBreadList: [{ filename: '全部文件', fileid: '' }],
      hvHasMore: false, hvPageToken: '', ingTaskPageToken: 0, ingTaskHasMore: false, ingTaskTotal: 0,
      doneTaskPageToken: 0, doneTaskHasMore: false, doneTaskTotal: 0, taskLogPageToken: 0, taskLogHasMore: false,
      proofs: [], proofPageToken: 0, proofHasMore: false,
    })
    expect(store.signedIn).toBe(false)
  })
})

describe('who is signed in', () => {
  it.each([
    [{}, false],
    [{ uid: 0, name: 'x' }, false],
    [{ uid: '0' }, false],
    [{ uid: 7, name: '' }, true],
    [{ uid: 7, name: 'alice' }, true],
  ])('Baidu record %j signed in: %s', async (record, signed) => {
    bind('goBdWho', ok(record))
    await store.bdWho()
    expect(store.bdUser).toEqual(record)
    expect(store.bdSignedIn).toBe(signed)
  })

  it.each([
    [{}, false],
    [{ access_token: 'a' }, false],
    [{ sub: '' }, false],
    [{ sub: 'u1', access_token: 'a' }, true],
  ])('Hovana record %j signed in: %s', async (record, signed) => {
    bind('goHvWho', ok(record))
    await store.hvWho()
    expect(store.hvUser).toEqual(record)
    expect(store.hvSignedIn).toBe(signed)
  })

  it('shows the Baidu name, else the uid', async () => {
    bind('goBdWho', ok({ uid: 42, name: '' }))
    await store.bdWho()
    expect(store.bdUserName).toBe('42')
    bind('goBdWho', ok({ uid: 42, name: 'bob' }))
    await store.bdWho()
    expect(store.bdUserName).toBe('bob')
  })

  it('a failure message empties the record without a toast', async () => {
    store.bdUser = { uid: 1 }
    store.hvUser = { sub: 's' }
    bind('goBdWho', fail('配置错误'))
    bind('goHvWho', fail('没有登录用户'))
    await store.bdWho()
    await store.hvWho()
    expect(store.bdUser).toEqual({})
    expect(store.hvUser).toEqual({})
    expect(errors).not.toHaveBeenCalled()
  })

  it('signed in only with both accounts', async () => {
    bind('goBdWho', ok({ uid: 1, name: 'a' }))
    bind('goHvWho', ok({ sub: 's' }))
    await store.bdWho()
    expect(store.signedIn).toBe(false)
    await store.hvWho()
    expect(store.signedIn).toBe(true)
  })
})

describe('sign-in and sign-out', () => {
  it('bdLogin calls goBdLogin without arguments and ignores the reply', async () => {
    const fn = bind('goBdLogin', undefined)
    await store.bdLogin()
    expect(fn).toHaveBeenCalledWith()
  })

  it('hvLogin opens the window and then asks who is signed in', async () => {
    const order = []
    bind('goHvLogin', () => order.push('login'))
    bind('goHvWho', () => (order.push('who'), ok({ sub: 'u' })))
    await store.hvLogin()
    expect(order).toEqual(['login', 'who'])
    expect(store.hvUser).toEqual({ sub: 'u' })
  })

  it.each([
    ['bdOut', 'goBdLogout', 'bdUser', 'bdFileList'],
    ['hvOut', 'goHvLogout', 'hvUser', 'hvFileList'],
  ])('%s empties the account and its list on success', async (action, binding, user, list) => {
    store[user] = { uid: 3, sub: 's' }
    store[list] = [{ fileid: 1 }]
    bind(binding, ok())
    await store[action]()
    expect(store[user]).toEqual({})
    expect(store[list]).toEqual([])
    expect(errors).not.toHaveBeenCalled()
  })

  it.each([
    ['bdOut', 'goBdLogout', 'bdUser'],
    ['hvOut', 'goHvLogout', 'hvUser'],
  ])('%s keeps the account and toasts the message on failure', async (action, binding, user) => {
    store[user] = { uid: 3, sub: 's' }
    bind(binding, fail('没有登录用户'))
    await store[action]()
    expect(store[user]).toEqual({ uid: 3, sub: 's' })
    expect(errors).toHaveBeenCalledWith('没有登录用户')
  })

  it('a rejected sign-out shows the rejection text and keeps the account', async () => {
    store.bdUser = { uid: 3 }
    window.goBdLogout = vi.fn(() => Promise.reject('退出用户 a, 失败, 错误: config file permission denied\n'))
    await store.bdOut()
    expect(store.bdUser).toEqual({ uid: 3 })
    expect(errors).toHaveBeenCalledWith('退出用户 a, 失败, 错误: config file permission denied\n')
  })
})

describe('bdList', () => {
  it('maps entries to items and resets the breadcrumb at the root', async () => {
    store.bdBreadList = [{ filename: '全部文件' }, { filename: 'a' }]
    const fn = bind('goBdChangeDirectory', ok([
      bdEntry('movies', { FsID: 11, Isdir: true }),
      bdEntry('x.mkv', { FsID: 12, Size: 2048, MD5: 'abc' }),
    ]))
    expect(await store.bdList('/')).toBe(true)
    expect(fn).toHaveBeenCalledWith('/', true)
    expect(store.bdFileList).toEqual([
      { filename: 'movies', path: '/movies', isDir: true, size: 0, fileid: 11, parent: null, md5: 'm-movies' },
      { filename: 'x.mkv', path: '/x.mkv', isDir: false, size: 2048, fileid: 12, parent: null, md5: 'abc' },
    ])
    expect(store.bdBreadList).toEqual([{ filename: '全部文件' }])
  })

  it('keeps the breadcrumb for other folders', async () => {
    store.bdBreadList = [{ filename: '全部文件' }, { filename: 'a' }]
    bind('goBdChangeDirectory', ok([]))
    await store.bdList('b')
    expect(store.bdBreadList).toHaveLength(2)
    expect(store.bdFileList).toEqual([])
    expect(errors).not.toHaveBeenCalled()
  })

  it('a failure toasts its message and changes nothing', async () => {
    store.bdFileList = [{ fileid: 1 }]
    store.bdBreadList = [{ filename: '全部文件' }, { filename: 'a' }]
    bind('goBdChangeDirectory', fail('错误: /a.txt 不是一个目录 (文件夹)\n'))
    expect(await store.bdList('/')).toBe(false)
    expect(errors).toHaveBeenCalledWith('错误: /a.txt 不是一个目录 (文件夹)\n')
    expect(store.bdFileList).toEqual([{ fileid: 1 }])
    expect(store.bdBreadList).toHaveLength(2)
  })

  it.each([[null], [undefined]])('data %j empties the list with the retry toast', async (data) => {
    store.bdFileList = [{ fileid: 1 }]
    bind('goBdChangeDirectory', { message: '', data })
    await store.bdList('/')
    expect(errors).toHaveBeenCalledWith('暂时无法获取文件列表，请稍后重试')
    expect(store.bdFileList).toEqual([])
  })
})

describe('Baidu breadcrumb', () => {
  const crumbs = () => [{ filename: '全部文件' }, { filename: 'a' }, { filename: 'b' }, { filename: 'c' }]

  it.each([
    [0, '/', 1],
    [1, '/a/', 2],
    [2, '/a/b/', 3],
  ])('click on entry %i lists %s and cuts after it', async (index, path, length) => {
    store.bdBreadList = crumbs()
    const fn = bind('goBdChangeDirectory', ok([]))
    await store.handleBdBread(index, store.bdBreadList[index])
    expect(fn).toHaveBeenCalledWith(path, true)
    expect(store.bdBreadList).toEqual(crumbs().slice(0, length))
  })

  it('a click on the last entry, or an entry of the same name, does nothing', async () => {
    store.bdBreadList = [{ filename: '全部文件' }, { filename: 'x' }, { filename: 'x' }]
    const fn = bind('goBdChangeDirectory', ok([]))
    await store.handleBdBread(2, store.bdBreadList[2])
    await store.handleBdBread(1, store.bdBreadList[1])
    store.bdBreadList = [{ filename: '全部文件' }]
    await store.handleBdBread(0, store.bdBreadList[0])
    expect(fn).not.toHaveBeenCalled()
  })

  it('a failed listing keeps the breadcrumb in step with the list on screen', async () => {
    store.bdBreadList = crumbs()
    bind('goBdChangeDirectory', fail('未匹配到路径, 请检测通配符'))
    await store.handleBdBread(1, store.bdBreadList[1])
    expect(store.bdBreadList).toEqual(crumbs())
  })

  it('bdReload lists the folder the breadcrumb names', async () => {
    const fn = bind('goBdChangeDirectory', ok([]))
    await store.bdReload()
    store.bdBreadList = crumbs()
    await store.bdReload()
    expect(fn.mock.calls).toEqual([['/', true], ['/a/b/c/', true]])
    expect(store.bdBreadList).toEqual(crumbs())
  })
})

describe('hvList', () => {
  it('pages through a folder and maps files', async () => {
    store.hvBreadList = [{ filename: '全部文件', fileid: '' }, { filename: 'docs', fileid: 'F1' }]
    const pages = {
      '': ok({ files: [hvFile('a', 'a.txt'), hvFile('d', 'dir', 'drive#folder', { size: '0' })], next_page_token: 'p2' }),
      p2: ok({ files: [hvFile('b', 'b.txt', 'drive#file', { parent_id: 'F1', size: '2048', hash: 'HH' })] }),
    }
    const fn = bind('goHvFileList', (req) => pages[req.page_token])
    await store.hvList({ refresh: true })
    expect(store.hvHasMore).toBe(true)
    expect(store.hvPageToken).toBe('p2')
    await store.hvList({ refresh: false })
    expect(fn.mock.calls).toEqual([
      [{ parent_id: 'F1', page_token: '', limit: 10 }],
      [{ parent_id: 'F1', page_token: 'p2', limit: 10 }],
    ])
    expect(store.hvFileList.map((i) => i.fileid)).toEqual(['a', 'd', 'b'])
    expect(store.hvFileList[1].isDir).toBe(true)
    expect(store.hvFileList[2]).toEqual({ filename: 'b.txt', isDir: false, size: '2048', fileid: 'b', parent: 'F1', md5: 'HH' })
    expect(store.hvHasMore).toBe(false)
    expect(store.hvPageToken).toBe('')
    expect(store.hvBreadList).toHaveLength(2)
  })

  it('a refresh replaces the list; an empty parent_id resets the breadcrumb', async () => {
    store.hvFileList = [{ fileid: 'old' }]
    store.hvBreadList = [{ filename: '全部文件', fileid: '' }, { filename: 'docs', fileid: 'F1' }]
    const fn = bind('goHvFileList', ok({ files: [hvFile('n', 'n')] }))
    await store.hvList({ parent_id: '', refresh: true })
    expect(fn).toHaveBeenCalledWith({ parent_id: 'F1', page_token: '', limit: 10 })
    expect(store.hvFileList.map((i) => i.fileid)).toEqual(['n'])
    expect(store.hvBreadList).toEqual([{ filename: '全部文件', fileid: '' }])
  })

  it('an explicit parent_id wins over the breadcrumb', async () => {
    const fn = bind('goHvFileList', ok({}))
    await store.hvList({ parent_id: 'P9', refresh: true })
    expect(fn).toHaveBeenCalledWith({ parent_id: 'P9', page_token: '', limit: 10 })
    expect(store.hvFileList).toEqual([])
    expect(store.hvHasMore).toBe(false)
  })

  it.each([
    ['{"error":"captcha_invalid","error_description":"x"}'],
    ['{"error":"unauthenticated","error_description":"either credentials or access token not found"}'],
  ])('an expired sign-in (%s) signs Hovana out', async (text) => {
    store.hvUser = { sub: 's' }
    store.hvFileList = [{ fileid: 'a' }]
    store.hvPageToken = 'p2'
    store.hvHasMore = true
    bind('goHvFileList', fail(text))
    const out = bind('goHvLogout', ok())
    await store.hvList({ refresh: false })
    expect(out).toHaveBeenCalled()
    expect(store.hvUser).toEqual({})
    expect(store.hvFileList).toEqual([])
    expect(errors).toHaveBeenCalledWith('登录过期，请重新登录')
    expect(store.hvPageToken).toBe('p2')
  })

  it('any other failure toasts and changes nothing', async () => {
    store.hvUser = { sub: 's' }
    store.hvFileList = [{ fileid: 'a' }]
    bind('goHvFileList', fail('没有登录用户'))
    const out = bind('goHvLogout', ok())
    await store.hvList({ refresh: true })
    expect(out).not.toHaveBeenCalled()
    expect(errors).toHaveBeenCalledWith('没有登录用户')
    expect(store.hvFileList).toEqual([{ fileid: 'a' }])
    expect(store.hvUser).toEqual({ sub: 's' })
  })
})

describe('Hovana breadcrumb', () => {
  const crumbs = () => [
    { filename: '全部文件', fileid: '' },
    { filename: 'a', fileid: 'A' },
    { filename: 'b', fileid: 'B' },
  ]

  it.each([
    [0, '', 1],
    [1, 'A', 2],
  ])('click on entry %i lists folder %j and cuts after it', async (index, folder, length) => {
    store.hvBreadList = crumbs()
    const fn = bind('goHvFileList', ok({}))
    await store.handleHvBread(index, store.hvBreadList[index])
    expect(fn).toHaveBeenCalledWith({ parent_id: folder, page_token: '', limit: 10 })
    expect(store.hvBreadList).toEqual(crumbs().slice(0, length))
  })

  it('a click on the last entry does nothing', async () => {
    store.hvBreadList = crumbs()
    const fn = bind('goHvFileList', ok({}))
    await store.handleHvBread(2, store.hvBreadList[2])
    expect(fn).not.toHaveBeenCalled()
  })

  it('the destination follows the breadcrumb', () => {
    expect(store.hvDestId).toBe('')
    expect(store.hvDestText).toBe('/全部文件')
    store.hvBreadList = crumbs()
    expect(store.hvDestId).toBe('B')
    expect(store.hvDestText).toBe('/全部文件/a/b')
    store.hvBreadListPush({ filename: 'c', fileid: 'C' })
    expect(store.hvDestId).toBe('C')
  })
})

describe('transfers', () => {
  it('fileTranfer passes its arguments and returns the reply', async () => {
    const reply = ok()
    const fn = bind('goTransfer', reply)
    expect(await store.fileTranfer(['/a', '/b'], '', 'D1')).toBe(reply)
    expect(fn).toHaveBeenCalledWith(['/a', '/b'], '', 'D1')
    expect(successes).toHaveBeenCalledWith('操作成功')
  })

  it('fileTranfer defaults the save folder to the empty text', async () => {
    const fn = bind('goTransfer', ok())
    await store.fileTranfer(['/a'], undefined, 'D')
    expect(fn).toHaveBeenCalledWith(['/a'], '', 'D')
  })

  it.each([
    ['fileTranfer', 'goTransfer', [['/a'], '', '']],
    ['linkTranfer', 'goLinkTransfer', ['https://x/s/1', 'abcd', '']],
  ])('%s toasts the failure message', async (action, binding, args) => {
    bind(binding, fail('没有登录用户'))
    await store[action](...args)
    expect(errors).toHaveBeenCalledWith('没有登录用户')
    expect(successes).not.toHaveBeenCalled()
  })

  it('linkTranfer sends the link and code as typed', async () => {
    const fn = bind('goLinkTransfer', ok())
    await store.linkTranfer(' https://x/s/1 ', ' c0de', 'D2')
    expect(fn).toHaveBeenCalledWith(' https://x/s/1 ', ' c0de', 'D2')
    expect(successes).toHaveBeenCalledWith('操作成功')
  })
})

describe('task lists', () => {
  const page = (ids, more, next, total) => ok({ list: ids.map((id) => ({ id })), more, next_page_token: next, total })

  it.each([
    [1, 'ingTaskList', 'ingTaskPageToken', 'ingTaskHasMore', 'ingTaskTotal'],
    [2, 'doneTaskList', 'doneTaskPageToken', 'doneTaskHasMore', 'doneTaskTotal'],
    [0, 'doneTaskList', 'doneTaskPageToken', 'doneTaskHasMore', 'doneTaskTotal'],
  ])('status %i pages its own group', async (status, list, token, more, total) => {
    const fn = bind('goListTasks', (s, offset) => (offset === 0 ? page([1, 2], true, 2, 3) : page([3], false, 3, 3)))
    await store.listTask(true, status)
    expect(store[list].map((t) => t.id)).toEqual([1, 2])
    expect([store[token], store[more], store[total]]).toEqual([2, true, 3])
    await store.listTask(false, status)
    expect(store[list].map((t) => t.id)).toEqual([1, 2, 3])
    expect([store[token], store[more], store[total]]).toEqual([3, false, 3])
    await store.listTask(true, status)
    expect(store[list].map((t) => t.id)).toEqual([1, 2])
    expect(fn.mock.calls).toEqual([[status, 0, 10], [status, 2, 10], [status, 0, 10]])
  })

  it('a failure is ignored silently', async () => {
    store.ingTaskList = [{ id: 9 }]
    store.ingTaskTotal = 1
    bind('goListTasks', fail('database is locked'))
    await store.listTask(true, 1)
    expect(store.ingTaskList).toEqual([{ id: 9 }])
    expect(store.ingTaskTotal).toBe(1)
    expect(errors).not.toHaveBeenCalled()
  })

  it('listTransferLog pages the open log', async () => {
    const fn = bind('goListTransferFileLog', (id, status, offset) =>
      ok({ list: [{ id: offset + 1 }], more: offset === 0, next_page_token: offset + 10 }),
    )
    await store.listTransferLog(77, 2)
    await store.listTransferLog(77, 2, false)
    expect(fn.mock.calls).toEqual([[77, 2, 0, 10], [77, 2, 10, 10]])
    expect(store.tranferLogs).toEqual([{ id: 1 }, { id: 11 }])
    expect(store.taskLogPageToken).toBe(20)
    expect(store.taskLogHasMore).toBe(false)
    bind('goListTransferFileLog', fail('x'))
    await store.listTransferLog(77, 2)
    expect(store.tranferLogs).toHaveLength(2)
    expect(errors).not.toHaveBeenCalled()
  })

  it('deleteTask returns the reply to the caller', async () => {
    const reply = fail('record not found')
    const fn = bind('goDeleteTask', reply)
    expect(await store.deleteTask(5)).toBe(reply)
    expect(fn).toHaveBeenCalledWith(5)
  })
})

describe('retryTask', () => {
  const task = (extra) => ({ id: 3, src_path: '["/a","/b"]', dst_file_id: 'D', type: 'file', bd_link: '', bd_code: '', ...extra })

  it.each([
    [{}, [['/a', '/b'], '', 'D']],
    [{ src_path: '/one path' }, [['/one path'], '', 'D']],
    [{ dst_file_id: undefined }, [['/a', '/b'], '', '']],
    [{ type: 'link', bd_link: '' }, [['/a', '/b'], '', 'D']],
  ])('a file task %j goes through goTransfer', async (extra, args) => {
    const transfer = bind('goTransfer', ok())
    const link = bind('goLinkTransfer', ok())
    await store.retryTask(task(extra))
    expect(transfer.mock.calls).toEqual([args])
    expect(link).not.toHaveBeenCalled()
    expect(successes).toHaveBeenCalledWith('操作成功')
  })

  it('a share-link task goes back through its link and code', async () => {
    const transfer = bind('goTransfer', ok())
    const link = bind('goLinkTransfer', fail('任务已完成'))
    await store.retryTask(task({ type: 'link', bd_link: 'https://x/s/1', bd_code: 'abcd' }))
    expect(link.mock.calls).toEqual([['https://x/s/1', 'abcd', 'D']])
    expect(transfer).not.toHaveBeenCalled()
    expect(errors).toHaveBeenCalledWith('任务已完成')
  })

  it('paths that do not decode throw before anything is sent', async () => {
    const transfer = bind('goTransfer', ok())
    await expect(store.retryTask(task({ src_path: '[oops]' }))).rejects.toThrow()
    expect(transfer).not.toHaveBeenCalled()
  })

  it('a rejected call reaches the caller', async () => {
    bind('goTransfer', () => Promise.reject(new Error('wrong argument count')))
    await expect(store.retryTask(task())).rejects.toThrow('wrong argument count')
  })
})

describe('refresh event', () => {
  it('a Baidu sign-in asks who and lists the root', async () => {
    const order = []
    bind('goBdWho', () => (order.push('who'), ok({ uid: 1, name: 'a' })))
    bind('goBdChangeDirectory', (p, l) => (order.push(['cd', p, l]), ok([])))
    await store.onRefresh({ biz: 'login', client: 'bd' })
    expect(order).toEqual(['who', ['cd', '/', true]])
    expect(store.bdUser.uid).toBe(1)
  })

  it.each([
    [[{ filename: '全部文件', fileid: '' }], ''],
    [[{ filename: '全部文件', fileid: '' }, { filename: 'a', fileid: 'A' }, { filename: 'b', fileid: 'B' }], 'B'],
  ])('a Hovana sign-in reloads the open folder', async (crumbs, folder) => {
    store.hvBreadList = crumbs
    bind('goHvWho', ok({ sub: 's' }))
    const fn = bind('goHvFileList', ok({}))
    await store.onRefresh({ biz: 'login', client: 'hv' })
    expect(fn).toHaveBeenCalledWith({ parent_id: folder, page_token: '', limit: 10 })
    expect(store.hvBreadList).toEqual(crumbs)
  })

  it.each([[null], [undefined], ['x'], [{ biz: 'other', client: 'bd' }], [{ biz: 'login', client: 'xx' }], [{}]])(
    'detail %j is ignored',
    async (detail) => {
      const fns = bindingNames.map((n) => bind(n, ok()))
      await store.onRefresh(detail)
      for (const fn of fns) expect(fn).not.toHaveBeenCalled()
    },
  )
})

describe('missing bindings', () => {
  it.each([
    ['bdWho', [], 'goBdWho'],
    ['bdOut', [], 'goBdLogout'],
    ['bdList', ['/'], 'goBdChangeDirectory'],
    ['hvList', [{ refresh: true }], 'goHvFileList'],
    ['fileTranfer', [['/a'], '', ''], 'goTransfer'],
    ['linkTranfer', ['https://x', 'c', ''], 'goLinkTransfer'],
    ['listTask', [true, 1], 'goListTasks'],
    ['listTransferLog', [1, 0], 'goListTransferFileLog'],
    ['bdLogin', [], 'goBdLogin'],
    ['hvOut', [], 'goHvLogout'],
  ])('%s without its binding shows one error toast and keeps the state', async (action, args, name) => {
    store.bdUser = { uid: 1 }
    store.bdFileList = [{ fileid: 1 }]
    const before = JSON.parse(JSON.stringify(store.$state))
    await store[action](...args)
    expect(errors).toHaveBeenCalledTimes(1)
    expect(errors).toHaveBeenCalledWith(missingText(name))
    const after = JSON.parse(JSON.stringify(store.$state))
    if (action === 'bdWho') after.bdUser = before.bdUser // a failed "who" counts as signed out
    expect(after).toEqual(before)
    expect(successes).not.toHaveBeenCalled()
  })
})
