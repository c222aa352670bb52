import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { message } from 'ant-design-vue'
import { usePanStore } from '../../src/store/pan.js'
import { md5CheckText, proofLabels, saveAsDownload, verdictText } from '../../src/utils/proof.js'

const ok = (data = null) => ({ message: '', data })
const fail = (text) => ({ message: text, data: null })
const names = ['goListProofs', 'goExportProof', 'goRecheckTask']

function bind(name, answer) {
  const fn = vi.fn(async (...args) => (typeof answer === 'function' ? answer(...args) : answer))
  window[name] = fn
  return fn
}

let store, errors

beforeEach(() => {
  setActivePinia(createPinia())
  store = usePanStore()
  errors = vi.spyOn(message, 'error').mockImplementation(() => {})
})

afterEach(() => {
  for (const name of names) delete window[name]
  vi.restoreAllMocks()
})

describe('proofLabels', () => {
  it.each([
    [undefined, []],
    [null, []],
    ['text', []],
    [{ files: 0 }, ['已核对 0']],
    [{ checked: 3, uncheckable: 0, mismatch: 0 }, ['已核对 3']],
    [{ checked: 3, uncheckable: 2 }, ['已核对 3', '无法核对 2']],
    [{ checked: 0, uncheckable: 2, mismatch: 1 }, ['已核对 0', '无法核对 2', '不一致 1']],
    [{ checked: '4', mismatch: -1, uncheckable: 'x' }, ['已核对 4']],
  ])('a task whose proof is %j shows %j', (proof, labels) => {
    expect(proofLabels({ id: 1, proof }).map((l) => l.text)).toEqual(labels)
  })

  it('names verdicts and MD5 checks', () => {
    expect(['checked', 'uncheckable', 'mismatch', '', undefined].map(verdictText)).toEqual([
      '已核对', '无法核对', '不一致', '未核对', '未核对',
    ])
    expect(['matched', 'baidu_wrong', 'uncheckable', 'unchecked'].map(md5CheckText)).toEqual([
      'MD5 一致', '百度记录的 MD5 有误', '百度未提供可用的 MD5', '未校验 MD5',
    ])
  })
})

describe('proof actions', () => {
  it('listProofs pages one group and keeps the list on a failure', async () => {
    const fn = bind('goListProofs', (id, group, offset) =>
      ok({ list: [{ id: offset + 1, path: '/p' + offset }], more: offset === 0, next_page_token: offset + 10 }),
    )
    await store.listProofs(7, 3)
    await store.listProofs(7, 3, false)
    expect(fn.mock.calls).toEqual([[7, 3, 0, 10], [7, 3, 10, 10]])
    expect(store.proofs.map((p) => p.id)).toEqual([1, 11])
    expect(store.proofHasMore).toBe(false)
    bind('goListProofs', fail('没有登录用户'))
    await store.listProofs(7, 1)
    expect(store.proofs).toHaveLength(2)
    expect(errors).toHaveBeenCalledWith('没有登录用户')
  })

  it('exportProof hands the program\'s file to the download, text unchanged', async () => {
    const csv = '\ufeff"path"\r\n"\'=1+1","a,""b"""\r\n'
    bind('goExportProof', ok({ name: 'velmora-proof-9.csv', csv }))
    const save = vi.fn()
    expect(await store.exportProof({ id: 9 }, save)).toBe(true)
    expect(save).toHaveBeenCalledWith('velmora-proof-9.csv', csv)

    for (const reply of [fail('record not found'), ok({ name: 'x.csv' }), ok(null)]) {
      const nothing = vi.fn()
      bind('goExportProof', reply)
      expect(await store.exportProof({ id: 9 }, nothing)).toBe(false)
      expect(nothing).not.toHaveBeenCalled()
    }
    expect(errors).toHaveBeenCalledTimes(3)
  })

  it('recheckTask puts the new counts on the task\'s row', async () => {
    store.doneTaskList = [{ id: 4, proof: { checked: 2 } }, { id: 5 }]
    const counts = { files: 2, checked: 0, uncheckable: 0, mismatch: 2, pending: 0 }
    const fn = bind('goRecheckTask', ok(counts))
    expect(await store.recheckTask({ id: 4 })).toEqual(counts)
    expect(fn).toHaveBeenCalledWith(4)
    expect(store.doneTaskList[0].proof).toEqual(counts)
    expect(proofLabels(store.doneTaskList[0]).map((l) => l.text)).toEqual(['已核对 0', '不一致 2'])

    bind('goRecheckTask', fail('任务正在进行，结束后再核对'))
    expect(await store.recheckTask({ id: 4 })).toBe(null)
    expect(store.doneTaskList[0].proof).toEqual(counts)
    expect(errors).toHaveBeenCalledWith('任务正在进行，结束后再核对')
  })
})

describe('saveAsDownload', () => {
  it('clicks a hidden link that downloads the text under its name', async () => {
    const clicked = []
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
      clicked.push({ download: this.download, href: this.href, attached: document.body.contains(this) })
    })
    const made = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:proof')
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    saveAsDownload('velmora-proof-1.csv', '"a"\r\n')
    expect(clicked).toEqual([{ download: 'velmora-proof-1.csv', href: 'blob:proof', attached: true }])
    expect(document.querySelectorAll('a[download]')).toHaveLength(0)
    const blob = made.mock.calls[0][0]
    expect(blob.type).toBe('text/csv;charset=utf-8')
    expect(await blob.text()).toBe('"a"\r\n')
    click.mockRestore()
  })
})
