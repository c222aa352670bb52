import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { message } from 'ant-design-vue'
import { PLUGIN_REFRESH_MS, starterScript, usePluginStore } from '../../src/store/plugin.js'

let plugin

beforeEach(() => {
  setActivePinia(createPinia())
  plugin = usePluginStore()
  vi.spyOn(message, 'error').mockImplementation(() => {})
})

afterEach(() => {
  plugin.stopRefresh()
  delete window.goPluginRun
  delete window.goPluginLogs
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('plugin page state', () => {
  it('starts with a script that logs through drive/drive, and the line "init"', () => {
    expect(plugin.logs).toEqual(['init'])
    expect(plugin.code).toBe(starterScript)
    expect(starterScript).toMatch(/^package main\n/)
    expect(starterScript).toContain('import "drive/drive"')
    expect(starterScript).toContain('drive.Logf("hello world")')
  })

  it.each([
    [null, []],
    [undefined, []],
    [['b', 'a'], ['b', 'a']],
    [[1, 'x'], ['1', 'x']],
  ])('goPluginLogs answering %j shows %j', async (answer, shown) => {
    window.goPluginLogs = vi.fn(async () => answer)
    await plugin.refreshLogs()
    expect(plugin.logs).toEqual(shown)
  })

  it('a missing binding leaves the list as it was', async () => {
    await plugin.refreshLogs()
    expect(plugin.logs).toEqual(['init'])
    expect(message.error).toHaveBeenCalledTimes(1)
  })

  it('run sends the editor text, then reads the log', async () => {
    const order = []
    window.goPluginRun = vi.fn(async (code) => {
      order.push(['run', code])
    })
    window.goPluginLogs = vi.fn(async () => (order.push('logs'), ['t Running code']))
    plugin.code = 'package main\nfunc main() {}\n'
    await plugin.run()
    expect(order).toEqual([['run', 'package main\nfunc main() {}\n'], 'logs'])
    expect(plugin.logs).toEqual(['t Running code'])
  })

  it('a rejected run is not swallowed', async () => {
    window.goPluginRun = vi.fn(async () => {
      throw new Error('bad argument')
    })
    window.goPluginLogs = vi.fn(async () => null)
    await expect(plugin.run('x')).rejects.toThrow('bad argument')
    expect(window.goPluginLogs).not.toHaveBeenCalled()
  })

  it('refreshes every 3 s from the first start, with one timer however often the page shows', async () => {
    vi.useFakeTimers()
    let n = 0
    window.goPluginLogs = vi.fn(async () => [`line ${++n}`])
    plugin.startRefresh()
    plugin.startRefresh()
    await vi.advanceTimersByTimeAsync(PLUGIN_REFRESH_MS - 1)
    expect(window.goPluginLogs).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(window.goPluginLogs).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(2 * PLUGIN_REFRESH_MS)
    expect(window.goPluginLogs).toHaveBeenCalledTimes(3)
    expect(plugin.logs).toEqual(['line 3'])
  })
})
