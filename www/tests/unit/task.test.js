import { describe, expect, it, vi } from 'vitest'
import { failureText, formatTime, reasonOf, taskPaths, unfinished } from '../../src/utils/task.js'
import { endlessLoader } from '../../src/utils/endless.js'

describe('formatTime', () => {
  it('shows a program time in local time', () => {
    const text = '2026-03-04T05:06:07+08:00'
    const d = new Date(text)
    const p = (n) => String(n).padStart(2, '0')
    const local = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
    expect(formatTime(text)).toBe(local)
    expect(formatTime(text)).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:07$/)
  })

  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['not a time', 'not a time'],
  ])('%j shows as %j', (value, shown) => {
    expect(formatTime(value)).toBe(shown)
  })
})

describe('taskPaths', () => {
  it.each([
    ['["/a","/b,c"]', ['/a', '/b,c']],
    ['[]', []],
    ['/plain/path', ['/plain/path']],
    ['[unclosed', ['[unclosed']],
    ['', ['']],
  ])('%j gives %j', (src, paths) => {
    expect(taskPaths(src)).toEqual(paths)
  })

  it.each([['[not json]'], ['[1,2]'], ['["/a",null]']])('%j throws a readable error', (src) => {
    expect(() => taskPaths(src)).toThrow(Error)
    let err
    try {
      taskPaths(src)
    } catch (e) {
      err = e
    }
    expect(failureText(err)).not.toBe('')
  })
})

describe('unfinished', () => {
  it.each([
    [{ up_suc_file_count: 2, total_file_count: 4 }, true],
    [{ up_suc_file_count: 0, total_file_count: 0 }, true],
    [{}, true],
    [{ up_suc_file_count: 5, total_file_count: 5 }, false],
    [{ up_suc_file_count: 6, total_file_count: 5 }, true],
  ])('%j: %s', (task, offered) => {
    expect(unfinished(task)).toBe(offered)
  })
})

describe('reasonOf', () => {
  it.each([
    [{ reason: '统计文件数量失败 /a: 远端服务器返回错误' }, '统计文件数量失败 /a: 远端服务器返回错误'],
    [{ reason: ' ' }, ''],
    [{ reason: '' }, ''],
    [{}, ''],
    [{ reason: 3 }, ''],
    [null, ''],
  ])('%j shows %j', (task, shown) => {
    expect(reasonOf(task)).toBe(shown)
  })
})

describe('failureText', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['bridge says no', 'bridge says no'],
    [new Error(''), '操作失败'],
    [undefined, '操作失败'],
    [{}, '操作失败'],
  ])('%j -> %j', (err, text) => {
    expect(failureText(err)).toBe(text)
  })
})

describe('endlessLoader', () => {
  // A list of `pages` pages whose load resolves when the test says so.
  function list(pages) {
    const state = { token: 0, more: true, loads: 0 }
    const load = vi.fn(async () => {
      state.loads++
      state.token += 10
      state.more = state.loads < pages
    })
    return { state, load, onSpinner: endlessLoader({ more: () => state.more, token: () => state.token, load }) }
  }

  it('keeps loading while the spinner stays in view', async () => {
    const { state, load, onSpinner } = list(3)
    onSpinner(true)
    await vi.waitFor(() => expect(state.more).toBe(false))
    expect(load).toHaveBeenCalledTimes(3)
    onSpinner(true)
    await Promise.resolve()
    expect(load).toHaveBeenCalledTimes(3)
  })

  it('stops when the spinner leaves the view, and never loads twice at once', async () => {
    const { state, load, onSpinner } = list(5)
    onSpinner(true)
    onSpinner(true)
    onSpinner(false)
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(1))
    await new Promise((r) => setTimeout(r, 0))
    expect(load).toHaveBeenCalledTimes(1)
    expect(state.more).toBe(true)
  })

  it('a load that does not move the token ends the round', async () => {
    const load = vi.fn(async () => {})
    const onSpinner = endlessLoader({ more: () => true, token: () => 0, load })
    onSpinner(true)
    await new Promise((r) => setTimeout(r, 0))
    expect(load).toHaveBeenCalledTimes(1)
  })
})
